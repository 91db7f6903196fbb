#pragma once
// The MXF demultiplexer behind the movie reader: one per opened file. The base keeps what every
// implementation shares (file information, the video decoder, the native audio tracks, the reader's audio
// streams, the per-parser end-of-stream marks, indexing) and the factory that picks the implementation.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Logging.h"
#include "PixelFormats.h"
#include "codecsdk/bufstream.h"
#include "mc/RecordingWriterWatch.h"
#include "mc/kr_demuxer_track_host.h"
#include "reelkit/Error.h"
#include "reelkit/Records.h"
#include "reelkit/SimpleView.h"
#include "streams/McBase.h"

namespace Reelkit {

class decoder_video;
class decoder_audio;
class mcAudioStreamMuxerBase;
class fake_stream;

// The codec SDK MXF demuxer's file-information record; both demuxers keep it in this layout.
#pragma pack(push, 1)
struct DemuxerFileInfo {
    int32_t stream_count;
    uint8_t reserved4[4];
    int64_t duration;  // edit units
    int32_t file_type;
    int64_t file_size;
    uint8_t reserved28[16];
    uint8_t growing;
    uint8_t end_flag;  // the file counts as growing only while this is 0
    uint8_t reserved46[3];
    uint8_t operational_pattern;
    uint8_t reserved50[71];
};
#pragma pack(pop)
static_assert(sizeof(DemuxerFileInfo) == 121);
static_assert(offsetof(DemuxerFileInfo, duration) == 8 && offsetof(DemuxerFileInfo, file_type) == 16 &&
              offsetof(DemuxerFileInfo, file_size) == 20 && offsetof(DemuxerFileInfo, growing) == 44 &&
              offsetof(DemuxerFileInfo, end_flag) == 45 &&
              offsetof(DemuxerFileInfo, operational_pattern) == 49);

inline constexpr int32_t kGenericMxfFileType = 10;

// A video stream's format as stored, followed by its picture descriptor's sizes.
struct NativeVideoFormat {
    VideoFormat format;
    int32_t storedWidth = 0;
    int32_t storedHeight = 0;
    int32_t displayWidth = 0;
    int32_t displayHeight = 0;
    int32_t displayX = 0;
    int32_t displayY = 0;
};
static_assert(sizeof(NativeVideoFormat) == 76);

// The demuxer's part of an `AudioInfo` (its bytes from 24 on), as the demuxers fill it.
struct AudioInfoDetails {
    int64_t duration = 0;  // 100 ns
    int64_t frames = 0;    // at the file's frame rate
    int64_t samples = 0;
    int32_t bits_per_sample = 0;
    int32_t reserved = 0;
    double gain = 1.0;
};
static_assert(sizeof(AudioInfoDetails) <= sizeof(AudioInfo::demuxerInfo));

inline AudioInfoDetails LoadAudioInfoDetails(const AudioInfo& info) {
    AudioInfoDetails details;
    std::memcpy(&details, info.demuxerInfo, sizeof details);
    return details;
}
inline void StoreAudioInfoDetails(AudioInfo& info, const AudioInfoDetails& details) {
    std::memcpy(info.demuxerInfo, &details, sizeof details);
}

// The answer of FindRefTimeAndKeyFrame (100-ns times from the file's start).
struct RefTimeAndKeyFrame {
    bool needs_global_position = false;
    int64_t key_time = 0;
    int64_t ref_time = 0;
};

// The answer of GetKeyFramePosition: where decoding must start and the frame to stand on (100 ns).
struct KeyFramePosition {
    int64_t referenceTime = 0;
    int64_t keyTime = 0;
};

inline constexpr uint32_t kFourccUyvy = 0x59565955;  // "UYVY"

class kr_demuxer {
public:
    explicit kr_demuxer(mc_base* owner);
    kr_demuxer(const kr_demuxer&) = delete;
    kr_demuxer& operator=(const kr_demuxer&) = delete;

    // Picks the implementation for the open parameters' demuxer kind (0 codec SDK, 1 bmx-style reader) and
    // opens the file; empty with the error set on failure. The name must end in ".mxf" (any case).
    static std::shared_ptr<kr_demuxer> create(kr::SimpleView<char> file_name, const MovieOpenParams& params,
                                              mc_base* owner, kr::IError& err);
    // The extension test of `create`: the last ".xxx" of the file-name part, which ends at a ':'.
    static bool HasMxfExtension(const std::string& file_name);

