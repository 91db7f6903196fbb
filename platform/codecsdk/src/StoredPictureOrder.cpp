#include "codecsdk/StoredPictureOrder.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "PictureOrder.h"
#include "mxfl/EssenceMapping.h"
#include "mxfl/Log.h"
#include "mxfl/Reader.h"

namespace codecsdk {

StoredPictureOrder::StoredPictureOrder(std::unique_ptr<PictureOrder> order, bool placed_at_once)
    : order_(std::move(order)), placedAtOnce_(placed_at_once) {}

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
    return std::unique_ptr<StoredPictureOrder>(
        new StoredPictureOrder(std::make_unique<PictureOrder>(codec), codec == AV_CODEC_ID_MPEG2VIDEO));
}

void StoredPictureOrder::Note(int64_t stored, const uint8_t* data, size_t size) {
    if (stored != next_) {
        // Not the unit after the last one: the groups start again at the next key picture.
        order_->Reset();
        groupStart_ = -1;
    }
    next_ = stored + 1;
    const bool key = order_->Note(stored, data, size).kind == PictureKind::Key;
    if (!key && groupStart_ < 0) {
        order_->Reset();
        return;
    }
    if (key) {
        if (groupStart_ >= 0)
            Settle(groupStart_, stored);
        groupStart_ = stored;
    }
    // An MPEG-2 picture's place is its GOP's start and its temporal reference: known as it is read.
    if (placedAtOnce_) {
        const int64_t display = order_->DisplayPlace(stored);
        if (display >= groupStart_)
            storedOfDisplay_[display] = stored;
    }
}

void StoredPictureOrder::End() {
    if (groupStart_ >= 0)
        Settle(groupStart_, next_);
    lastGroup_ = groupStart_;
    groupStart_ = -1;
}

std::optional<int64_t> StoredPictureOrder::StoredAt(int64_t display) const {
    const auto found = storedOfDisplay_.find(display);
    return found != storedOfDisplay_.end() ? std::optional<int64_t>(found->second) : std::nullopt;
}

void StoredPictureOrder::Forget(int64_t before) {
    storedOfDisplay_.erase(storedOfDisplay_.begin(), storedOfDisplay_.lower_bound(before));
}

std::optional<int64_t> StoredPictureOrder::FirstMissingOfLastGroup() const {
    if (lastGroup_ < 0 || storedOfDisplay_.lower_bound(lastGroup_) == storedOfDisplay_.end())
        return std::nullopt;
    for (int64_t display = lastGroup_; display < next_; ++display) {
        if (!StoredAt(display))
            return display;
    }
    return std::nullopt;
}

void StoredPictureOrder::Settle(int64_t first, int64_t end) {
    for (int64_t stored = first; stored < end; ++stored) {
        const int64_t display = order_->DisplayPlace(stored);
        if (display >= first && display < end)
            storedOfDisplay_[display] = stored;
    }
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

int64_t WholeEditUnitsOfFinishedFile(mxfl::MXFFileReader& reader, int64_t start, int64_t indexed) {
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
    int64_t end = indexed;
    try {
        reader.Seek(start);
        for (int64_t unit = start; reader.Read(1) == 1; ++unit) {
            end = std::max(end, unit + 1);
            if (order) {
                const auto [bytes, size] = PictureBytesOf(picture);
                if (bytes)
                    order->Note(unit, bytes, size);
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
