#include "mc/ColorspaceTable.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace Reelkit {
namespace {

constexpr uint32_t Fourcc(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}
constexpr uint32_t Fourcc(const char (&text)[5]) {
    return Fourcc(text[0], text[1], text[2], text[3]);
}

// How a family of formats lays its planes out. Strides of the planes after the first
// are the first plane's stride times mul / div; lines and sample widths of those planes
// are the picture's divided (or, for NV24, multiplied) as given.
enum class FirstStride { W, W2, W3, W4, W6, W8, W16, HalfW, Y41P, V210 };
enum class Special { None, Imc13, Imc24 };
struct Layout {
    int32_t planes;
    FirstStride first;
    int32_t strideMul;
    int32_t strideDiv;
    int32_t lineDiv;
    int32_t sampleMul;
    int32_t sampleDiv;
    Special special;
};

constexpr Layout Packed(FirstStride first) {
    return {1, first, 1, 1, 1, 1, 1, Special::None};
}
constexpr Layout Planar(int32_t planes, FirstStride first, int32_t strideMul, int32_t strideDiv, int32_t lineDiv,
                        int32_t sampleMul, int32_t sampleDiv, Special special = Special::None) {
    return {planes, first, strideMul, strideDiv, lineDiv, sampleMul, sampleDiv, special};
}

struct Entry {
    ColorspaceRow row;
    Layout layout;
};

ColorspaceRow Row(uint32_t fourcc, int32_t model, int32_t bits, int32_t chroma, int32_t alpha, int32_t bpp,
                  int32_t align, const char* name, const char* secondName = "") {
    ColorspaceRow row{};
    row.fourcc = fourcc;
    row.colorModel = model;
    row.bitsPerComponent = bits;
    row.chromaClass = chroma;
    row.alpha = alpha;
    row.bitsPerPixel = bpp;
    row.widthAlignment = align;
    std::memcpy(row.name, name, std::min(std::strlen(name), sizeof row.name));
    std::memcpy(row.secondName, secondName, std::min(std::strlen(secondName), sizeof row.secondName));
    return row;
}

std::string FourccName(uint32_t fourcc) {
    std::string name;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
        if (c != '\0' && c != ' ') {
            name += c;
        }
    }
    return name;
}

