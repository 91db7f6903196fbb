// mc_mux_mxf over platform/mxf's write core.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "codecsdk/FrameRateCodes.h"
#include "codecsdk/IndexFile.h"
#include "codecsdk/mcenc.h"
#include "codecsdk/mcmux.h"
#include "mxfl/Exceptions.h"
#include "mxfl/File.h"
#include "mxfl/MXFFile.h"
#include "mxfl/Writer.h"

using codecsdk::GetField;
using codecsdk::SetField;

namespace {

constexpr int32_t kSoundRate = 48000;
constexpr int32_t kDefaultMaxPartition = 250;

// The output bufstream as the write core's file: appends go through copybytes, rewrites of bytes already
// written through the stream's write-at auxinfo.
class BufstreamFile final : public mxfl::MXFFile {
public:
    explicit BufstreamFile(bufstream* output) : output_(output) {}
    uint32_t read(uint8_t*, uint32_t) override { return 0; }
    uint32_t write(const uint8_t* data, uint32_t count) override {
        uint32_t written = 0;
        if (position_ == end_) {
            const uint32_t chunk =
                output_->chunksize ? std::max<uint32_t>(output_->chunksize(output_), 1) : 65536;
            while (written < count) {
                const uint32_t piece = std::min(count - written, chunk);
                const uint32_t done =
                    output_->copybytes(output_, const_cast<uint8_t*>(data + written), piece);
                written += done;
                if (done != piece)
                    break;
            }
        } else {
            uint8_t record[kWriteAtSize] = {};
            const int64_t position = position_;
            std::memcpy(record + kWriteAtPositionOffset, &position, sizeof position);
            std::memcpy(record + kWriteAtBytesOffset, &data, sizeof data);
            std::memcpy(record + kWriteAtCountOffset, &count, sizeof count);
            written = output_->auxinfo(output_, 0, kAuxWriteAt, record, kWriteAtSize) == 0 ? count : 0;
        }
        position_ += written;
        end_ = std::max(end_, position_);
        return written;
    }
    bool eof() override { return true; }
    bool seek(int64_t offset, int origin) override {
        const int64_t target = mxfl::SeekTarget(offset, origin, position_, [this] { return end_; });
        if (target < 0 || target > end_)
            return false;
        position_ = target;
        return true;
    }
    int64_t tell() override { return position_; }
    bool isSeekable() override { return true; }
    int64_t size() override { return end_; }
    // Writes out what the stream still buffers, so that readers see every byte written so far.
    bool Flush() {
        int64_t zero = 0;
        return output_->auxinfo(output_, SEEK_CUR, kAuxSeek, &zero, sizeof zero) == 0;
    }

private:
    bufstream* output_;
    int64_t position_ = 0;
    int64_t end_ = 0;
};

struct VideoUnit {
    std::vector<uint8_t> bytes;
    uint8_t flags = 0;
    int64_t display = 0;
};

struct PackageInfo {
    codecsdk::IndexFileEntry entry;
};

mxfl::Rational RateOfCode(int32_t code) {
    const codecsdk::sFrameRate rate = codecsdk::RateOfFrameRateCode(code);
    return {rate.num, rate.den};
}

// The profiles this multiplexer writes, with the rate of a file of sound alone.
struct MuxProfile {
    int32_t first, last;  // a range of profile numbers
    int32_t rateCode;
};
constexpr MuxProfile kProfiles[] = {
    {0x1011, 0x1011, 3},    // HDV_HD1 (720 lines at 25)
    {0x1012, 0x1012, 3},    // HDV_HD2
    {0x1041, 0x1043, 3},    // D10_30 to D10_50
    {0x2801, 0x2806, 3},    // AVC-Intra classes, RP 2027 included
    {0x2810, 0x2810, 3},    // AVC_INTRA_CLASS_200
    {0x2900, 0x2903, 3},    // AVC long GOP G50 to G6
    {0x10001, 0x10003, 3},  // XDCAM_IMX_30 to 50
    {0x10005, 0x10006, 3},  // XDCAM_1080_VBR_17_5, _35
    {0x1000A, 0x1000B, 3},  // XDCAM_EX_1920, _1440
    {0x1000C, 0x1000C, 6},  // XDCAM_EX_1280
    {0x1000D, 0x1000D, 3},  // XDCAM_HD_420_1440
    {0x1000E, 0x1000F, 6},  // XDCAM_HD_420_1280, _CBR_25
    {0x10010, 0x10010, 3},  // XDCAM_HD_422_1920_540
    {0x10100, 0x10100, 3},  // XDCAM_HD (XDCAM_1080_CBR_25)
    {0x10115, 0x10115, 3},  // XDCAM_HD_422_1920
    {0x10116, 0x10116, 6},  // XDCAM_HD_422_1280
};

const MuxProfile* FindProfile(int32_t profile) {
    for (const MuxProfile& row : kProfiles)
        if (profile >= row.first && profile <= row.last)
            return &row;
    return nullptr;
}

bool SupportedProfile(int32_t profile) {
    return FindProfile(profile) != nullptr;
}

int32_t NominalRateCode(int32_t profile) {
    const MuxProfile* row = FindProfile(profile);
    return row ? row->rateCode : codecsdk::kFrameRateCode25;
}

mxfl::EssenceType PictureType(const EncoderRecord& r) {
    using namespace mxfl;
    const bool hd1080 = r.height == 1080;
    const bool hd720 = r.height == 720;
    if (r.mediaType == kMediaAvcVideo) {
        if (r.avcIntraClass != 0) {
            const EssenceType i1080[] = {AVCI50_1080I, AVCI100_1080I, AVCI200_1080I};
            const EssenceType p1080[] = {AVCI50_1080P, AVCI100_1080P, AVCI200_1080P};
            const EssenceType p720[] = {AVCI50_720P, AVCI100_720P, AVCI200_720P};
            const int c = r.avcIntraClass == 50 ? 0 : r.avcIntraClass == 100 ? 1 : 2;
            if (hd1080)
                return r.interlaced ? i1080[c] : p1080[c];
            if (hd720)
                return p720[c];
            return UNKNOWN_ESSENCE_TYPE;
        }
        switch (r.profileIdc) {
            case 66:
                return AVC_BASELINE;
            case 77:
                return AVC_MAIN;
            case 100:
                return AVC_HIGH;
            case 110:
                return AVC_HIGH_10;
            default:
                return AVC_HIGH_422;
        }
    }
    if (r.mediaType == kMediaMpeg2Video) {
        if (r.d10)
            return r.bitRate <= 30'000'000 ? D10_30 : r.bitRate <= 40'000'000 ? D10_40 : D10_50;
        const bool chroma422 = r.chromaVertical == 1;
        // Main profile at high-1440 level (HDV, XDCAM HD at 25 Mbit/s) has a coding label of its own,
        // whatever the raster.
        const bool high1440 = !chroma422 && r.profileIdc == 0x46;
        if (high1440 && (hd1080 || hd720))
            return r.interlaced ? MPEG2LG_MP_H14_1080I : MPEG2LG_MP_H14_1080P;
        if (hd1080 && r.width == 1920)
            return chroma422 ? (r.interlaced ? MPEG2LG_422P_HL_1080I : MPEG2LG_422P_HL_1080P)
                             : (r.interlaced ? MPEG2LG_MP_HL_1920_1080I : MPEG2LG_MP_HL_1920_1080P);
        if (hd1080 && r.width == 1440 && !chroma422)
            return r.interlaced ? MPEG2LG_MP_HL_1440_1080I : MPEG2LG_MP_HL_1440_1080P;
        if (hd720)
            return chroma422 ? MPEG2LG_422P_HL_720P : MPEG2LG_MP_HL_720P;
    }
    return UNKNOWN_ESSENCE_TYPE;
}

// Samples of package n at 48 kHz: 1920 at 25, the 1602/1601 cadence at 30000/1001.
int64_t SamplesBefore(int64_t n, mxfl::Rational rate) {
    const int64_t numerator = 2 * n * kSoundRate * rate.denominator + rate.numerator;
    return numerator / (2 * int64_t{rate.numerator});
}

}  // namespace

