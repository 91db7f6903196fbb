#pragma once
// The demultiplexer over our MXF reading classes (platform/mxf): it opens the file with an MXFFileReader,
// fills the file information, makes the video decoder and the audio track decoders, reads one edit unit
// per Push into the attached sinks and answers the per-stream and key-frame questions.

#include <chrono>
#include <cstdarg>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "mc/GrowingMXFFile.h"
#include "mc/RecordingWriterWatch.h"
#include "mc/kr_demuxer.h"
#include "mxfl/FileFactory.h"
#include "mxfl/Reader.h"

namespace Reelkit {

class kr_bmx_demuxer : public kr_demuxer {
public:
    explicit kr_bmx_demuxer(mc_base* owner);
    ~kr_bmx_demuxer() override;

    int32_t GetFieldOrder(int32_t stream) override;
    bool FieldDominanceGiven(int32_t stream) override;
    const char* GetStreamCodingName(int32_t stream) override;
    bool OpenFile(kr::SimpleView<char> file_name, const MovieOpenParams& params, kr::IError& err) override;
    NativeVideoFormat GetVideoStreamFormatNative(int32_t stream, int32_t pixel_format,
                                                 kr::IError& err) override;
    AudioInfo GetAudioStreamInfoNative(int32_t stream, kr::IError& err) override;
    AudioFormat GetAudioStreamFormatNative(int32_t stream, kr::IError& err) override;
    bool IsVideoStream(int32_t stream) override;
    bool IsAudioStream(int32_t stream) override;
    bool IsDataStream(int32_t stream) override;
    void UpdateFileInfo(kr::IError& err) override;
    uint32_t GetStreamFourCC(int32_t stream) override;
    int32_t CreateParser(kr::IError& err) override;
    void DeleteParser(int32_t parser) override;
    bool AddStream(int32_t parser, const StreamAttachRecord& record, kr::IError& err) override;
    void RemoveStream(int32_t parser, const StreamAttachRecord& record) override;
    int32_t UpdateStreamRange(int32_t parser, int32_t reserved) override;
    int32_t Push(int32_t parser, kr::IError& err) override;
    bool Seek(int32_t parser, int64_t position, kr::IError& err) override;
    int64_t SetPositions(int32_t parser, int64_t position, int64_t ref_time, int32_t flag,
                         kr::IError& err) override;
    KeyFramePosition GetKeyFramePosition(int32_t parser, int32_t stream, int64_t time, int32_t direction,
                                         kr::IError& err) override;
    bool SetGlobalPosition(int64_t position, kr::IError& err) override;
    void Close() override;
    bool detect_streams(int32_t channels_per_group, kr::IError& err) override;
    bool ReopenDemuxer(kr::IError& err) override;

    // The open loop: up to kOpenAttempts readers, kOpenRetryMs apart while the file is incomplete and
    // growing. Empty with the error set on failure; sets the file name on success.
    std::unique_ptr<mxfl::MXFFileReader> CreateDemuxer(const std::string& path, kr::IError& err);
    // False without a reader. The file size is the open file's, so a file renamed or removed while it is
    // read still answers.
    bool ReadFileInfo(mxfl::MXFFileReader* file_reader, DemuxerFileInfo& info);
    Timecode ReadStartTimecode();
    mxfl::MXFFileReader* GetReader() const { return reader.get(); }

    // Frames of a FourCC's picture track and the file's picture and sound layouts.
    static uint32_t EssenceFourCC(const mxfl::MXFPictureTrackInfo* info);
    static int32_t PictureFieldOrder(mxfl::MXFTrackReader* track, const mxfl::MXFPictureTrackInfo* info);
    static int32_t FieldOrderForFourCC(uint32_t fourcc, mxfl::MXFTrackReader* track,
                                       const mxfl::MXFPictureTrackInfo* info);
    static AudioFormat SoundTrackFormat(const mxfl::MXFSoundTrackInfo* info);
    static uint8_t OperationalPatternCode(const mxfl::UL& label);

    // Log routing of the MXF layer into the library's console log.
    static void SetBmxLogLevel(int32_t level);
    static void ConnectBmxLogging();
    static void BmxLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static void BmxVLog(int level, const char* format, va_list args);
    static void BmxVLog2(int level, const char* source, const char* format, va_list args);
    static void WriteBmxLogLine(int level, const char* source, const char* format, va_list args);
    static const char* BmxLogLevelName(int level);

    static constexpr int kOpenAttempts = 40;
    static constexpr int kOpenRetryMs = 200;
    static constexpr int kGrowRetries = 100;
    static constexpr int kGrowRetryMs = 150;
    // How long a growing file may bring nothing new before its writer counts as stopped: its waits at the end
    // of the data during play, and at open the longest look at a recording's writer when looks keep failing.
    static constexpr std::chrono::milliseconds kWriterQuietLimit{kGrowRetries * kGrowRetryMs};

protected:
    // Makes an empty reader: one that follows a file while it is still being written.
    virtual std::unique_ptr<mxfl::MXFFileReader> MakeReader();
    // The blocking waits of the open loop and of Push; tests replace them.
    virtual void Wait(int milliseconds);

    // The track reader of a stream, null outside the reader's tracks.
    mxfl::MXFTrackReader* TrackReader(int32_t stream) const;
    // The essence type of a stream inside the counted streams, -1 outside them.
    bool IsStreamInUse(int32_t stream);
    void PushPictureFrame(const mxfl::MXFTrackInfo* info, const mxfl::Frame& frame,
                          const StreamAttachRecord& record);
    void PushSoundFrame(const mxfl::MXFTrackInfo* info, const mxfl::Frame& frame,
                        const StreamAttachRecord& record);
    KeyFramePosition GetKeyFramePositionInternal(int32_t stream, int64_t time, int32_t direction,
                                                 kr::IError& err);
    int64_t FindDependentPosition(mxfl::MXFTrackReader* track, int64_t key_frame, int64_t end);
    // Positions are counted as the frames are shown; the file stores them in coding order. The stored
    // position of a shown frame, and the shown position of the key frame decoding must start from.
    int64_t StoredPosition(int64_t display);
    int64_t KeyFrameDisplayPosition(int64_t display);
    // 0 or the negative number of shown frames before `position` from which decoding must start.
    int64_t Precharge(mxfl::MXFTrackReader* track, int64_t position);
    static constexpr int kMaxReorder = 32;
    static constexpr int kMaxKeyFrameWalk = 4;
    // Edit units of the file at its frame rate to 100 ns, 0 for an unusable rate.
    int64_t EditUnitsToTime(int64_t edit_units);
    // A recording without footer whose writer has stopped is finished where it can be read to; said once.
    void FinishStoppedRecording(const std::string& reason);
    // The edit units that can be read of the file: what its index covers and whole units after that.
    int64_t ReadableEditUnits();

    std::unique_ptr<mxfl::MXFFileReader> reader;
    // Files are opened as growing files: a recording still being written is followed as it grows.
    GrowingMXFFileFactory file_factory;
    std::map<int32_t, StreamAttachRecord> track_sinks;
    std::optional<RecordingWriterWatch> writer_watch;
    // The duration in edit units of a recording whose writer stopped without a footer; -1 otherwise.
    int64_t stopped_duration = -1;
};

}  // namespace Reelkit