    // ---- virtual operations, in slot order ----
    virtual ~kr_demuxer();
    virtual int32_t GetFieldOrder(int32_t stream) = 0;
    virtual int32_t GetVideoFieldOrder();
    virtual const char* GetStreamCodingName(int32_t stream) = 0;
    virtual int32_t GetStreamCount();
    virtual bool OpenFile(kr::SimpleView<char> file_name, const MovieOpenParams& params, kr::IError& err) = 0;
    virtual bool CreateVideoStream(uint32_t output_fourcc, bool refuse, kr::IError& err);
    virtual bool IsVideoCodecSupported();
    // The request values are handed on unchanged to the stream's PrepareStream.
    virtual bool CreateAudioStream(const AudioFormat& output, int64_t* duration, int64_t* mark_in,
                                   int64_t* mark_out, int64_t* reserved_a, int64_t* reserved_b, bool option,
                                   size_t index, kr::IError& err);
    virtual RefTimeAndKeyFrame FindRefTimeAndKeyFrame(int64_t position, int32_t direction, kr::IError& err);
    virtual bool SetPosVideo(int64_t position, int64_t ref_time, kr::IError& err);
    virtual bool SetPosAudio(int32_t index, int64_t sample_position, int64_t ref_time, kr::IError& err);
    virtual VideoFrame GetVideoFrame(kr::IError& err);
    virtual int32_t IncrementVideoFrame(int64_t next_position, kr::IError& err);
    virtual double GetFrameRateValue();
    virtual Rational GetFrameRate();
    virtual NativeVideoFormat GetVideoStreamFormatNative(int32_t stream, int32_t pixel_format,
                                                         kr::IError& err) = 0;
    virtual AudioInfo GetAudioStreamInfoNative(int32_t stream, kr::IError& err) = 0;
    virtual AudioFormat GetAudioStreamFormatNative(int32_t stream, kr::IError& err) = 0;
    virtual bool IsVideoStream(int32_t stream) = 0;
    virtual bool IsAudioStream(int32_t stream) = 0;
    virtual bool IsDataStream(int32_t stream) = 0;
    virtual VideoFormat GetVideoStreamFormat(int32_t index, kr::IError& err);
    virtual AudioFormat GetAudioStreamFormat(int32_t index, kr::IError& err);
    virtual AudioInfo GetAudioStreamInfo(int32_t index, kr::IError& err);
    virtual size_t GetAudioStreamCount();
    virtual void UpdateFileInfo(kr::IError& err) = 0;
    virtual uint32_t GetStreamFourCC(int32_t stream) = 0;
    virtual uint32_t GetVideoFourCC();
    virtual int32_t CreateParser(kr::IError& err) = 0;
    virtual void DeleteParser(int32_t parser) = 0;
    virtual bool AddStream(int32_t parser, const StreamAttachRecord& record, kr::IError& err) = 0;
    virtual void RemoveStream(int32_t parser, const StreamAttachRecord& record) = 0;
    virtual void UpdateStreamRanges();
    virtual int32_t UpdateStreamRange(int32_t parser, int32_t reserved) = 0;
    virtual int32_t Push(int32_t parser, kr::IError& err) = 0;
    virtual bool Seek(int32_t parser, int64_t position, kr::IError& err) = 0;
    // The time from which the parser delivers, 100-ns units.
    virtual int64_t SetPositions(int32_t parser, int64_t position, int64_t ref_time, int32_t flag,
                                 kr::IError& err) = 0;
    virtual KeyFramePosition GetKeyFramePosition(int32_t parser, int32_t stream, int64_t time,
                                                 int32_t direction, kr::IError& err) = 0;
    virtual bool SetGlobalPosition(int64_t position, kr::IError& err) = 0;
    virtual bool IsGrowing();
    virtual bool IsGrowingAtOpen();
    virtual bool PrepareIndexing(kr::IError& err);
    virtual void StopIndexing(kr::IError& err);
    virtual IndexProgress ReadIndexing(kr::IError& err);
    virtual void Close() = 0;
    virtual bool detect_streams(int32_t channels_per_group, kr::IError& err) = 0;
    virtual bool ReopenDemuxer(kr::IError& err) = 0;
    // Whether the stream's descriptor says which field comes first; where it does not, the
    // video decoder may know better from the pictures themselves.
    virtual bool FieldDominanceGiven(int32_t) { return true; }