struct MuxInput {
    mxfmux_tt* mux = nullptr;
    bufstream* face = nullptr;
    bool haveRecord = false;
    EncoderRecord record{};
    std::deque<VideoUnit> units;
    std::vector<uint8_t> sound;
    size_t soundStart = 0;  // bytes of `sound` already written
    // Bytes of sound written as silence because they had not come in time: dropped when they do come, so
    // that every later sample stays in its own package.
    size_t lateBytes = 0;
    bool reportedLate = false;
    // Where the sound belongs against the pictures given to the writer, learnt at the first picture given
    // after sound came in time: the sound given up to a picture ends `placePackages` packages after that
    // picture's own, `placeSamples` samples into the package. Until then, with the picture's package.
    bool placeKnown = false;
    int64_t placePackages = 1;
    int64_t placeSamples = 0;
    size_t givenSincePicture = 0;  // bytes of sound given since the last picture was given
    // The stream was behind its place at the last picture given. Sound that comes now may be the backlog,
    // whose place is right after the sound before it, or current samples, whose place is against the
    // pictures given with them: until the way it comes tells which, it is held at the end of `sound` and
    // written into no package, `undecidedBytes` of it.
    bool fellBehind = false;
    size_t undecidedBytes = 0;
    // The picture given when the undecided sound was first seen, and how far behind its place the stream was
    // then, in samples; -1 while there is none.
    int64_t returnedAt = -1;
    int64_t behindAtReturn = 0;
    bool reportedAhead = false;
    bool ended = false;
    bool IsVideo() const { return record.mediaType >= 2 && record.mediaType <= 127; }
    uint32_t BlockAlign() const {
        return static_cast<uint32_t>(std::max(record.channels, 1) * std::max(record.bitsPerSample, 8) / 8);
    }
    size_t SoundHeld() const { return sound.size() - soundStart; }
    // The held sound whose place is known: what packages may take.
    size_t SoundReady() const { return SoundHeld() - undecidedBytes; }
    // Lets go of up to `samples` of the oldest sound given since the last picture that is not written yet;
    // answers how many.
    int64_t LetGoSinceLastPicture(int64_t samples) {
        const size_t from = sound.size() - std::min(givenSincePicture, SoundHeld());
        const size_t bytes = std::min(static_cast<size_t>(samples) * BlockAlign(), sound.size() - from);
        const size_t undecided_from = sound.size() - undecidedBytes;
        const size_t undecided_gone =
            from + bytes > undecided_from ? from + bytes - std::max(from, undecided_from) : 0;
        sound.erase(sound.begin() + static_cast<ptrdiff_t>(from),
                    sound.begin() + static_cast<ptrdiff_t>(from + bytes));
        givenSincePicture -= std::min(givenSincePicture, bytes);
        undecidedBytes -= undecided_gone;
        return static_cast<int64_t>(bytes / BlockAlign());
    }
    // The undecided sound is backlog: it goes on right after the sound before it, and what of it belongs to
    // packages already written with silence in its place is dropped.
    void TakeAsBacklog() {
        undecidedBytes = 0;
        DropLateSound();
    }
    // The undecided sound is current: `samples` of silence go before it, those already written as silence
    // for sound that was late counted among them.
    void TakeAsCurrent(int64_t samples) {
        const size_t bytes = static_cast<size_t>(samples) * BlockAlign();
        const size_t forgiven = std::min(bytes, lateBytes);
        lateBytes -= forgiven;
        const size_t at = sound.size() - undecidedBytes;
        sound.insert(sound.begin() + static_cast<ptrdiff_t>(at), bytes - forgiven, 0);
        TakeAsBacklog();
    }
    // Drops the held sound that belongs to packages already written with silence in its place.
    void DropLateSound() {
        const size_t dropped = std::min(lateBytes, SoundReady());
        soundStart += dropped;
        lateBytes -= dropped;
    }
};

