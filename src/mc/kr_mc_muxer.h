#pragma once
// The MXF muxer of the MC writer: connects the encoders' muxer inputs and the output file to the codec
// SDK's multiplexer, keeps the index file beside the recording, and finishes the file.
#include <memory>
#include <string>
#include <vector>

#include "codecsdk/mcmux.h"
#include "mc/encoder_video.h"
#include "reelkit/Error.h"

struct AVDictionary;

namespace Reelkit {

inline constexpr int32_t kMxfSoundRate = 48000;

class kr_mc_muxer {
public:
    // The muxer for the container that the file name's extension (or else `format`) names; only MXF.
    static std::shared_ptr<kr_mc_muxer> create(const std::string& fileName, const std::string& format,
                                               const std::shared_ptr<AVDictionary>& options,
                                               const std::shared_ptr<AVDictionary>& metadata,
                                               mc_callbacks* callbacks, kr::IError& err);
    virtual ~kr_mc_muxer() = default;

    virtual bool init(const std::wstring& fileName, int64_t startTime, bufstream* output,
                      kr::IError& err) = 0;
    bool add_stream(const std::shared_ptr<stream_base>& stream, kr::IError& err);
    // Ends every stream, the SDK multiplexer and the output; false when the file could not be completed.
    virtual bool finish(int32_t abort);
    virtual void write_index() = 0;
    virtual void remove_stale_index() = 0;
    virtual int32_t mux_done(int32_t abort) = 0;

    bool write_index_enabled() const { return m_writeIndex; }
    // The edit rate of the file: the video stream's, or the profile's for a file of sound alone.
    virtual Rational rate() const = 0;

protected:
    kr_mc_muxer(mc_callbacks* callbacks, bool writeIndex)
        : m_callbacks(callbacks), m_writeIndex(writeIndex) {}
    std::string index_path() const;

    mc_callbacks* m_callbacks;
    std::vector<std::shared_ptr<stream_base>> m_streams;
    std::shared_ptr<encoder_video> m_videoStream;
    std::wstring m_outputFileName;
    bool m_writeIndex = true;
    bufstream* m_output = nullptr;
};

class kr_mux_mxf final : public kr_mc_muxer {
public:
    kr_mux_mxf(mc_callbacks* callbacks, bool writeIndex, const mxf_m_settings& settings);
    ~kr_mux_mxf() override;

    bool init(const std::wstring& fileName, int64_t startTime, bufstream* output, kr::IError& err) override;
    bool CreateMuxer(int64_t startTime, kr::IError& err);
    void write_index() override;
    void remove_stale_index() override;
    int32_t mux_done(int32_t abort) override;

    Rational rate() const override;

private:
    mxfmux_tt* m_handle = nullptr;
    mxf_m_settings m_settings;
};

}  // namespace Reelkit