    // ---- non-virtual operations ----
    AudioFrame AudioGetNext(int32_t index, int64_t sample_count, kr::IError& err);
    uint8_t AudioSkip(int32_t index, int64_t sample_count, kr::IError& err);
    void ReleaseVideoStream();
    void ReleaseAudioStream(int32_t index);
    void ReleaseAllAudioStreams();
    bool IsVideoStreamPrepared();
    bool IsAudioStreamPrepared(int32_t index);
    void BuildAudioStreams(int32_t channels_per_group, kr::IError& err);
    void SetEndOfStream(int32_t parser, bool ended);
    Timecode GetDefaultTimecode();

    // The kept values the reader reads.
    const std::string& GetFileName() const { return file_name; }
    int64_t GetDuration() const { return duration; }
    int64_t GetMaxPosition() const { return max_position; }
    const Timecode& GetStartTimecode() const { return start_timecode; }
    const DemuxerFileInfo& GetFileInfo() const { return file_info; }
    bool NeedsGlobalPosition() const { return needs_global_position; }
    int32_t KeyframeSearchPositions() const { return keyframe_search_positions; }
    uint32_t GetOutputFourCC() const { return output_fourcc; }
    mc_base* GetOwner() const { return owner; }
    const mc_logger& GetLogger() const { return logger; }
    bool IsEndOfStream(int32_t parser) const;
    bool HasEndOfStreamMarks() const { return !eos_map.empty(); }
    size_t GetAudioTrackCount() const { return audio_tracks.size(); }
    const std::shared_ptr<decoder_video>& GetVideoDecoder() const { return video_decoder; }
    bool IsIndexing() const { return indexing; }

    // Decoder settings the video decoders read; the constructor's values are the ones in force.
    int32_t dec_flag_10 = 1;
    int32_t reduce_mode = 0;
    int32_t dec_option_bits = 0;
    int32_t dec_create_flag = 1;
    int32_t dec_option_800000 = 0;
    int32_t dec_option_200000 = 0;
    uint32_t dec_value_101b5 = 0;
    uint32_t dec_value_101b7 = 2;
    uint32_t dec_value_1008d = 0;
    uint32_t log_mask = 0x14440;
    int32_t dec_request_10096 = 0;
    uint32_t dec_feed_chunk = 0;

    // The state the decoders, the sinks and the implementations share.
    mc_base* owner;
    DemuxerFileInfo file_info{};
    int64_t duration = 0;
    Timecode start_timecode{};
    int64_t max_position = 0;
    std::map<int32_t, bool> eos_map;
    std::string file_name;  // UTF-8; the wide name of the original is a UTF-8 path here
    int32_t stream_count = 0;
    bool needs_global_position = false;
    int32_t keyframe_search_positions = 0;
    bool growing_at_open = false;
    uint32_t output_fourcc = kFourccUyvy;
    mc_logger logger;
    std::shared_ptr<decoder_video> video_decoder;
    int32_t video_track = -1;  // the stream the video decoder reads
    std::vector<std::shared_ptr<decoder_audio>> audio_tracks;
    std::vector<std::shared_ptr<mcAudioStreamMuxerBase>> audio_streams;
    int32_t long_read_ms = 500;
    bool indexing = false;
    std::vector<std::shared_ptr<fake_stream>> index_sinks;  // the demuxer is their only owner
    int32_t index_parser = 0;
    int64_t index_total = 0;
    // The face the audio track decoders are given.
    kr_demuxer_track_host track_host{*this};

protected:
    bool IsValidVideoPosition(int64_t position);
    // How the watch on a recording's writer sees time and the storage, telling into this demuxer's log;
    // tests step the clock and play storage that answers late.
    virtual RecordingWriterWatch::Senses WriterWatchSenses();
    bool IsAudioIndexInRange(int32_t index) const;
};

inline constexpr int32_t kMaxDemuxerStreams = 32;

}  // namespace Reelkit