struct mxfmux_tt {
    const mc_callbacks* callbacks = nullptr;
    mxf_m_settings settings{};
    MxfIdentificationRecord identification{};
    bool haveIdentification = false;
    std::vector<std::unique_ptr<MuxInput>> inputs;
    bufstream* output = nullptr;
    BufstreamFile* outputFile = nullptr;
    std::unique_ptr<mxfl::File> file;
    std::unique_ptr<mxfl::OP1aWriter> writer;
    mxfl::Rational rate{25, 1};
    bool d10 = false;
    uint32_t d10Channels = 0;  // of the one D10 sound track
    int64_t packages = 0;
    // Pictures given to the writer: those the video encoder took, or, where it does not say, those it
    // delivered. The sound's place is kept against them.
    int64_t picturesGiven = 0;
    bool encoderCountsPictures = false;
    int64_t sincePartition = 0;
    bool partitionWanted = false;
    int64_t lastKey = 0;
    std::map<int64_t, int64_t> storedOfDisplay;   // displayed pictures not yet at their stored place
    std::vector<codecsdk::IndexFileEntry> index;  // every package written, for the index file
    int64_t indexWritten = 0;
    int64_t essenceStart = -1;
    bool failed = false;
    bool completed = false;

    void Fail(const std::string& text) {
        if (!failed && callbacks && callbacks->message1)
            callbacks->message1(callbacks->context, "mxfMux: %s\n", text.c_str());
        failed = true;
    }
    bool Prepare();
    bool Pump(bool final);
    // Packages that may wait for their sound: a second's worth. A sound input that stops must neither
    // hold the recording in memory nor keep it from the file.
    int64_t MaxWaitingPackages() const {
        return (int64_t{rate.numerator} + rate.denominator - 1) / std::max(rate.denominator, 1);
    }
    bool WaitedTooLongForSound(const MuxInput* video) const;
    void ReportLateSound(int64_t samples);
    // Samples of sound in a second, and the distance within which a stream counts as at its place.
    int64_t SoundSecond() const { return SamplesBefore(MaxWaitingPackages(), rate); }
    int64_t PlaceTolerance() const { return SamplesBefore(2, rate); }
    int64_t NextSample(const MuxInput& input) const;
    int64_t Place(const MuxInput& input) const;
    void OnPictureGiven();
    void KeepInPlace(MuxInput& input, int number);
    void TakeAsCurrent(MuxInput& input, int number, int64_t missed);
    void SettleUndecidedSound();
    void CapSoundAhead(MuxInput& input);
    bool WritePackage(MuxInput* video, int64_t sampleCount);
    bool WriteIndexBatch(bufstream* index);
    uint32_t OnAuxinfo(MuxInput& input, uint32_t infoId, void* data, uint32_t size);
};

namespace {

uint32_t ReadAuxinfo(bufstream* face, uint32_t, uint32_t infoId, void* data, uint32_t size) {
    auto* input = static_cast<MuxInput*>(face->context);
    return input->mux->OnAuxinfo(*input, infoId, data, size);
}

bool ReadBytes(bufstream* face, uint8_t* target, uint32_t count) {
    const uint32_t chunk = face->chunksize ? std::max<uint32_t>(face->chunksize(face), 1) : count;
    for (uint32_t done = 0; done < count;) {
        const uint32_t piece = std::min(count - done, chunk);
        if (face->copybytes(face, target + done, piece) != piece)
            return false;
        done += piece;
    }
    return true;
}

}  // namespace