std::vector<Entry> BuildTable() {
    std::vector<Entry> table;
    table.reserve(141);
    auto add = [&](uint32_t fourcc, int32_t model, int32_t bits, int32_t chroma, int32_t alpha, int32_t bpp,
                   int32_t align, Layout layout, const char* name = nullptr, const char* secondName = "") {
        const std::string own = FourccName(fourcc);
        table.push_back({Row(fourcc, model, bits, chroma, alpha, bpp, align, name ? name : own.c_str(), secondName),
                         layout});
    };
    const Layout packed4 = Packed(FirstStride::W4);
    const Layout packed2 = Packed(FirstStride::W2);
    const Layout yuv420 = Planar(3, FirstStride::W, 1, 2, 2, 1, 2);
    const Layout yuv422 = Planar(3, FirstStride::W, 1, 2, 1, 1, 2);
    const Layout yuv444 = Planar(3, FirstStride::W, 1, 1, 1, 1, 1);
    const Layout wide420 = Planar(3, FirstStride::W2, 1, 2, 2, 1, 2);
    const Layout wide422 = Planar(3, FirstStride::W2, 1, 2, 1, 1, 2);
    const Layout wide444 = Planar(3, FirstStride::W2, 1, 1, 1, 1, 1);

    add(Fourcc("AYUV"), 1, 8, 3, 1, 32, 1, packed4);
    add(Fourcc("VUYA"), 1, 8, 3, 1, 32, 1, packed4);
    for (const char* name : {"YUY2", "YUYV", "UYVY", "YVYU", "VYUY"}) {
        add(Fourcc(name[0], name[1], name[2], name[3]), 1, 8, 2, 0, 16, 2, packed2);
    }
    add(Fourcc("Y41P"), 1, 8, 6, 0, 12, 8, Packed(FirstStride::Y41P));
    add(Fourcc("Y411"), 1, 8, 6, 0, 12, 8, Packed(FirstStride::Y41P));
    add(Fourcc("Y211"), 1, 8, 4, 0, 8, 4, Packed(FirstStride::W));
    add(Fourcc("CLJR"), 1, 6, 6, 0, 8, 4, Packed(FirstStride::W));
    add(Fourcc("YVU9"), 1, 8, 7, 0, 9, 4, Planar(3, FirstStride::W, 1, 4, 4, 1, 4));
    add(Fourcc("YUV9"), 1, 8, 7, 0, 9, 4, Planar(3, FirstStride::W, 1, 4, 4, 1, 4));
    add(Fourcc("YV12"), 1, 8, 1, 0, 12, 2, yuv420);
    add(Fourcc("IYUV"), 1, 8, 1, 0, 12, 2, yuv420);
    add(Fourcc("I420"), 1, 8, 1, 0, 12, 2, yuv420);
    add(Fourcc("YV16"), 1, 8, 2, 0, 16, 2, yuv422);
    add(Fourcc("I422"), 1, 8, 2, 0, 16, 2, yuv422);
    add(Fourcc("YV24"), 1, 8, 3, 0, 24, 1, yuv444);
    add(Fourcc("NV24"), 1, 8, 3, 0, 24, 1, Planar(2, FirstStride::W, 2, 1, 1, 2, 1));
    add(Fourcc("I444"), 1, 8, 3, 0, 24, 1, yuv444);
    add(Fourcc("B32F"), 2, 32, 3, 1, 128, 1, Packed(FirstStride::W16), "BGRA32F", "BGRAFP");
    add(Fourcc("Y32F"), 1, 32, 3, 1, 128, 1, Packed(FirstStride::W16), "VUYA32F", "VUYAFP");
    add(Fourcc("NV12"), 1, 8, 1, 0, 12, 2, Planar(2, FirstStride::W, 1, 1, 2, 1, 1));
    add(Fourcc("NV21"), 1, 8, 1, 0, 12, 2, Planar(2, FirstStride::W, 1, 1, 2, 1, 1));
    add(Fourcc("IMC1"), 1, 8, 1, 0, 12, 2, Planar(3, FirstStride::W, 1, 1, 2, 1, 2, Special::Imc13));
    add(Fourcc("IMC2"), 1, 8, 1, 0, 12, 2, Planar(3, FirstStride::W, 1, 1, 2, 1, 2, Special::Imc24));
    add(Fourcc("IMC3"), 1, 8, 1, 0, 12, 2, Planar(3, FirstStride::W, 1, 1, 2, 1, 2, Special::Imc13));
    add(Fourcc("IMC4"), 1, 8, 1, 0, 12, 2, Planar(3, FirstStride::W, 1, 1, 2, 1, 2, Special::Imc24));
    add(Fourcc("v210"), 1, 10, 2, 0, 20, 6, Packed(FirstStride::V210), "v210", "V210");
    add(Fourcc("v216"), 1, 16, 2, 0, 32, 2, packed4, "v216", "V216");
    add(Fourcc("Y210"), 1, 10, 2, 0, 32, 2, packed4);
    add(Fourcc("Y216"), 1, 16, 2, 0, 32, 2, packed4);
    add(Fourcc("Y410"), 1, 10, 3, 1, 32, 1, packed4);
    add(Fourcc("Y416"), 1, 16, 3, 1, 64, 1, Packed(FirstStride::W8));
    const Layout p010 = Planar(2, FirstStride::W2, 1, 1, 2, 1, 1);
    const Layout p210 = Planar(2, FirstStride::W2, 1, 1, 1, 1, 1);
    add(Fourcc("010P"), 1, 10, 1, 0, 24, 2, p010);
    add(Fourcc("P010"), 1, 10, 1, 0, 24, 2, p010);
    add(Fourcc("P016"), 1, 16, 1, 0, 24, 2, p010);
    add(Fourcc("210P"), 1, 10, 2, 0, 32, 2, p210);
    add(Fourcc("P210"), 1, 10, 2, 0, 32, 2, p210);
    add(Fourcc("P216"), 1, 16, 2, 0, 32, 2, p210);
    for (const char family : {'W', 'X'}) {
        for (int bits = 9; bits <= 16; ++bits) {
            add(Fourcc(family, '0', static_cast<char>('0' + bits / 10), static_cast<char>('0' + bits % 10)), 1, bits,
                1, 0, 24, 2, wide420);
        }
        for (int bits = 9; bits <= 16; ++bits) {
            add(Fourcc(family, '2', static_cast<char>('0' + bits / 10), static_cast<char>('0' + bits % 10)), 1, bits,
                2, 0, 32, 2, wide422);
        }
        for (int bits = 9; bits <= 16; ++bits) {
            add(Fourcc(family, '4', static_cast<char>('0' + bits / 10), static_cast<char>('0' + bits % 10)), 1, bits,
                3, 0, 48, 1, wide444);
        }
    }
    add(Fourcc("GRAY"), 1, 8, 0, 0, 8, 1, Packed(FirstStride::W));
    for (int bits = 9; bits <= 15; ++bits) {
        add(Fourcc(' ', 'Y', static_cast<char>('0' + bits / 10), static_cast<char>('0' + bits % 10)), 1, bits, 0, 0,
            bits, 1, packed2);
    }
    add(Fourcc('Y', '1', '6', '\0'), 1, 16, 0, 0, 16, 1, packed2, "Y16");
    add(Fourcc("410P"), 1, 8, 5, 0, 10, 4, Planar(3, FirstStride::W, 1, 4, 2, 1, 4), "410P", "yvu410");
    add(Fourcc("411P"), 1, 8, 6, 0, 12, 4, Planar(3, FirstStride::W, 1, 4, 1, 1, 4), "411P", "yvu411");
    add(Fourcc("211P"), 1, 8, 4, 0, 8, 4, Planar(3, FirstStride::HalfW, 1, 2, 1, 1, 4), "211P", "yvu211");
    const Layout alpha8 = Planar(4, FirstStride::W, 1, 1, 1, 1, 1);
    const Layout alpha16 = Planar(4, FirstStride::W2, 1, 1, 1, 1, 1);
    add(Fourcc('P', 'Y', 'A', 8), 1, 8, 3, 1, 32, 1, alpha8, "PLYUVA8", "PL_YUVA8");
    add(Fourcc('P', 'Y', 'A', 10), 1, 10, 3, 1, 64, 1, alpha16, "PLYUVA10", "PL_YUVA10");
    add(Fourcc('P', 'Y', 'A', 16), 1, 16, 3, 1, 64, 1, alpha16, "PLYUVA16", "PL_YUVA16");
    add(Fourcc('P', 'A', 'Y', 16), 1, 16, 3, 1, 64, 1, alpha16, "PLAYUV16", "PL_AYUV16");
    add(Fourcc("ARGB"), 2, 8, 3, 1, 32, 1, packed4);
    add(Fourcc("BGRA"), 2, 8, 3, 1, 32, 1, packed4, "BGRA", "ARGB32");
    add(Fourcc("RGBA"), 2, 8, 3, 1, 32, 1, packed4);
    add(Fourcc("BGR4"), 2, 8, 3, 0, 32, 1, packed4, "BGR4", "RGB32");
    add(Fourcc("BGR3"), 2, 8, 3, 0, 24, 1, Packed(FirstStride::W3), "BGR3", "RGB24");
    add(Fourcc("R565"), 2, 6, 3, 0, 16, 1, packed2, "R565", "RGB565");
    add(Fourcc("R555"), 2, 5, 3, 0, 16, 1, packed2, "R555", "RGB555");
    add(Fourcc("RGB3"), 2, 8, 3, 0, 24, 1, Packed(FirstStride::W3));
    add(Fourcc("b64a"), 2, 16, 3, 1, 64, 1, Packed(FirstStride::W8));
    add(Fourcc("A64L"), 2, 16, 3, 1, 64, 1, Packed(FirstStride::W8));
    add(Fourcc("R24P"), 2, 8, 3, 0, 24, 1, yuv444, "R24P", "rgb444");
    for (int bits = 9; bits <= 15; ++bits) {
        const int total = bits * 3;
        add(Fourcc('R', static_cast<char>('0' + total / 10), static_cast<char>('0' + total % 10), 'P'), 2, bits, 3, 0,
            48, 1, wide444);
    }
    add(Fourcc("R48P"), 2, 16, 3, 0, 48, 1, wide444, "R48P", "R16G16B16P");
    add(Fourcc("AR10"), 2, 10, 3, 1, 32, 1, packed4, "AR10", "A2R10G10B10");
    add(Fourcc("AB10"), 2, 10, 3, 1, 32, 1, packed4, "AB10", "A2B10G10R10");
    add(Fourcc('D', 'P', 'X', 10), 2, 10, 3, 0, 32, 1, packed4, "DPX10", "DPXA");
    add(Fourcc('P', 'R', 'A', 8), 2, 8, 3, 1, 32, 1, alpha8, "PLRGBA8", "PL_RGBA8");
    add(Fourcc('P', 'R', 'A', 10), 2, 10, 3, 1, 64, 1, alpha16, "PLRGBA10", "PL_RGBA10");
    add(Fourcc('P', 'R', 'A', 16), 2, 16, 3, 1, 64, 1, alpha16, "PLRGBA16", "PL_RGBA16");
    add(Fourcc('X', 'Y', 'Z', 8), 3, 8, 3, 0, 24, 1, Packed(FirstStride::W3), "XYZ8");
    add(Fourcc('X', 'Y', 'Z', 12), 3, 12, 3, 0, 48, 1, Packed(FirstStride::W6), "XYZ12", "XYZC");
    add(Fourcc('P', 'X', 'Y', 8), 3, 8, 3, 0, 24, 1, yuv444, "PLXYZ8", "PL_XYZ8");
    for (int bits = 9; bits <= 16; ++bits) {
        const std::string name = "PLXYZ" + std::to_string(bits);
        const std::string second = "PL_XYZ" + std::to_string(bits);
        add(Fourcc('P', 'X', 'Y', static_cast<char>(bits)), 3, bits, 3, 0, 48, 1, wide444, name.c_str(),
            second.c_str());
    }
    return table;
}

