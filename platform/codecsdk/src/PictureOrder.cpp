#include "PictureOrder.h"

#include <algorithm>

namespace codecsdk {
namespace {

// Frames older than this behind the newest are no longer waited for.
constexpr int64_t kMemory = 256;
constexpr uint8_t kMpeg2Picture = 0x00;
constexpr uint8_t kMpeg2Gop = 0xB8;
constexpr int kMpeg2Intra = 1;
constexpr int kMpeg2Predicted = 2;
constexpr int kMpeg2Bidirectional = 3;
constexpr int kMpeg2DcOnly = 4;
// In the GOP header's fourth byte, after the time code.
constexpr uint8_t kMpeg2ClosedGop = 0x40;
constexpr uint8_t kMpeg2BrokenLink = 0x20;

constexpr uint8_t kAvcSlice = 1;
constexpr uint8_t kAvcIdrSlice = 5;

// The header byte of the first coded slice, or -1 without one: the parser answers for a
// frame without a slice too.
int FirstAvcSliceHeader(const uint8_t* data, size_t size) {
    for (size_t i = 0; i + 3 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            const uint8_t type = data[i + 3] & 0x1F;
            if (type == kAvcSlice || type == kAvcIdrSlice) {
                return data[i + 3];
            }
            i += 2;
        }
    }
    return -1;
}

}  // namespace

PictureOrder::PictureOrder(AVCodecID codec) : m_codec(codec) {
    if (codec == AV_CODEC_ID_H264) {
        m_parser = av_parser_init(codec);
        m_parserContext = avcodec_alloc_context3(avcodec_find_decoder(codec));
        if (m_parser) {
            m_parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
        }
    }
}

PictureOrder::~PictureOrder() {
    if (m_parser) {
        av_parser_close(m_parser);
    }
    avcodec_free_context(&m_parserContext);
}

void PictureOrder::Reset() {
    m_coded.clear();
    m_groups.clear();
    m_group = -1;
}

PictureOrder::OrderFacts PictureOrder::ReadMpeg2(const uint8_t* data, size_t size) const {
    OrderFacts facts;
    GroupLink link = GroupLink::Open;
    for (size_t i = 0; i + 5 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) {
            continue;
        }
        const uint8_t code = data[i + 3];
        if (code == kMpeg2Gop) {
            facts.startsGroup = true;
            facts.gopHeader = true;
            // A closed group needs nothing before it, so an edit before it breaks nothing.
            const uint8_t flags = i + 7 < size ? data[i + 7] : 0;
            link = (flags & kMpeg2ClosedGop) != 0    ? GroupLink::Closed
                   : (flags & kMpeg2BrokenLink) != 0 ? GroupLink::Broken
                                                     : GroupLink::Open;
        } else if (code == kMpeg2Picture) {
            facts.known = true;
            facts.count = (int64_t{data[i + 4]} << 2) | (data[i + 5] >> 6);
            const int type = (data[i + 5] >> 3) & 7;
            facts.startsGroup = facts.startsGroup || type == kMpeg2Intra;
            if (type == kMpeg2Intra || type == kMpeg2DcOnly) {
                facts.picture = {PictureKind::Key, link};
            } else if (type == kMpeg2Predicted) {
                facts.picture.kind = PictureKind::Reference;
            } else if (type == kMpeg2Bidirectional) {
                facts.picture.kind = PictureKind::NonReference;
            }
            break;
        }
        i += 2;
    }
    return facts;
}