uint32_t mxfmux_tt::OnAuxinfo(MuxInput& input, uint32_t infoId, void* data, uint32_t size) {
    if (failed)
        return kBufstreamFailure;
    switch (infoId) {
        case kAuxEncoderRecord:
            if (!data || size < sizeof(EncoderRecord))
                return kBufstreamFailure;
            std::memcpy(&input.record, data, sizeof(EncoderRecord));
            input.haveRecord = true;
            return 0;
        case kAuxStreamRecord: {
            // The pass-through's record: {int32 0, int32 media type, pointer to the sound description}.
            if (!data || size < 16)
                return kBufstreamFailure;
            const auto* bytes = static_cast<const uint8_t*>(data);
            input.record.mediaType = GetField<int32_t>(bytes, 4);
            const auto* description = GetField<const uint8_t*>(bytes, 8);
            if (description) {
                input.record.channels = GetField<int16_t>(description, 2);
                input.record.sampleRate = GetField<int32_t>(description, 4);
                input.record.bitsPerSample = GetField<int32_t>(description, 12);
            }
            input.haveRecord = true;
            return 0;
        }
        case kAuxSampleInfo: {
            if (!data || size < kSampleInfoSize)
                return kBufstreamFailure;
            const auto* info = static_cast<const uint8_t*>(data);
            const uint32_t count = GetField<uint32_t>(info, kSampleInfoByteCountOffset);
            if (input.IsVideo()) {
                VideoUnit unit;
                unit.bytes.resize(count);
                unit.flags = info[kSampleInfoFlagsOffset];
                unit.display = GetField<int64_t>(info, kSampleInfoDisplayOffset);
                if (!ReadBytes(input.face, unit.bytes.data(), count))
                    return Fail("an encoder's unit is missing from its input"), kBufstreamFailure;
                input.units.push_back(std::move(unit));
                // An encoder that does not say which pictures it took gives them as it delivers them.
                if (!encoderCountsPictures)
                    OnPictureGiven();
            } else {
                const size_t at = input.sound.size();
                input.sound.resize(at + count);
                if (!ReadBytes(input.face, input.sound.data() + at, count))
                    return Fail("sound is missing from its input"), kBufstreamFailure;
                input.givenSincePicture += count;
                if (input.fellBehind)
                    input.undecidedBytes += count;
                else
                    input.DropLateSound();
                CapSoundAhead(input);
            }
            return Pump(false) ? 0 : kBufstreamFailure;
        }
        case kAuxPictureTaken:
            encoderCountsPictures = true;
            OnPictureGiven();
            return Pump(false) ? 0 : kBufstreamFailure;
        case kAuxEndOfInput:
            input.ended = true;
            return 0;
        default:
            return 0;
    }
}

bool mxfmux_tt::Prepare() {
    mxfl::OP1aWriterSettings settings;
    settings.editRate = rate;
    const int32_t code = GetField<int32_t>(&this->settings, kMxfFrameRateCode);
    settings.dropFrame = code == 4 || code == 7;
    settings.startTimecode = GetField<int32_t>(&this->settings, kMxfStartTimecode);
    const int32_t reserve_kib = GetField<int32_t>(&this->settings, kMxfHeaderReserveKiB);
    settings.headerReserve = static_cast<uint32_t>(std::clamp(reserve_kib, 16, 65536)) * 1024u;
    MuxInput* video = nullptr;
    for (auto& input : inputs)
        if (input->IsVideo())
            video = input.get();
    if (video) {
        const EncoderRecord& r = video->record;
        mxfl::WriterPictureTrack picture;
        picture.type = PictureType(r);
        if (picture.type == mxfl::UNKNOWN_ESSENCE_TYPE) {
            Fail("no MXF mapping for a picture of " + std::to_string(r.width) + "x" +
                 std::to_string(r.height));
            return false;
        }
        picture.width = static_cast<uint32_t>(r.width);
        picture.height = static_cast<uint32_t>(r.height);
        picture.interlaced = r.interlaced != 0;
        picture.topFieldFirst = r.topFieldFirst != 0;
        picture.aspectRatio = {r.aspectNum, r.aspectDen};
        picture.componentDepth = static_cast<uint32_t>(r.bitDepth);
        picture.verticalSubsampling = static_cast<uint32_t>(r.chromaVertical);
        if (r.mediaType == kMediaMpeg2Video) {
            picture.bitRate = static_cast<uint32_t>(r.bitRate);
            picture.profileAndLevel = static_cast<uint8_t>(r.profileIdc);
            picture.maxGOP = static_cast<uint16_t>(r.gopSize);
            picture.bPictureCount = static_cast<uint16_t>(r.bFrames);
            picture.closedGOP = r.closedGop != 0;
            picture.lowDelay = r.d10 != 0;
        }
        settings.picture = picture;
        d10 = r.d10 != 0;
    }
    uint32_t d10_channels = 0;
    for (auto& input : inputs) {
        if (input->IsVideo())
            continue;
        if (input->record.sampleRate != kSoundRate) {
            Fail("sound must be at 48 kHz");
            return false;
        }
        const uint32_t channels = static_cast<uint32_t>(std::max(input->record.channels, 1));
        if (input->record.bitsPerSample != 16 && input->record.bitsPerSample != 24) {
            Fail("sound must have 16 or 24 bits per sample");
            return false;
        }
        d10_channels += channels;
        if (!d10)
            settings.sounds.push_back(
                {channels, static_cast<uint32_t>(input->record.bitsPerSample), kSoundRate});
    }
    // D10 carries its sound as one track of 4 or 8 channels, every input's channels in turn and the
    // channels left over silent.
    if (d10 && d10_channels > 0) {
        if (d10_channels > 8) {
            Fail("D10 carries at most 8 sound channels");
            return false;
        }
        d10Channels = d10_channels <= 4 ? 4 : 8;
        settings.sounds.push_back({d10Channels, 24, kSoundRate});
    }
    if (haveIdentification) {
        const MxfIdentificationRecord& id = identification;
        auto text = [](const char* field, size_t size) { return std::string(field, strnlen(field, size)); };
        settings.identification.companyName = text(id.company, sizeof id.company);
        settings.identification.productName = text(id.product, sizeof id.product);
        settings.identification.versionString = text(id.version, sizeof id.version);
        int major = 0, minor = 0, patch = 0;
        std::sscanf(settings.identification.versionString.c_str(), "%d.%d.%d", &major, &minor, &patch);
        settings.identification.productVersion = {static_cast<uint16_t>(major), static_cast<uint16_t>(minor),
                                                  static_cast<uint16_t>(patch), 0, 0};
        std::memcpy(settings.identification.productUID.b.data(), id.productUid, 16);
    }
    try {
        writer = std::make_unique<mxfl::OP1aWriter>(*file, settings);
        writer->Prepare();
    } catch (const std::exception& error) {
        Fail(std::string("cannot start the file: ") + error.what());
        return false;
    }
    return true;
}

