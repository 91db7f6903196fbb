#include "codecsdk/StoredPictureOrder.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "PictureOrder.h"
#include "mxfl/EssenceMapping.h"
#include "mxfl/Log.h"
#include "mxfl/Reader.h"

namespace codecsdk {

StoredPictureOrder::StoredPictureOrder(std::unique_ptr<PictureOrder> order) : order_(std::move(order)) {}

StoredPictureOrder::~StoredPictureOrder() = default;

std::unique_ptr<StoredPictureOrder> StoredPictureOrder::For(const mxfl::MXFTrackInfo* info) {
    const auto type = static_cast<mxfl::EssenceType>(info->essence_type);
    AVCodecID codec = AV_CODEC_ID_NONE;
    if (type >= mxfl::MPEG2LG_422P_ML_576I && type <= mxfl::MPEG2LG_MP_H14_1080P)
        codec = AV_CODEC_ID_MPEG2VIDEO;
    else if (type >= mxfl::AVC_BASELINE && type <= mxfl::AVC_HIGH_444)
        codec = AV_CODEC_ID_H264;
    else
        return nullptr;
    return std::unique_ptr<StoredPictureOrder>(new StoredPictureOrder(std::make_unique<PictureOrder>(codec)));
}

void StoredPictureOrder::Note(int64_t stored, const uint8_t* data, size_t size) {
    if (stored != next_) {
        // Not the unit after the last one: the groups start again at the next key picture.
        order_->Reset();
        groupStart_ = -1;
    }
    next_ = stored + 1;
    // The groups are the order's own: a unit's place is read from where its group began.
    const bool opens = order_->Note(stored, data, size).opensGroup;
    if (!opens && groupStart_ < 0) {
        order_->Reset();
        return;
    }
    if (opens) {
        if (groupStart_ >= 0) {
            // The group before is whole: every place of its run is settled, and none beyond it is its.
            PlaceUnits(true);
            storedOfDisplay_.erase(storedOfDisplay_.lower_bound(stored), storedOfDisplay_.end());
        }
        StartGroup(stored);
    }
    unplaced_.push_back(stored);
    PlaceUnits(false);
}

void StoredPictureOrder::StartGroup(int64_t key) {
    groupStart_ = key;
    unplaced_.clear();
    filled_ = key;
    ahead_.clear();
    gapForGood_ = false;
    groupPlaced_ = false;
}

void StoredPictureOrder::PlaceUnits(bool group_ended) {
    std::erase_if(unplaced_, [&](int64_t stored) {
        if (!group_ended && !order_->PlaceIsFinal(stored))
            return false;
        const int64_t display = order_->DisplayPlace(stored);
        if (display >= groupStart_) {
            storedOfDisplay_[display] = stored;
            Fill(display);
        }
        return true;
    });
}

void StoredPictureOrder::Fill(int64_t display) {
    groupPlaced_ = true;
    if (gapForGood_ || display < filled_)
        return;
    if (display > filled_) {
        ahead_.insert(display);
        // More pictures shown after a free place than a decoder may hold back: none coded later fills it.
        if (static_cast<int64_t>(ahead_.size()) > PictureOrder::kMaxReorder) {
            gapForGood_ = true;
            ahead_.clear();
        }
        return;
    }
    ++filled_;
    for (auto next = ahead_.begin(); next != ahead_.end() && *next == filled_; next = ahead_.erase(next))
        ++filled_;
}

void StoredPictureOrder::End() {
    lastGroupMissing_.reset();
    if (groupStart_ >= 0) {
        PlaceUnits(true);
        storedOfDisplay_.erase(storedOfDisplay_.lower_bound(next_), storedOfDisplay_.end());
        if (groupPlaced_ && filled_ < next_)
            lastGroupMissing_ = filled_;
    }
    groupStart_ = -1;
    unplaced_.clear();
    ahead_.clear();
}

std::optional<int64_t> StoredPictureOrder::StoredAt(int64_t display) const {
    const auto found = storedOfDisplay_.find(display);
    return found != storedOfDisplay_.end() ? std::optional<int64_t>(found->second) : std::nullopt;
}

void StoredPictureOrder::Forget(int64_t before) {
    storedOfDisplay_.erase(storedOfDisplay_.begin(), storedOfDisplay_.lower_bound(before));
}

void StoredPictureOrder::Keep(int64_t first, int64_t end) {
    Forget(first);
    storedOfDisplay_.erase(storedOfDisplay_.lower_bound(std::max(first, end)), storedOfDisplay_.end());
}

std::optional<int64_t> StoredPictureOrder::FirstMissingOfLastGroup() const {
    return lastGroupMissing_;
}

size_t StoredPictureOrder::HeldEntries() const {
    return storedOfDisplay_.size() + unplaced_.size() + ahead_.size();
}

bool StoredPictureOrder::ReadsAGroupFrom(int64_t stored) const {
    return groupStart_ == stored && order_->DisplayPlace(stored) != PictureOrder::kUnknownPlace;
}

std::pair<const uint8_t*, size_t> PictureBytesOf(mxfl::MXFTrackReader* track) {
    mxfl::FrameBuffer* buffer = track->GetFrameBuffer();
    if (buffer->GetNumFrames() == 0)
        return {nullptr, 0};
    auto frame = buffer->PopFrame();
    const std::pair<const uint8_t*, size_t> bytes{frame->GetBytes(), frame->GetSize()};
    buffer->Push(std::move(frame));
    return bytes;
}

namespace {

// Key pictures looked at further back for one the pictures' order can be read from, before counting from
// where the index points.
constexpr int kMaxCountStartsTried = 32;

// The key picture of the group before the one the index ends in (`indexed` units), so that the last group is
// read from its start and a whole group before it shows how its pictures are counted.
int64_t CountStartOfFinishedFile(int64_t indexed,
                                 const std::function<int64_t(int64_t stored)>& key_frame_of) {
    if (indexed <= 0)
        return 0;
    const int64_t last_key = std::clamp<int64_t>(key_frame_of(indexed - 1), 0, indexed - 1);
    return last_key > 0 ? std::clamp<int64_t>(key_frame_of(last_key - 1), 0, last_key - 1) : last_key;
}

// Whether the order of the pictures can be read from the one stored at `start`: a group begins there, and its
// first picture's order count is read.
bool OrderReadableFrom(mxfl::MXFFileReader& reader, mxfl::MXFTrackReader* picture, int64_t start) {
    std::unique_ptr<StoredPictureOrder> order = StoredPictureOrder::For(picture->GetTrackInfo());
    reader.Seek(start);
    const bool read = reader.Read(1) == 1;
    if (read) {
        const auto [bytes, size] = PictureBytesOf(picture);
        if (bytes)
            order->Note(start, bytes, size);
    }
    for (size_t i = 0; i < reader.GetNumTrackReaders(); ++i)
        reader.GetTrackReader(i)->GetFrameBuffer()->Clear();
    return read && order->ReadsAGroupFrom(start);
}

// Where counting starts: where the index points, or further back at the nearest key picture the pictures'
// order can be read from. An index may point at a plain AVC I picture, which carries no parameter sets: its
// order is read from the key picture before it, whose sets it uses.
int64_t CountStart(mxfl::MXFFileReader& reader, mxfl::MXFTrackReader* picture, int64_t indexed,
                   const std::function<int64_t(int64_t stored)>& key_frame_of) {
    const int64_t pointed = CountStartOfFinishedFile(indexed, key_frame_of);
    if (!picture)
        return pointed;
    int64_t start = pointed;
    for (int tried = 0; tried < kMaxCountStartsTried; ++tried) {
        if (OrderReadableFrom(reader, picture, start))
            return start;
        if (start == 0)
            break;
        start = std::clamp<int64_t>(key_frame_of(start - 1), 0, start - 1);
    }
    MXFL_WARN(
        "The order of the pictures of a finished file cannot be read from edit unit %lld back to %lld\n",
        static_cast<long long>(pointed), static_cast<long long>(start));
    return pointed;
}

}  // namespace

int64_t WholeEditUnitsOfFinishedFile(mxfl::MXFFileReader& reader, int64_t indexed, int64_t at_least,
                                     const std::function<int64_t(int64_t stored)>& key_frame_of) {
    mxfl::MXFTrackReader* picture = nullptr;
    std::vector<bool> enabled;
    for (size_t i = 0; i < reader.GetNumTrackReaders(); ++i) {
        mxfl::MXFTrackReader* track = reader.GetTrackReader(i);
        enabled.push_back(track->IsEnabled());
        track->SetEnable(true);
        if (!picture && track->GetTrackInfo()->data_def == static_cast<int32_t>(mxfl::TrackDataDef::Picture))
            picture = track;
    }
    std::unique_ptr<StoredPictureOrder> order =
        picture ? StoredPictureOrder::For(picture->GetTrackInfo()) : nullptr;
    int64_t end = std::max(indexed, at_least);
    try {
        const int64_t start = CountStart(reader, order ? picture : nullptr, indexed, key_frame_of);
        reader.Seek(start);
        for (int64_t unit = start; reader.Read(1) == 1; ++unit) {
            end = std::max(end, unit + 1);
            if (order) {
                const auto [bytes, size] = PictureBytesOf(picture);
                if (bytes)
                    order->Note(unit, bytes, size);
                // Only where the last group first misses a picture is asked for: no place is kept.
                order->Forget(unit + 1);
            }
            // The frames are looked at, not kept: a count over a long file holds one unit at a time.
            for (size_t i = 0; i < reader.GetNumTrackReaders(); ++i)
                reader.GetTrackReader(i)->GetFrameBuffer()->Clear();
        }
    } catch (const std::exception& error) {
        MXFL_WARN("Reading to the end of a finished file stopped: %s\n", error.what());
    }
    for (size_t i = 0; i < enabled.size(); ++i)
        reader.GetTrackReader(i)->SetEnable(enabled[i]);
    if (order) {
        order->End();
        if (const std::optional<int64_t> missing = order->FirstMissingOfLastGroup();
            missing && *missing < end) {
            MXFL_WARN(
                "The file ends inside a group of pictures: %lld of its %lld edit units are shown whole\n",
                static_cast<long long>(*missing), static_cast<long long>(end));
            end = *missing;
        }
    }
    return end;
}

}  // namespace codecsdk
