#include "PictureOrder.h"

#include <algorithm>
#include <numeric>

namespace codecsdk {
namespace {

// MPEG-2 temporal references count modulo this.
constexpr int64_t kTemporalModulus = 1024;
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
    // The step per frame is the stream's own and outlasts a jump in it; the groups do not.
    m_coded.clear();
    m_groups.clear();
    m_group = -1;
    m_mostBefore.reset();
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
            facts.intra = type == kMpeg2Intra;
            facts.startsGroup = facts.startsGroup || facts.intra;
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
    facts.intra = facts.startsGroup = idr;
    if (!m_parser || !m_parserContext || size > INT32_MAX) {
        return facts;
    }
    uint8_t* out = nullptr;
    int outSize = 0;
    m_parser->pict_type = AV_PICTURE_TYPE_NONE;
    m_parser->key_frame = -1;
    m_parser->picture_structure = AV_PICTURE_STRUCTURE_UNKNOWN;
    // A stored picture ends where its content package does, and the parser reads a little past the end.
    m_padded.assign(data, data + size);
    m_padded.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    av_parser_parse2(m_parser, m_parserContext, &out, &outSize, m_padded.data(), static_cast<int>(size),
                     AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (m_parser->pict_type == AV_PICTURE_TYPE_NONE) {
        return facts;
    }
    if (m_parser->key_frame == 1) {
        // A recovery point too: nothing after it in display order refers to anything before it.
        facts.picture.kind = PictureKind::Key;
        facts.startsGroup = true;
    }
    // The parser tells the picture's type before it looks for the parameter sets its order count needs;
    // where they are missing (a stream read from a plain I picture) it leaves the count it read before.
    if (m_parser->picture_structure == AV_PICTURE_STRUCTURE_UNKNOWN) {
        return facts;
    }
    facts.known = true;
    facts.count = m_parser->output_picture_number;
    facts.intra = idr || m_parser->pict_type == AV_PICTURE_TYPE_I;
    return facts;
}

PictureOrder::CodedPicture PictureOrder::Note(int64_t index, const uint8_t* data, size_t size) {
    OrderFacts facts = m_codec == AV_CODEC_ID_MPEG2VIDEO ? ReadMpeg2(data, size) : ReadAvc(data, size);
    const auto current = m_groups.find(m_group);
    facts.picture.opensGroup =
        facts.startsGroup || (facts.intra && (current == m_groups.end() || !current->second.opened));
    if (facts.picture.opensGroup || m_group < 0) {
        if (current != m_groups.end()) {
            EndGroup(current->second);
        }
        m_group = index;
        Group& group = m_groups[m_group];
        group = Group{};
        group.opened = facts.picture.opensGroup;
        group.countsFromZero = facts.gopHeader;
        group.idr = m_codec == AV_CODEC_ID_H264 && facts.picture.kind == PictureKind::Key &&
                    facts.picture.link == GroupLink::Closed;
        group.mostBefore = m_mostBefore;
    }
    Coded coded{m_group, facts.known, facts.count};
    if (facts.known) {
        Group& group = m_groups[m_group];
        if (m_codec == AV_CODEC_ID_MPEG2VIDEO) {
            // Temporal references wrap: each is read near the one before it in the group.
            const int64_t near = group.known > 0 ? group.last : group.countsFromZero ? 0 : facts.count;
            const int64_t half = kTemporalModulus / 2;
            coded.count = near + (facts.count - near + half + kTemporalModulus * 4) % kTemporalModulus - half;
        }
        if (group.known == 0) {
            group.least = group.most = coded.count;
        } else {
            group.spacing = std::gcd(group.spacing, coded.count - group.last);
            group.least = std::min(group.least, coded.count);
            group.most = std::max(group.most, coded.count);
        }
        group.last = coded.count;
        ++group.known;
        ++group.counts[coded.count];
    }
    m_coded[index] = coded;
    Forget(index - kMemory);
    return facts.picture;
}

void PictureOrder::EndGroup(const Group& group) {
    if (m_codec != AV_CODEC_ID_H264 || group.known == 0) {
        return;
    }
    m_mostBefore = group.most;
    // A whole group fills its run of places: its counts, evenly spaced without a gap, show
    // the step. Groups that disagree leave the step all of them allow.
    if (group.known >= 2 && group.spacing > 0 &&
        (group.most - group.least) / group.spacing + 1 == group.known) {
        m_step = m_step > 0 ? std::gcd(m_step, group.spacing) : group.spacing;
    }
}

int64_t PictureOrder::StepOf(const Group& group) const {
    // More pictures than a decoder may hold back: no place between them can be left for a
    // picture still to come, so their spacing is the step.
    if (group.known - 1 > kMaxReorder && group.spacing > 0) {
        return group.spacing;
    }
    if (m_step > 0) {
        return group.spacing % m_step == 0 ? m_step : std::gcd(m_step, group.spacing);
    }
    return 0;
}

int64_t PictureOrder::OriginOf(const Group& group, int64_t step) const {
    // An open group's count goes on from the group before: pictures shown before its key
    // picture have their places even when they are cut off. No more of them than a decoder
    // holds back: a count that jumps further went on from elsewhere.
    if (!group.idr && step > 0 && group.mostBefore) {
        const int64_t next = *group.mostBefore + step;
        if (next < group.least && group.least - next <= kMaxReorder * step) {
            return next;
        }
    }
    return group.least;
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
    // A writer that does not count its pictures properly gives two the same count: such
    // counts say nothing.
    const auto same = group->second.counts.find(coded->second.count);
    if (same == group->second.counts.end() || same->second != 1) {
        return kUnknownPlace;
    }
    if (m_codec == AV_CODEC_ID_MPEG2VIDEO) {
        const int64_t origin = group->second.countsFromZero ? 0 : group->second.least;
        const int64_t offset = coded->second.count - origin;
        return offset >= 0 ? coded->second.group + offset : kUnknownPlace;
    }
    const int64_t step = StepOf(group->second);
    const int64_t offset = coded->second.count - OriginOf(group->second, step);
    if (offset == 0) {
        return coded->second.group;
    }
    if (step <= 0 || offset < 0 || offset % step != 0) {
        return kUnknownPlace;
    }
    return coded->second.group + offset / step;
}

bool PictureOrder::PlaceIsFinal(int64_t index) const {
    const auto coded = m_coded.find(index);
    if (coded == m_coded.end() || !coded->second.known || m_codec == AV_CODEC_ID_MPEG2VIDEO) {
        return true;
    }
    const auto group = m_groups.find(coded->second.group);
    if (group == m_groups.end() || group->second.known - 1 > kMaxReorder) {
        return true;
    }
    // Nothing after an IDR picture is shown before it.
    return group->second.idr && (m_step > 0 || coded->second.count == group->second.least);
}

void PictureOrder::Forget(int64_t before) {
    for (auto coded = m_coded.begin(); coded != m_coded.end() && coded->first < before;
         coded = m_coded.erase(coded)) {
        const auto group = m_groups.find(coded->second.group);
        if (!coded->second.known || group == m_groups.end()) {
            continue;
        }
        const auto count = group->second.counts.find(coded->second.count);
        if (count != group->second.counts.end() && --count->second == 0) {
            group->second.counts.erase(count);
        }
    }
    const int64_t oldestGroup = m_coded.empty() ? m_group : m_coded.begin()->second.group;
    m_groups.erase(m_groups.begin(), m_groups.lower_bound(std::min(oldestGroup, m_group)));
}

}  // namespace codecsdk