bool mxfmux_tt::WritePackage(MuxInput* video, int64_t sampleCount) {
    std::vector<std::vector<uint8_t>> sound;
    std::vector<std::vector<uint8_t>> d10_channels;
    for (auto& input : inputs) {
        if (input->IsVideo())
            continue;
        const size_t need = static_cast<size_t>(sampleCount) * input->BlockAlign();
        const size_t take = std::min(need, input->SoundReady());
        std::vector<uint8_t> block(input->sound.begin() + static_cast<ptrdiff_t>(input->soundStart),
                                   input->sound.begin() + static_cast<ptrdiff_t>(input->soundStart + take));
        block.resize(need, 0);  // silence where the sound ended early or is late
        input->soundStart += take;
        input->lateBytes += need - take;
        if (input->soundStart > (1u << 20)) {
            input->sound.erase(input->sound.begin(),
                               input->sound.begin() + static_cast<ptrdiff_t>(input->soundStart));
            input->soundStart = 0;
        }
        (d10 ? d10_channels : sound).push_back(std::move(block));
    }
    if (d10 && !d10_channels.empty()) {
        // Every input's channels in turn, each sample widened to 24 bits; the channels after them silent.
        const size_t channels = d10Channels;
        std::vector<uint8_t> track(static_cast<size_t>(sampleCount) * channels * 3);
        size_t first = 0, block = 0;
        for (auto& input : inputs) {
            if (input->IsVideo())
                continue;
            const size_t own = static_cast<size_t>(std::max(input->record.channels, 1));
            const size_t bytes = input->record.bitsPerSample == 16 ? 2 : 3;
            const std::vector<uint8_t>& from = d10_channels[block++];
            for (size_t s = 0; s < static_cast<size_t>(sampleCount); ++s)
                for (size_t c = 0; c < own; ++c) {
                    const uint8_t* sample = &from[(s * own + c) * bytes];
                    uint8_t* to = &track[(s * channels + first + c) * 3];
                    to[0] = bytes == 2 ? 0 : sample[0];
                    to[1] = sample[bytes - 2];
                    to[2] = sample[bytes - 1];
                }
            first += own;
        }
        sound.push_back(std::move(track));
    }
    mxfl::PictureUnitInfo info;
    VideoUnit unit;
    const int64_t stored = packages;
    if (video) {
        unit = std::move(video->units.front());
        video->units.pop_front();
        const bool key = unit.flags & 0x80;
        if (key)
            lastKey = stored;
        info.flags = unit.flags;
        // The offset is one signed byte: a key frame further back is written as -128, which points at a
        // picture after it, and readers follow that picture's own offset on (mxfl::KeyFrameOf).
        info.keyFrameOffset = static_cast<int8_t>(std::max<int64_t>(lastKey - stored, -128));
        if (key && stored > 0 &&
            (partitionWanted ||
             sincePartition >= std::max(1, GetField<int32_t>(&settings, kMxfMaxPartition)))) {
            writer->StartBodyPartition();
            outputFile->Flush();
            partitionWanted = false;
            sincePartition = 0;
        }
    } else if (stored > 0 && (partitionWanted || sincePartition >= kDefaultMaxPartition)) {
        writer->StartBodyPartition();
        outputFile->Flush();
        partitionWanted = false;
        sincePartition = 0;
    }
    const int64_t position = file->tell();
    if (essenceStart < 0)
        essenceStart = position;
    writer->WriteContentPackage(video ? unit.bytes.data() : nullptr, static_cast<uint32_t>(unit.bytes.size()),
                                info, sound);
    index.push_back({static_cast<uint64_t>(position), static_cast<uint32_t>(file->tell() - position),
                     info.flags, 0, info.keyFrameOffset});
    if (video) {
        // A picture shown at position d but stored at s: entry d carries s - d.
        auto set_offset = [&](int64_t display, int64_t at) {
            const int64_t offset = std::clamp<int64_t>(at - display, -128, 127);
            writer->SetTemporalOffset(display, static_cast<int8_t>(offset));
            index[static_cast<size_t>(display)].temporalOffset = static_cast<int8_t>(offset);
        };
        if (unit.display <= stored && unit.display >= 0 && unit.display >= writer->GetIndexedDuration())
            set_offset(unit.display, stored);
        else if (unit.display > stored)
            storedOfDisplay[unit.display] = stored;
        if (auto found = storedOfDisplay.find(stored); found != storedOfDisplay.end()) {
            set_offset(stored, found->second);
            storedOfDisplay.erase(found);
        }
    }
    ++packages;
    ++sincePartition;
    return true;
}