const std::vector<Entry>& Entries() {
    static const std::vector<Entry> entries = BuildTable();
    return entries;
}

const Entry* Find(uint32_t fourcc) {
    for (const Entry& entry : Entries()) {
        if (entry.row.fourcc == fourcc) {
            return &entry;
        }
    }
    return nullptr;
}

int64_t FirstStrideOf(FirstStride kind, int64_t w) {
    switch (kind) {
        case FirstStride::W:
            return w;
        case FirstStride::W2:
            return 2 * w;
        case FirstStride::W3:
            return 3 * w;
        case FirstStride::W4:
            return 4 * w;
        case FirstStride::W6:
            return 6 * w;
        case FirstStride::W8:
            return 8 * w;
        case FirstStride::W16:
            return 16 * w;
        case FirstStride::HalfW:
            return w / 2;
        case FirstStride::Y41P:
            return (w + 7) / 8 * 12;
        case FirstStride::V210:
            return (w + 47) / 48 * 128;
    }
    return 0;
}

constexpr int64_t RoundUp16(int64_t value) {
    return (value + 15) / 16 * 16;
}

}  // namespace

std::span<const ColorspaceRow> ColorspaceTable() {
    static const std::vector<ColorspaceRow> rows = [] {
        std::vector<ColorspaceRow> result;
        for (const Entry& entry : Entries()) {
            result.push_back(entry.row);
        }
        return result;
    }();
    return rows;
}

