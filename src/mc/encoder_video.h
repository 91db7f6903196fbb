/*
 * Turns raw pictures into AVC or MPEG-2 streams through one shared interface. A settings builder
 * reads the option dictionary and fills a zeroed byte area that is viewed as the SDK's settings
 * record; the matching encoder is constructed from that record and holds a raw SDK instance.
 * Callers work through the base pointer that the factory returns: init, then put_frame for the
 * pictures, then flush and done. The picture format is kept in the base, which both encoders
 * share.
 */
#pragma once
// The video encoders of the MC writer: the common base with its factory and frame-rate code, AVC over
// the SDK's mc_enc_avc and MPEG-2 over mc_enc_mp2v, each with its settings builder and preset table.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "codecsdk/mcenc.h"
#include "streams/StreamBase.h"

struct AVDictionary;

namespace Reelkit {

// The picture as the output streams hand it to the video encoders (152 bytes).
struct EncoderFramePlane {
    uint8_t* data = nullptr;
    int32_t stride = 0;
    int32_t width = 0;
    int32_t lines = 0;
    int32_t reserved = 0;
};
struct EncoderFrameRecord {
    EncoderFramePlane planes[4];
    int32_t fourcc = 0;
    uint8_t reserved100[20] = {};
    std::vector<std::array<uint8_t, 16>> extras;
    int32_t frameNumber = 0;
    int32_t planeCount = 0;
};
// The layout is fixed by size: a plane takes 8 + 4 * 4 = 24 bytes, so four planes end at 96.
// Adding the fourcc and 20 reserved bytes gives 120, and a 24-byte vector gives 144. A field added
// in between breaks these checks.
static_assert(offsetof(EncoderFrameRecord, fourcc) == 96);
static_assert(offsetof(EncoderFrameRecord, extras) == 120);
static_assert(offsetof(EncoderFrameRecord, frameNumber) == 144);
static_assert(sizeof(EncoderFrameRecord) == 152);

// Extra options handed to the SDK's init; nothing adds entries, so the SDK gets none.
class ext_options {
protected:
    std::vector<std::array<uint8_t, 16>> m_extOptions;
    // An empty vector may still return a non-null data pointer, so emptiness is tested and turned
    // into null explicitly. The pointer is borrowed and goes stale when the vector grows.
    void* ext_options_list() { return m_extOptions.empty() ? nullptr : m_extOptions.data(); }
};

class encoder_video : public stream_base, public ext_options {
public:
    static constexpr size_t kDescriptionSize = 104;

    static std::shared_ptr<encoder_video> create(const VideoFormat& format, kr::SimpleView<char> codec,
                                                 AVDictionary* codecOptions, AVDictionary* streamOptions,
                                                 mc_callbacks* callbacks, kr::IError& err);

    void set_time_base(Rational timeBase) override;
    virtual void put_frame(const EncoderFrameRecord& frame, kr::IError& err) = 0;
    virtual int32_t frame_rate_code() const;

    const VideoFormat& format() const { return m_videoFormat; }
    Rational frame_rate() const { return {m_videoFormat.rateNum, m_videoFormat.rateDen}; }

protected:
    encoder_video(const VideoFormat& format, mc_callbacks* callbacks);
    void describe(int32_t mediaType, int32_t first, int32_t second, int32_t width, int32_t height);
    // Ends the muxer input after the SDK encoder.
    void end_input(int32_t abort);

    VideoFormat m_videoFormat;
    std::array<uint8_t, kDescriptionSize> m_description{};
};

// The options every video encoder reads.
struct VideoEncoderOptions {
    std::string configFile;
    // Negative until a value is stored, which no real bit rate can be.
    int32_t bitRate = -1;  // kbit/s
    int32_t gopSize = -1;
    int32_t performance = 9;
    int32_t preset = 0;
};
// The codec's name table comes in as presetOf, so one reader serves both codecs: AvcPresetCode and
// Mp2vPresetCode both fit the signature.
VideoEncoderOptions ReadVideoEncoderOptions(AVDictionary* options, int32_t defaultPreset,
                                            int32_t (*presetOf)(const std::string& name));

int32_t AvcPresetCode(const std::string& name);   // 0 (BASELINE) for an unknown name
int32_t Mp2vPresetCode(const std::string& name);  // 39 (XDCAM_HD_422_1920) for an unknown name

class encoder_avc_config {
public:
    encoder_avc_config(const VideoFormat& format, AVDictionary* options, mc_callbacks* callbacks,
                       int32_t defaultPreset, kr::IError& err);
    // The reference points into m_area, so it must not outlive this builder.
    const h264_v_settings& settings() const {
        return *reinterpret_cast<const h264_v_settings*>(m_area.data());
    }

private:
    bool load_config(kr::IError& err);
    h264_v_settings* record() { return reinterpret_cast<h264_v_settings*>(m_area.data()); }

    VideoEncoderOptions m_options;
    mc_callbacks* m_callbacks;
    // The vector starts zeroed, so a settings field that nobody writes reads as 0. The const and
    // the writable view both look at these same bytes, which must not be resized while a view is
    // in use.
    std::vector<uint8_t> m_area = std::vector<uint8_t>(kAvcConfigAreaSize);
};

class encoder_avc final : public encoder_video {
public:
    encoder_avc(const VideoFormat& format, const h264_v_settings& settings, mc_callbacks* callbacks,
                kr::IError& err);
    ~encoder_avc() override;
    void init(int32_t frameRateCode, kr::IError& err) override;
    void put_frame(const EncoderFrameRecord& frame, kr::IError& err) override;
    void flush() override;
    void done(int32_t abort) override;

private:
    h264venc_tt* m_instance = nullptr;
    // Owned by the encoder, so its lifetime does not depend on the builder's byte area.
    std::unique_ptr<h264_v_settings> m_settings;
};

class encoder_mp2v_config {
public:
    encoder_mp2v_config(const VideoFormat& format, AVDictionary* options, mc_callbacks* callbacks,
                        int32_t defaultPreset, kr::IError& err);
    const mpeg_v_settings& settings() const {
        return *reinterpret_cast<const mpeg_v_settings*>(m_area.data());
    }

private:
    bool load_config(kr::IError& err);
    mpeg_v_settings* record() { return reinterpret_cast<mpeg_v_settings*>(m_area.data()); }

    VideoEncoderOptions m_options;
    std::vector<uint8_t> m_area = std::vector<uint8_t>(kMp2vConfigAreaSize);
};

class encoder_mp2v final : public encoder_video {
public:
    encoder_mp2v(const VideoFormat& format, const mpeg_v_settings& settings, mc_callbacks* callbacks,
                 kr::IError& err);
    ~encoder_mp2v() override;
    void init(int32_t frameRateCode, kr::IError& err) override;
    void put_frame(const EncoderFrameRecord& frame, kr::IError& err) override;
    void flush() override;
    void done(int32_t abort) override;

private:
    mpegvenc_tt* m_instance = nullptr;
    std::unique_ptr<mpeg_v_settings> m_settings;
    // Kept as a member, so the storage can be reused from one picture to the next.
    std::vector<uint8_t> m_repack;
};

}  // namespace Reelkit