bool mxfmux_tt::Pump(bool final) {
    if (failed || completed)
        return !failed;
    if (!writer) {
        for (auto& input : inputs)
            if (!input->haveRecord)
                return true;
        if (!Prepare())
            return false;
    }
    MuxInput* video = nullptr;
    for (auto& input : inputs)
        if (input->IsVideo())
            video = input.get();
    try {
        while (true) {
            const int64_t samples = SamplesBefore(packages + 1, rate) - SamplesBefore(packages, rate);
            if (video && video->units.empty())
                break;
            bool sound_ready = true, sound_left = false;
            for (auto& input : inputs) {
                if (input->IsVideo())
                    continue;
                sound_ready =
                    sound_ready && input->SoundReady() >= static_cast<size_t>(samples) * input->BlockAlign();
                sound_left = sound_left || input->SoundHeld() > 0;
            }
            if (!sound_ready && !final) {
                if (!WaitedTooLongForSound(video))
                    break;
                ReportLateSound(samples);
            }
            if (!video && !sound_left)
                break;
            WritePackage(video, samples);
        }
    } catch (const std::exception& error) {
        Fail(std::string("writing failed: ") + error.what());
        return false;
    }
    return true;
}

bool mxfmux_tt::WaitedTooLongForSound(const MuxInput* video) const {
    const int64_t most = MaxWaitingPackages();
    if (video)
        return static_cast<int64_t>(video->units.size()) > most;
    // Sound alone: one input holds more than that while another has not enough for the next package.
    const int64_t samples = SamplesBefore(packages + most + 1, rate) - SamplesBefore(packages, rate);
    for (const auto& input : inputs)
        if (!input->IsVideo() && input->SoundHeld() >= static_cast<size_t>(samples) * input->BlockAlign())
            return true;
    return false;
}

void mxfmux_tt::ReportLateSound(int64_t samples) {
    int number = 0;
    for (auto& input : inputs) {
        if (input->IsVideo())
            continue;
        if (!input->reportedLate &&
            input->SoundReady() < static_cast<size_t>(samples) * input->BlockAlign()) {
            input->reportedLate = true;
            if (callbacks && callbacks->message1)
                callbacks->message1(
                    callbacks->context,
                    "mxfMux: content package %lld: sound stream %d is more than %lld packages "
                    "late; its missing samples are written as silence, and samples that come "
                    "later for packages already written are dropped\n",
                    static_cast<long long>(packages), number, static_cast<long long>(MaxWaitingPackages()));
        }
        ++number;
    }
}

int64_t mxfmux_tt::NextSample(const MuxInput& input) const {
    const int64_t align = input.BlockAlign();
    return SamplesBefore(packages, rate) + static_cast<int64_t>(input.SoundHeld()) / align -
           static_cast<int64_t>(input.lateBytes) / align;
}

int64_t mxfmux_tt::Place(const MuxInput& input) const {
    return SamplesBefore(picturesGiven + input.placePackages, rate) + input.placeSamples;
}

// A picture is given: each sound stream's distance from its place tells whether pictures or sound went
// missing, and which of them came back.
void mxfmux_tt::OnPictureGiven() {
    int number = 0;
    for (auto& input : inputs) {
        if (input->IsVideo())
            continue;
        if (input->placeKnown || input->givenSincePicture == 0 || input->lateBytes > 0) {
            KeepInPlace(*input, number);
        } else {
            // Sound that comes before any of it was written as silence is in time, from the start.
            input->TakeAsBacklog();
            input->fellBehind = false;
            input->returnedAt = -1;
            const int64_t next = NextSample(*input);
            int64_t package = next * rate.numerator / (int64_t{kSoundRate} * rate.denominator);
            while (SamplesBefore(package + 1, rate) <= next)
                ++package;
            while (package > 0 && SamplesBefore(package, rate) > next)
                --package;
            input->placePackages = package - picturesGiven;
            input->placeSamples = next - SamplesBefore(package, rate);
            input->placeKnown = true;
        }
        input->givenSincePicture = 0;
        ++number;
    }
    ++picturesGiven;
}

