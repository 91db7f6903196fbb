#pragma once
// The demultiplexer over the codec SDK's MXF demuxer (mc_demux_mxf). The SDK reads the file through our
// external file I/O, whose announced size is the lever on a recording still being written: at most
// 10 MiB at first, raised as the file grows. Opening also decides how the SDK uses the index file
// beside a growing file ("<movie>.idx"): written afresh while the file is indexed, relied on when it
// exists, otherwise not used.

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codecsdk/mcdemux.h"
#include "krFile/IFile.h"
#include "mc/RecordingWriterWatch.h"
#include "mc/kr_demuxer.h"

namespace Reelkit {

class kr_mc_demuxer;

// The external file I/O record handed to the SDK: the SDK's part first, then ours.
struct ExternalIo {
    mxf_dmux_external_io sdk{};
    kr_mc_demuxer* owner = nullptr;
    std::vector<std::shared_ptr<krsdk::IFile>> files;  // opened by the SDK and not closed yet
    int64_t position = 0;
    bool use_cache = true;
    int32_t file_flags = krsdk::kFlagSequential;
};
static_assert(offsetof(ExternalIo, sdk) == 0);

class kr_mc_demuxer : public kr_demuxer {
public:
    explicit kr_mc_demuxer(mc_base* owner);
    ~kr_mc_demuxer() override;

    // ---- opening (kr_mc_demuxer.cpp) ----
    bool OpenFile(kr::SimpleView<char> file_name, const MovieOpenParams& params, kr::IError& err) override;
    void Close() override;
    // Creates and opens an SDK instance; null on failure with the error set (the error is not cleared).
    mxfdmux_tt* CreateDemuxer(const std::filesystem::path& path, mxf_dmux_settings& settings, bool whole_file,
                              kr::IError& err);
    static const char* IndexModeName(uint8_t mode);
    static std::string FileFlagsToString(bool external_io, int32_t flags);

    static int32_t IoOpen(void* context, const char* name, void** handle);
    static int32_t IoOpenWide(void* context, const wchar_t* name, void** handle);
    static int32_t IoSeek(void* context, void* handle, int64_t offset);
    static int32_t IoRead(void* context, void* handle, uint8_t* buffer, int32_t count);
    static void IoClose(void* context, void** handle);

    // ---- parsing, positions, key frames (kr_mc_demuxer.cpp) ----
    int32_t CreateParser(kr::IError& err) override;
    void DeleteParser(int32_t parser) override;
    bool AddStream(int32_t parser, const StreamAttachRecord& record, kr::IError& err) override;
    void RemoveStream(int32_t parser, const StreamAttachRecord& record) override;
    int32_t UpdateStreamRange(int32_t parser, int32_t reserved) override;
    int32_t Push(int32_t parser, kr::IError& err) override;
    bool Seek(int32_t parser, int64_t position, kr::IError& err) override;
    int64_t SetPositions(int32_t parser, int64_t audio_time, int64_t video_time, int32_t kind,
                         kr::IError& err) override;
    KeyFramePosition GetKeyFramePosition(int32_t parser, int32_t stream, int64_t time, int32_t direction,
                                         kr::IError& err) override;
    bool SetGlobalPosition(int64_t position, kr::IError& err) override;
    void UpdateFileInfo(kr::IError& err) override;
    bool ReopenDemuxer(kr::IError& err) override;
    // Frames: {first, second}.
    std::pair<int64_t, int64_t> GetKeyFramePositionInternal(int32_t parser, int64_t time, int32_t direction,
                                                            kr::IError& err);
    // Offsets (0 or negative) from `frame` to the frame decoding must start from.
    std::pair<int64_t, int64_t> GetPrechargeInternal(int32_t parser, int64_t frame, kr::IError& err);

    // ---- streams and code names (kr_mc_demuxer_streams.cpp) ----
    int32_t GetFieldOrder(int32_t stream) override;
    bool FieldDominanceGiven(int32_t stream) override;
    const char* GetStreamCodingName(int32_t stream) override;
    NativeVideoFormat GetVideoStreamFormatNative(int32_t stream, int32_t pixel_format,
                                                 kr::IError& err) override;
    AudioInfo GetAudioStreamInfoNative(int32_t stream, kr::IError& err) override;
    AudioFormat GetAudioStreamFormatNative(int32_t stream, kr::IError& err) override;
    bool IsVideoStream(int32_t stream) override;
    bool IsAudioStream(int32_t stream) override;
    bool IsDataStream(int32_t stream) override;
    uint32_t GetStreamFourCC(int32_t stream) override;
    bool IsGrowing() override;
    bool detect_streams(int32_t channels_per_group, kr::IError& err) override;

    static const char* PictureCodingName(int32_t coding);
    static uint32_t PictureCodingFourCC(int32_t coding, int32_t stream_type);
    static Rational FrameRateOfCode(uint8_t code);

    // What tests and the reader look at.
    const ExternalIo& GetIo() const { return io; }
    const mxf_dmux_settings& GetOpenSettings() const { return open_settings; }
    mxfdmux_tt* GetSdkDemuxer() const { return sdk_demuxer; }

    static constexpr int64_t kGrowingPreviewBytes = 10 * 1024 * 1024;
    static constexpr int kGrowRetries = 100;
    static constexpr int kGrowRetryMs = 100;
    static constexpr int kGrowRetryIndexingMs = 150;
    // How long a growing file may bring nothing new before its writer counts as stopped: its waits at the end
    // of the data during play, and at open the longest look at a recording's writer when looks keep failing.
    static constexpr std::chrono::milliseconds kWriterQuietLimit{kGrowRetries * kGrowRetryMs};
    // Passes of the key-frame search before it gives up on an index that never reaches a key frame.
    static constexpr int kMaxPrechargePasses = 1000;

protected:
    // The blocking wait of Push on a growing file; tests replace it.
    virtual void Wait(int milliseconds);
    // The SDK's stream format of a stream detected at open, null outside them.
    const mxf_dmux_stream_format* StreamFormat(int32_t stream) const;
    int64_t TimeOfFrames(int64_t frames);
    int64_t FramesOfTime(int64_t time);
    bool ReadStartTimecode(Timecode& timecode);
    // The writer of the growing file has stopped without a footer: the SDK takes the file as it stands, so
    // its last content package plays, and the file counts as finished at its length.
    void FinishStoppedRecording(const std::string& reason);
    // The size of the file on disk now; -1 when it cannot be read.
    int64_t FileSizeNow() const;
    // One set-positions call; false when the SDK refuses. Tests script the SDK's answers here.
    virtual bool SetSdkPositions(int32_t parser, int64_t request, int32_t kind, bool precharge,
                                 mxf_dmux_position& out);

    ExternalIo io;
    mxfdmux_tt* sdk_demuxer = nullptr;
    mxf_dmux_settings open_settings{};
    std::array<uint8_t, 69> parser_settings{};
    std::array<mxf_dmux_stream_format, kMaxDemuxerStreams> sdk_streams{};
    // Whether the writer of a file opened growing is still at work on it.
    std::optional<RecordingWriterWatch> writer_watch;
    bool recording_finished = false;
};

}  // namespace Reelkit