PictureOrder::OrderFacts PictureOrder::ReadAvc(const uint8_t* data, size_t size) {
    OrderFacts facts;
    const int slice = FirstAvcSliceHeader(data, size);
    if (slice < 0) {
        return facts;
    }
    // The slice's own header tells its kind where the parser cannot tell its order.
    const bool idr = (slice & 0x1F) == kAvcIdrSlice;
    const bool referredTo = (slice & 0x60) != 0;
    facts.picture.kind = idr          ? PictureKind::Key
                         : referredTo ? PictureKind::Reference
                                      : PictureKind::NonReference;
    facts.picture.link = idr ? GroupLink::Closed : GroupLink::Open;
    if (!m_parser || !m_parserContext || size > INT32_MAX) {
        return facts;
    }
    uint8_t* out = nullptr;
    int outSize = 0;
    m_parser->pict_type = AV_PICTURE_TYPE_NONE;
    m_parser->key_frame = -1;
    av_parser_parse2(m_parser, m_parserContext, &out, &outSize, data, static_cast<int>(size), AV_NOPTS_VALUE,
                     AV_NOPTS_VALUE, 0);
    if (m_parser->pict_type == AV_PICTURE_TYPE_NONE) {
        return facts;
    }
    facts.known = true;
    facts.count = m_parser->output_picture_number;
    facts.startsGroup = m_parser->key_frame == 1 || m_parser->pict_type == AV_PICTURE_TYPE_I;
    if (m_parser->key_frame == 1) {
        // A recovery point too: nothing after it in display order refers to anything before it.
        facts.picture.kind = PictureKind::Key;
    }
    return facts;
}

PictureOrder::CodedPicture PictureOrder::Note(int64_t index, const uint8_t* data, size_t size) {
    const OrderFacts facts = m_codec == AV_CODEC_ID_MPEG2VIDEO ? ReadMpeg2(data, size) : ReadAvc(data, size);
    if (facts.startsGroup || m_group < 0) {
        m_group = index;
        m_groups[m_group].countsFromZero = facts.gopHeader;
    }
    Coded coded{m_group, facts.known, facts.count};
    if (facts.known) {
        std::vector<int64_t>& keys = m_groups[m_group].keys;
        if (m_codec == AV_CODEC_ID_MPEG2VIDEO && !keys.empty()) {
            // Temporal references count modulo 1024: read each near the group's first.
            const int64_t first = keys.front();
            coded.key = first + ((facts.count - first + 512 + 1024 * 4) % 1024) - 512;
        }
        keys.push_back(coded.key);
    }
    m_coded[index] = coded;
    Forget(index - kMemory);
    return facts.picture;
}

bool PictureOrder::CountIsUnique(const Coded& coded) const {
    const auto group = m_groups.find(coded.group);
    return coded.known && group != m_groups.end() &&
           std::count(group->second.keys.begin(), group->second.keys.end(), coded.key) == 1;
}

int64_t PictureOrder::DisplayPlace(int64_t index) {
    const auto coded = m_coded.find(index);
    if (coded == m_coded.end() || !coded->second.known) {
        return kUnknownPlace;
    }
    const auto group = m_groups.find(coded->second.group);
    if (group == m_groups.end()) {
        return kUnknownPlace;
    }
    const std::vector<int64_t>& keys = group->second.keys;
    const int64_t key = coded->second.key;
    // A writer that does not count its pictures properly gives two the same count, or
    // counts far past any group: such counts say nothing.
    if (!CountIsUnique(coded->second)) {
        return kUnknownPlace;
    }
    if (m_codec == AV_CODEC_ID_MPEG2VIDEO) {
        const int64_t origin = group->second.countsFromZero ? 0 : *std::min_element(keys.begin(), keys.end());
        const int64_t offset = key - origin;
        return offset >= 0 && offset < kMemory ? coded->second.group + offset : kUnknownPlace;
    }
    int64_t step = 0;
    std::vector<int64_t> sorted(keys);
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 1; i < sorted.size(); ++i) {
        const int64_t difference = sorted[i] - sorted[i - 1];
        if (difference > 0 && (step == 0 || difference < step)) {
            step = difference;
        }
    }
    return coded->second.group + (step > 0 ? (key - sorted.front()) / step : 0);
}

void PictureOrder::Forget(int64_t before) {
    m_coded.erase(m_coded.begin(), m_coded.lower_bound(before));
    const int64_t oldestGroup = m_coded.empty() ? m_group : m_coded.begin()->second.group;
    m_groups.erase(m_groups.begin(), m_groups.lower_bound(std::min(oldestGroup, m_group)));
}

}  // namespace codecsdk
