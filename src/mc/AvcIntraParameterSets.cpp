#include "mc/AvcIntraParameterSets.h"

#include <array>

#include "PixelFormats.h"

namespace Reelkit {
namespace {

constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;
constexpr uint8_t kNalSlice = 1;
constexpr uint8_t kNalIdrSlice = 5;
constexpr int kReferenceIdc = 3;

// The quantiser weights the classes use, in the order they are sent (zigzag scan). Intra
// 4x4 chroma weights: the same for Cb and Cr.
using List4x4 = std::array<uint8_t, 16>;
using List8x8 = std::array<uint8_t, 64>;

constexpr List4x4 kChroma4x4Class100 = {16, 20, 20, 26, 26, 26, 32, 32, 32, 32, 38, 38, 38, 44, 44, 50};
constexpr List4x4 kChroma4x4Class100At720 = {16, 21, 21, 27, 27, 27, 34, 34, 34, 34, 41, 41, 41, 46, 46, 54};
constexpr List4x4 kChroma4x4Class50 = {16, 22, 22, 28, 28, 28, 40, 40, 40, 40, 44, 44, 44, 48, 48, 60};

constexpr List8x8 kLuma8x8Class100Interlaced = {
    16, 19, 18, 18, 19, 20, 23, 22, 20, 19, 20, 20, 23, 24, 24, 26, 26, 24, 23, 22, 22, 22,
    23, 24, 26, 26, 32, 32, 42, 36, 32, 32, 26, 24, 23, 22, 23, 24, 26, 32, 36, 36, 42, 63,
    42, 36, 32, 26, 24, 26, 32, 36, 59, 63, 63, 59, 42, 36, 42, 59, 68, 68, 59, 72};
constexpr List8x8 kLuma8x8Class100Progressive = {
    16, 18, 18, 19, 19, 19, 20, 20, 20, 20, 22, 22, 22, 22, 22, 23, 23, 23, 23, 23, 23, 24,
    24, 24, 24, 24, 24, 24, 26, 26, 26, 26, 26, 26, 26, 26, 32, 32, 32, 32, 32, 32, 32, 36,
    36, 36, 36, 36, 36, 42, 42, 42, 42, 42, 59, 59, 59, 59, 63, 63, 63, 68, 68, 72};
constexpr List8x8 kLuma8x8Class100At720 = {16, 18, 18, 19, 19, 19, 21, 19, 19, 21, 22, 21, 21, 21, 22, 24,
                                           22, 22, 22, 22, 24, 26, 24, 22, 22, 22, 24, 26, 32, 26, 24, 23,
                                           23, 24, 26, 32, 32, 26, 24, 24, 24, 26, 32, 32, 26, 25, 25, 26,
                                           32, 34, 26, 26, 26, 34, 34, 34, 34, 34, 36, 36, 36, 38, 38, 42};
constexpr List8x8 kLuma8x8Class50Interlaced = {
    16, 18, 18, 19, 19, 19, 21, 21, 21, 21, 24, 24, 24, 24, 27, 33, 30, 27, 27, 27, 24, 27,
    27, 30, 30, 30, 33, 81, 87, 81, 78, 33, 33, 30, 30, 30, 33, 33, 33, 78, 78, 84, 87, 90,
    84, 81, 78, 78, 33, 78, 78, 81, 84, 90, 90, 84, 81, 81, 84, 87, 93, 93, 87, 96};
constexpr List8x8 kLuma8x8Class50Progressive = {
    16, 18, 18, 19, 19, 19, 21, 21, 21, 21, 24, 24, 24, 24, 24, 27, 27, 27, 27, 27, 27, 30,
    30, 30, 30, 30, 30, 30, 33, 33, 33, 33, 33, 33, 33, 33, 78, 78, 78, 78, 78, 78, 78, 81,
    81, 81, 81, 81, 81, 84, 84, 84, 84, 84, 87, 87, 87, 87, 90, 90, 90, 93, 93, 96};

// Bytes of one class-100 frame times the frame rate: class 200 frames are twice as large.
constexpr double kClass100BytesPerSecond = 14'220'800.0;

// An RBSP written bit by bit, then wrapped as a NAL unit.
class BitWriter {
public:
    void Bits(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            Bit((value >> i) & 1);
        }
    }
    void Bit(uint32_t bit) {
        m_current = static_cast<uint8_t>((m_current << 1) | (bit & 1));
        if (++m_count == 8) {
            m_bytes.push_back(m_current);
            m_current = 0;
            m_count = 0;
        }
    }
    void Unsigned(uint32_t value) {  // ue(v)
        const uint64_t coded = uint64_t{value} + 1;
        int length = 0;
        while ((coded >> (length + 1)) != 0) {
            ++length;
        }
        Bits(0, length);
        for (int i = length; i >= 0; --i) {
            Bit(static_cast<uint32_t>((coded >> i) & 1));
        }
    }
    void Signed(int32_t value) {  // se(v)
        Unsigned(value > 0 ? static_cast<uint32_t>(2 * value - 1)
                           : static_cast<uint32_t>(-2 * int64_t{value}));
    }
    void Trailing() {
        Bit(1);
        while (m_count != 0) {
            Bit(0);
        }
    }
    // Start code, NAL header and the RBSP with emulation prevention.
    void AppendNal(std::vector<uint8_t>& out, uint8_t type) const {
        out.insert(out.end(), {0, 0, 0, 1, static_cast<uint8_t>(kReferenceIdc << 5 | type)});
        int zeros = 0;
        for (const uint8_t byte : m_bytes) {
            if (zeros == 2 && byte <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(byte);
            zeros = byte == 0 ? zeros + 1 : 0;
        }
    }

private:
    std::vector<uint8_t> m_bytes;
    uint8_t m_current = 0;
    int m_count = 0;
};

template <size_t N>
void ScalingList(BitWriter& bits, const std::array<uint8_t, N>& list) {
    int last = 8;
    for (const uint8_t value : list) {
        int delta = value - last;
        // delta_scale is sent modulo 256 within -128..127.
        if (delta > 127) {
            delta -= 256;
        } else if (delta < -128) {
            delta += 256;
        }
        bits.Signed(delta);
        last = value;
    }
}

struct ClassLayout {
    int profile;
    int chromaFormat;
    int width;
    bool cabac;
    int chromaQpOffset;
    int aspectRatioIdc;
    const List4x4* chroma4x4;
    const List8x8* luma8x8;
};

bool LayoutOf(const AvcIntraFormat& format, ClassLayout& layout) {
    const bool hd1080 = format.height == 1080;
    if (!hd1080 && (format.height != 720 || format.interlaced)) {
        return false;
    }
    switch (format.avcClass) {
        case 50:
            layout = {110,
                      1,
                      hd1080 ? 1440 : 960,
                      true,
                      4,
                      14,
                      &kChroma4x4Class50,
                      format.interlaced ? &kLuma8x8Class50Interlaced : &kLuma8x8Class50Progressive};
            return true;
        case 100:
        case 200:
            layout = {122,
                      2,
                      hd1080 ? 1920 : 1280,
                      false,
                      hd1080 ? 3 : 4,
                      1,
                      hd1080 ? &kChroma4x4Class100 : &kChroma4x4Class100At720,
                      !hd1080             ? &kLuma8x8Class100At720
                      : format.interlaced ? &kLuma8x8Class100Interlaced
                                          : &kLuma8x8Class100Progressive};
            return true;
        default:
            return false;
    }
}

int LevelOf(const AvcIntraFormat& format) {
    if (format.avcClass == 50) {
        return format.height == 1080 ? 40 : 32;
    }
    if (format.avcClass == 200) {
        return format.height == 1080 && format.interlaced ? 62 : 50;
    }
    return 41;
}

void WriteSps(std::vector<uint8_t>& out, const AvcIntraFormat& format, const ClassLayout& layout) {
    BitWriter bits;
    bits.Bits(static_cast<uint32_t>(layout.profile), 8);
    bits.Bits(0b00010000, 8);  // constraint_set3: intra only
    bits.Bits(static_cast<uint32_t>(LevelOf(format)), 8);
    bits.Unsigned(0);  // seq_parameter_set_id
    bits.Unsigned(static_cast<uint32_t>(layout.chromaFormat));
    bits.Unsigned(2);  // bit_depth_luma_minus8
    bits.Unsigned(2);  // bit_depth_chroma_minus8
    bits.Bit(0);       // qpprime_y_zero_transform_bypass
    bits.Bit(1);       // seq_scaling_matrix_present
    for (int list = 0; list < 8; ++list) {
        const bool chromaIntra = list == 1 || list == 2;
        const bool lumaIntra8x8 = list == 6;
        bits.Bit(chromaIntra || lumaIntra8x8 ? 1 : 0);
        if (chromaIntra) {
            ScalingList(bits, *layout.chroma4x4);
        } else if (lumaIntra8x8) {
            ScalingList(bits, *layout.luma8x8);
        }
    }
    bits.Unsigned(0);  // log2_max_frame_num_minus4
    bits.Unsigned(0);  // pic_order_cnt_type
    bits.Unsigned(0);  // log2_max_pic_order_cnt_lsb_minus4
    bits.Unsigned(0);  // max_num_ref_frames
    bits.Bit(0);       // gaps_in_frame_num_allowed
    const int heightInMacroblocks = (format.height + 15) / 16;
    bits.Unsigned(static_cast<uint32_t>(layout.width / 16 - 1));
    bits.Unsigned(
        static_cast<uint32_t>((format.interlaced ? heightInMacroblocks / 2 : heightInMacroblocks) - 1));
    bits.Bit(format.interlaced ? 0 : 1);  // frame_mbs_only
    if (format.interlaced) {
        bits.Bit(1);  // mb_adaptive_frame_field
    }
    bits.Bit(1);  // direct_8x8_inference
    const int extraLines = heightInMacroblocks * 16 - format.height;
    bits.Bit(extraLines > 0 ? 1 : 0);
    if (extraLines > 0) {
        const int chromaRows = layout.chromaFormat == 1 ? 2 : 1;
        const int cropUnit = chromaRows * (format.interlaced ? 2 : 1);
        bits.Unsigned(0);
        bits.Unsigned(0);
        bits.Unsigned(0);
        bits.Unsigned(static_cast<uint32_t>(extraLines / cropUnit));
    }
    bits.Bit(1);  // vui_parameters_present
    bits.Bit(1);  // aspect_ratio_info_present
    bits.Bits(static_cast<uint32_t>(layout.aspectRatioIdc), 8);
    bits.Bit(0);  // overscan_info_present
    bits.Bit(0);  // video_signal_type_present
    bits.Bit(0);  // chroma_loc_info_present
    bits.Bit(1);  // timing_info_present: two ticks a frame
    bits.Bits(static_cast<uint32_t>(format.rate.den), 32);
    bits.Bits(static_cast<uint32_t>(format.rate.num) * 2, 32);
    bits.Bit(1);  // fixed_frame_rate
    bits.Bit(0);  // nal_hrd_parameters_present
    bits.Bit(0);  // vcl_hrd_parameters_present
    bits.Bit(0);  // pic_struct_present
    bits.Bit(0);  // bitstream_restriction
    bits.Trailing();
    bits.AppendNal(out, kNalSps);
}

void WritePps(std::vector<uint8_t>& out, const ClassLayout& layout) {
    BitWriter bits;
    bits.Unsigned(0);                    // pic_parameter_set_id
    bits.Unsigned(0);                    // seq_parameter_set_id
    bits.Bit(layout.cabac ? 1 : 0);      // entropy_coding_mode
    bits.Bit(0);                         // bottom_field_pic_order_in_frame_present
    bits.Unsigned(0);                    // num_slice_groups_minus1
    bits.Unsigned(0);                    // num_ref_idx_l0_default_active_minus1
    bits.Unsigned(0);                    // num_ref_idx_l1_default_active_minus1
    bits.Bit(0);                         // weighted_pred
    bits.Bits(0, 2);                     // weighted_bipred_idc
    bits.Signed(0);                      // pic_init_qp_minus26
    bits.Signed(0);                      // pic_init_qs_minus26
    bits.Signed(layout.chromaQpOffset);  // chroma_qp_index_offset
    bits.Bit(1);                         // deblocking_filter_control_present
    bits.Bit(0);                         // constrained_intra_pred
    bits.Bit(0);                         // redundant_pic_cnt_present
    bits.Bit(1);                         // transform_8x8_mode
    bits.Bit(0);                         // pic_scaling_matrix_present
    bits.Signed(layout.chromaQpOffset);  // second_chroma_qp_index_offset
    bits.Trailing();
    bits.AppendNal(out, kNalPps);
}

}  // namespace

std::vector<uint8_t> AvcIntraParameterSets(const AvcIntraFormat& format) {
    ClassLayout layout{};
    if (format.rate.num <= 0 || format.rate.den <= 0 || !LayoutOf(format, layout)) {
        return {};
    }
    std::vector<uint8_t> out;
    WriteSps(out, format, layout);
    WritePps(out, layout);
    return out;
}

int32_t AvcIntraClassOf(uint32_t fourcc, size_t frameBytes, Rational rate) {
    if (fourcc == MakeFourcc("ai55") || fourcc == MakeFourcc("ai5q")) {
        return 50;
    }
    if (fourcc != MakeFourcc("ai12") && fourcc != MakeFourcc("ai15") && fourcc != MakeFourcc("ai1q")) {
        return 0;
    }
    if (rate.num <= 0 || rate.den <= 0) {
        return 100;
    }
    const double class100Frame = kClass100BytesPerSecond * rate.den / rate.num;
    return static_cast<double>(frameBytes) > 1.5 * class100Frame ? 200 : 100;
}

bool HasSequenceParameterSet(const uint8_t* data, size_t size) {
    for (size_t i = 0; i + 3 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            const uint8_t type = data[i + 3] & 0x1F;
            if (type == kNalSps) {
                return true;
            }
            if (type == kNalSlice || type == kNalIdrSlice) {
                return false;
            }
            i += 2;
        }
    }
    return false;
}

}  // namespace Reelkit