// Sound comes without time, so its place is told by how it comes against the pictures. Sound that fell
// behind its place and comes again is held until that tells whether it is a backlog or current samples. A
// backlog comes faster than the pictures and goes on right after the sound before it. Sound that comes as
// fast as the pictures for half a second without making up what it missed came back with current samples:
// from its first sample back it goes at its place, what it missed silent. Sound given while pictures were
// missing has no package: when pictures come again, it is let go, all but what was given with the picture.
void mxfmux_tt::KeepInPlace(MuxInput& input, int number) {
    const int64_t next = NextSample(input);
    const int64_t place = Place(input);
    if (next - place > PlaceTolerance() && input.lateBytes == 0) {
        input.TakeAsBacklog();
        input.fellBehind = false;
        input.returnedAt = -1;
        const int64_t let_go = input.LetGoSinceLastPicture(next - place);
        input.reportedAhead = false;
        if (callbacks && callbacks->message1)
            callbacks->message1(callbacks->context,
                                "mxfMux: picture %lld: pictures come again after sound stream %d went on "
                                "without them; the %lld samples given meanwhile are let go\n",
                                static_cast<long long>(picturesGiven), number,
                                static_cast<long long>(let_go));
        return;
    }
    const int64_t behind = place - next;
    if (behind <= PlaceTolerance()) {
        // What came since it fell behind made up what it missed.
        input.TakeAsBacklog();
        input.fellBehind = false;
        input.returnedAt = -1;
        return;
    }
    input.fellBehind = true;
    if (input.undecidedBytes == 0) {
        input.returnedAt = -1;
        return;
    }
    if (input.returnedAt < 0) {
        input.returnedAt = picturesGiven;
        input.behindAtReturn = behind;
        return;
    }
    if (input.behindAtReturn - behind > PlaceTolerance()) {
        // Faster than the pictures: a backlog, perhaps not all of it yet. What comes after is judged anew,
        // from here.
        input.TakeAsBacklog();
        input.returnedAt = picturesGiven;
        input.behindAtReturn = behind;
        return;
    }
    if (behind - input.behindAtReturn > PlaceTolerance()) {
        // Slower than the pictures: it came back as fast as them, and stopped again.
        TakeAsCurrent(input, number, input.behindAtReturn);
        return;
    }
    if (picturesGiven - input.returnedAt >= MaxWaitingPackages() / 2) {
        TakeAsCurrent(input, number, input.behindAtReturn);
        input.fellBehind = false;
    }
}

// The undecided sound came back with current samples, `missed` samples after the sound before it.
void mxfmux_tt::TakeAsCurrent(MuxInput& input, int number, int64_t missed) {
    input.TakeAsCurrent(missed);
    input.returnedAt = -1;
    input.reportedLate = false;
    if (callbacks && callbacks->message1)
        callbacks->message1(callbacks->context,
                            "mxfMux: content package %lld: sound stream %d came back with current samples; "
                            "it goes on at its place, and the %lld samples it missed are silent\n",
                            static_cast<long long>(packages), number, static_cast<long long>(missed));
}

// At the end no more pictures tell how the undecided sound came: sound that made up what it missed, or
// came faster than the pictures, is a backlog; sound that did not came back with current samples.
void mxfmux_tt::SettleUndecidedSound() {
    int number = 0;
    for (auto& input : inputs) {
        if (input->IsVideo())
            continue;
        if (input->undecidedBytes > 0) {
            const int64_t behind = Place(*input) - NextSample(*input);
            const int64_t at_return = input->returnedAt < 0 ? behind : input->behindAtReturn;
            if (behind <= PlaceTolerance() || at_return - behind > PlaceTolerance())
                input->TakeAsBacklog();
            else
                TakeAsCurrent(*input, number, at_return);
        }
        input->fellBehind = false;
        ++number;
    }
}

// Pictures that stopped while the sound goes on hold at most a second of it beyond its place; the
// oldest of the sound given since the last picture goes first. Sound alone keeps all it is given.
void mxfmux_tt::CapSoundAhead(MuxInput& input) {
    const bool pictures =
        std::any_of(inputs.begin(), inputs.end(), [](const auto& other) { return other->IsVideo(); });
    if (!pictures || input.lateBytes > 0)
        return;
    const int64_t over = NextSample(input) - Place(input) - SoundSecond();
    if (over <= 0)
        return;
    input.LetGoSinceLastPicture(over);
    if (!input.reportedAhead && callbacks && callbacks->message1) {
        input.reportedAhead = true;
        int number = 0;
        for (auto& other : inputs) {
            if (other.get() == &input)
                break;
            number += other->IsVideo() ? 0 : 1;
        }
        callbacks->message1(callbacks->context,
                            "mxfMux: picture %lld: no pictures for a second of sound stream %d; its sound "
                            "beyond a second is let go, and when pictures come again the sound given while "
                            "they were missing is let go\n",
                            static_cast<long long>(picturesGiven), number);
    }
}

bool mxfmux_tt::WriteIndexBatch(bufstream* stream) {
    // Packages before the last key frame have every offset resolved.
    const int64_t until = lastKey;
    if (!writer || until <= indexWritten || !outputFile->Flush())
        return true;
    std::vector<uint8_t> bytes;
    if (indexWritten == 0) {
        codecsdk::IndexFileHeader header;
        header.editRateNum = rate.numerator;
        header.editRateDen = rate.denominator;
        header.startTimecode = GetField<int32_t>(&settings, kMxfStartTimecode);
        header.recordingId = writer->GetMaterialNumber();
        header.essenceStart = static_cast<uint64_t>(std::max<int64_t>(essenceStart, 0));
        for (auto& input : inputs)
            header.elements.push_back({0, static_cast<uint32_t>(input->record.mediaType)});
        bytes = codecsdk::SerializeIndexHeader(header);
    }
    const std::vector<codecsdk::IndexFileEntry> entries(index.begin() + indexWritten, index.begin() + until);
    const auto batch =
        codecsdk::SerializeIndexBatch(indexWritten, entries, static_cast<uint64_t>(file->size()));
    bytes.insert(bytes.end(), batch.begin(), batch.end());
    const uint32_t chunk = stream->chunksize ? std::max<uint32_t>(stream->chunksize(stream), 1) : 65536;
    for (size_t done = 0; done < bytes.size();) {
        const uint32_t piece =
            static_cast<uint32_t>(std::min<size_t>(bytes.size() - done, std::min<uint32_t>(chunk, 65536)));
        if (stream->copybytes(stream, bytes.data() + done, piece) != piece) {
            Fail("the index file cannot be written");
            return false;
        }
        done += piece;
    }
    indexWritten = until;
    return true;
}