int32_t CheckFrameDimensions(uint32_t width, uint32_t height, uint32_t fourcc) {
    const Entry* entry = Find(fourcc);
    if (width == 0 || height == 0 || !entry || entry->row.widthAlignment == 0) {
        return 1;
    }
    const int32_t chroma = entry->row.chromaClass;
    if ((chroma == 1 || chroma == 5) && height % 2 != 0) {
        return 1;
    }
    if (chroma == 7 && height % 4 != 0) {
        return 1;
    }
    if (fourcc == Fourcc("v210")) {
        return width % 2 != 0 ? 1 : 0;
    }
    return width % static_cast<uint32_t>(entry->row.widthAlignment) != 0 ? 1 : 0;
}

int32_t GetColorspaceInfo(ColorspaceInfo* out, uint32_t width, uint32_t height, uint32_t fourcc,
                          const int32_t* requestedStrides) {
    if (!out) {
        return 1;
    }
    *out = ColorspaceInfo{};
    constexpr uint32_t kMaxSide = 1u << 16;
    if (width > kMaxSide || height > kMaxSide || CheckFrameDimensions(width, height, fourcc) != 0) {
        return 1;
    }
    const Layout& layout = Find(fourcc)->layout;
    const int64_t w = width;
    const int64_t h = height;
    int64_t strides[4] = {};
    int64_t lines[4] = {};
    int64_t samples[4] = {};
    int64_t offsets[4] = {};
    auto requested = [&](int plane) { return requestedStrides ? requestedStrides[plane] : 0; };

    strides[0] = requested(0) != 0 ? requested(0) : FirstStrideOf(layout.first, w);
    lines[0] = h;
    samples[0] = w;
    for (int plane = 1; plane < layout.planes; ++plane) {
        const bool chromaPlane = layout.planes < 4;
        strides[plane] = requested(plane) != 0 ? requested(plane) : strides[0] * layout.strideMul / layout.strideDiv;
        lines[plane] = chromaPlane ? h / layout.lineDiv : h;
        samples[plane] = chromaPlane ? w * layout.sampleMul / layout.sampleDiv : w;
    }
    int64_t total = 0;
    switch (layout.special) {
        case Special::Imc13:
            offsets[1] = strides[0] * RoundUp16(h);
            offsets[2] = offsets[1] + strides[0] * RoundUp16(h / 2);
            total = offsets[2] + strides[0] * (h / 2);
            break;
        case Special::Imc24:
            offsets[1] = strides[0] * h;
            offsets[2] = offsets[1] + strides[1] / 2;
            total = strides[0] * h + strides[0] * (h / 2);
            break;
        case Special::None:
            for (int plane = 1; plane < layout.planes; ++plane) {
                offsets[plane] = offsets[plane - 1] + strides[plane - 1] * lines[plane - 1];
            }
            total = offsets[layout.planes - 1] + strides[layout.planes - 1] * lines[layout.planes - 1];
            break;
    }
    // The callers size memory from the total and write every plane: anything beyond
    // 31 bits would wrap and let a decoder write past the buffer.
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    if (total <= 0 || total > kMax) {
        return 1;
    }
    for (int plane = 0; plane < layout.planes; ++plane) {
        if (strides[plane] <= 0 || strides[plane] > kMax || offsets[plane] > kMax ||
            offsets[plane] + strides[plane] * lines[plane] > kMax) {
            return 1;
        }
    }
    out->width = static_cast<int32_t>(width);
    out->height = static_cast<int32_t>(height);
    out->fourcc = fourcc;
    out->planes = layout.planes;
    for (int plane = 0; plane < layout.planes; ++plane) {
        out->strides[plane] = static_cast<int32_t>(strides[plane]);
        out->offsets[plane] = static_cast<int32_t>(offsets[plane]);
        out->lines[plane] = static_cast<int32_t>(lines[plane]);
        out->samples[plane] = static_cast<int32_t>(samples[plane]);
    }
    out->total = static_cast<int32_t>(total);
    return 0;
}

}  // namespace Reelkit