extern "C" {

void mxfMuxDefaults(mxf_m_settings* settings, int32_t profile) {
    if (!settings)
        return;
    std::memset(settings, 0, sizeof *settings);
    SetField<int32_t>(settings, kMxfVersion, 8);
    SetField<int32_t>(settings, kMxfProfile, profile);
    SetField<int32_t>(settings, kMxfFrameRateCode, NominalRateCode(profile));
    SetField<int32_t>(settings, kMxfIndexMode, 2);
    SetField<uint32_t>(settings, kMxfFlags, kMxfFlagFrameWrapped);
    SetField<int32_t>(settings, kMxfHeaderReserveKiB, 64);
    SetField<int32_t>(settings, kMxfMaxPartition, kDefaultMaxPartition);
}

int32_t mxfMuxChkSettings(const mc_callbacks* callbacks, const mxf_m_settings* settings, int32_t, int32_t) {
    if (!settings)
        return kMuxGeneralError;
    const int32_t profile = GetField<int32_t>(settings, kMxfProfile);
    if (!SupportedProfile(profile)) {
        if (callbacks && callbacks->message1)
            callbacks->message1(callbacks->context, "mxfMux: profile 0x%x is not supported\n", profile);
        return kMuxNotSupported;
    }
    return GetField<int32_t>(settings, kMxfMaxPartition) > 0 ? kMuxOk : kMuxUnknownParameter;
}

mxfmux_tt* mxfMuxNew(const mc_callbacks* callbacks, int32_t, const mxf_m_settings* settings) {
    if (!settings)
        return nullptr;
    auto* mux = new (std::nothrow) mxfmux_tt{};
    if (!mux)
        return nullptr;
    mux->callbacks = callbacks;
    mux->settings = *settings;
    mux->rate = RateOfCode(GetField<int32_t>(settings, kMxfFrameRateCode));
    // The identification is the caller's only for this call: keep a copy.
    const auto* identification = GetField<const MxfIdentificationRecord*>(settings, kMxfIdentification);
    if (identification && identification->size == static_cast<int32_t>(sizeof(MxfIdentificationRecord))) {
        mux->identification = *identification;
        mux->haveIdentification = true;
    }
    SetField<const void*>(&mux->settings, kMxfIdentification, nullptr);
    return mux;
}

int32_t mxfMuxAddInputStream(mxfmux_tt* mux, const uint8_t*, bufstream* input) {
    if (!mux || !input)
        return kMuxGeneralError;
    if (mux->writer)
        return kMuxNotSupported;
    auto entry = std::make_unique<MuxInput>();
    entry->mux = mux;
    entry->face = input;
    input->context = entry.get();
    input->auxinfo = ReadAuxinfo;
    mux->inputs.push_back(std::move(entry));
    return kMuxOk;
}

int32_t mxfMuxAddOutputStream(mxfmux_tt* mux, int32_t, bufstream* output) {
    if (!mux || !output || mux->output)
        return kMuxGeneralError;
    mux->output = output;
    auto file = std::make_unique<BufstreamFile>(output);
    mux->outputFile = file.get();
    mux->file = std::make_unique<mxfl::File>(std::move(file));
    return kMuxOk;
}

int32_t mxfMuxWriteIndex(mxfmux_tt* mux, bufstream* index) {
    if (!mux || !index)
        return kMuxGeneralError;
    mux->partitionWanted = true;
    return mux->WriteIndexBatch(index) ? kMuxOk : kMuxGeneralError;
}

int64_t mxfMuxWaitingPictures(const mxfmux_tt* mux) {
    int64_t waiting = 0;
    if (mux)
        for (const auto& input : mux->inputs)
            if (input->IsVideo())
                waiting += static_cast<int64_t>(input->units.size());
    return waiting;
}

int64_t mxfMuxHeldSoundBytes(const mxfmux_tt* mux) {
    int64_t held = 0;
    if (mux)
        for (const auto& input : mux->inputs)
            held += static_cast<int64_t>(input->SoundHeld());
    return held;
}

int32_t mxfMuxDone(mxfmux_tt* mux, int32_t abort) {
    if (!mux)
        return kMuxGeneralError;
    if (mux->completed)
        return mux->failed ? kMuxGeneralError : kMuxOk;
    if (!abort) {
        mux->SettleUndecidedSound();
        mux->Pump(true);
    }
    if (mux->writer && !mux->failed) {
        try {
            mux->writer->Complete();
            mux->outputFile->Flush();
        } catch (const std::exception& error) {
            mux->Fail(std::string("completing the file failed: ") + error.what());
        }
    } else if (!mux->writer && !mux->failed && mux->output) {
        mux->Fail("no content was written");
    }
    mux->completed = true;
    return mux->failed ? kMuxGeneralError : kMuxOk;
}

void mxfMuxFree(mxfmux_tt* mux) {
    if (!mux)
        return;
    // The inputs' faces outlive the muxer in their FIFOs: leave them nothing that points here.
    for (auto& input : mux->inputs) {
        input->face->auxinfo = nullptr;
        input->face->context = nullptr;
    }
    delete mux;
}

}  // extern "C"
