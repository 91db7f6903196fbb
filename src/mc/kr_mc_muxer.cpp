#include "mc/kr_mc_muxer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>

#include "AvLib.h"
#include "ErrorReport.h"
#include "Logging.h"
#include "codecsdk/FrameRateCodes.h"
#include "kr/Rescale.h"
#include "kr/TextConversion.h"
#include "mc/encoder_audio.h"
#include "mc/mc_error_categories.h"
#include "mc/mxf_config.h"
#include "streams/Bufstreams.h"

namespace Reelkit {
namespace {

constexpr int32_t kDefaultProfile = 0x2805;  // AVC_INTRA_CLASS_100_RP2027

std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The identification every recording carries.
MxfIdentificationRecord Identification() {
    MxfIdentificationRecord record{};
    record.size = sizeof record;
    std::strncpy(record.company, "Tarnwell-VRD", sizeof record.company);
    std::strncpy(record.product, "Reelkit", sizeof record.product);
    std::strncpy(record.version, "1.12.0", sizeof record.version);
    static constexpr uint32_t kProductUid[4] = {0x6b72a3f1, 0x4c0e11ef, 0x9a5d0242, 0xac120002};
    std::memcpy(record.productUid, kProductUid, sizeof kProductUid);
    return record;
}

}  // namespace

std::shared_ptr<kr_mc_muxer> kr_mc_muxer::create(const std::string& fileName, const std::string& format,
                                                 const std::shared_ptr<AVDictionary>& options,
                                                 const std::shared_ptr<AVDictionary>& metadata,
                                                 mc_callbacks* callbacks, kr::IError& err) {
    err.Clear();
    const std::filesystem::path name(Lower(fileName));
    const bool mxf = name.extension() == ".mxf" || Lower(format) == "mxf";
    if (!mxf) {
        KR_SET_ERROR(err, kr::E_FAIL, "Could not deduce output format from file extension.",
                     "Reelkit::kr_mc_muxer::create");
        return nullptr;
    }
    const mxf_config config(kDefaultProfile, options, metadata, callbacks, err);
    if (!err.IsOk())
        return nullptr;
    return std::make_shared<kr_mux_mxf>(callbacks, config.write_index(), config.settings());
}

bool kr_mc_muxer::add_stream(const std::shared_ptr<stream_base>& stream, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_mc_muxer::add_stream";
    err.Clear();
    auto video = std::dynamic_pointer_cast<encoder_video>(stream);
    // The file has one picture track: a second stream would be fed and never written.
    if (video && m_videoStream)
        return KR_SET_ERRNO(err, 22, "An MXF file carries one video stream: a second one is refused",
                            kFunction);
    // Every MXF profile carries its sound at 48 kHz; the "aes" encoder resamples, the others pass samples on.
    if (const auto sound = std::dynamic_pointer_cast<encoder_audio>(stream);
        sound && sound->output_format().sampleRate != kMxfSoundRate)
        return KR_SET_ERRNO(err, 22,
                            fmt::format("Sound at {} Hz is refused: MXF sound is at {} Hz (the codec \"aes\" "
                                        "resamples to it)",
                                        sound->output_format().sampleRate, kMxfSoundRate)
                                .c_str(),
                            kFunction);
    m_streams.push_back(stream);
    if (video)
        m_videoStream = video;
    return true;
}

bool kr_mc_muxer::finish(int32_t abort) {
    for (const auto& stream : m_streams)
        stream->done(abort);
    const int32_t result = mux_done(abort);
    if (m_output)
        m_output->done(m_output, abort);
    return result == 0;
}

std::string kr_mc_muxer::index_path() const {
    return m_outputFileName.empty() ? std::string() : kr::PathToUtf8(m_outputFileName) + ".idx";
}

kr_mux_mxf::kr_mux_mxf(mc_callbacks* callbacks, bool writeIndex, const mxf_m_settings& settings)
    : kr_mc_muxer(callbacks, writeIndex), m_settings(settings) {}

kr_mux_mxf::~kr_mux_mxf() {
    mxfMuxFree(m_handle);
    m_videoStream.reset();
    m_streams.clear();
}

Rational kr_mux_mxf::rate() const {
    if (m_videoStream)
        return m_videoStream->frame_rate();
    // Sound alone takes the profile's own rate, which its defaults put in the settings.
    const codecsdk::sFrameRate profile_rate =
        codecsdk::RateOfFrameRateCode(codecsdk::GetField<int32_t>(&m_settings, kMxfFrameRateCode));
    return {profile_rate.num, profile_rate.den};
}

bool kr_mux_mxf::CreateMuxer(int64_t startTime, kr::IError& err) {
    MxfIdentificationRecord identification = Identification();
    codecsdk::SetField<uint32_t>(
        &m_settings, kMxfFlags,
        codecsdk::GetField<uint32_t>(&m_settings, kMxfFlags) | kMxfFlagIdentification);
    codecsdk::SetField<const void*>(&m_settings, kMxfIdentification, &identification);
    if (m_videoStream)
        codecsdk::SetField<int32_t>(&m_settings, kMxfFrameRateCode, m_videoStream->frame_rate_code());
    const Rational r = rate();
    const int64_t start_frames = kr::RescaleRnd(startTime, r.num, int64_t{r.den} * 10'000'000, 5);
    codecsdk::SetField<int32_t>(&m_settings, kMxfStartTimecode, static_cast<int32_t>(start_frames));
    mxfmux_tt* handle = mxfMuxNew(m_callbacks, 0, &m_settings);
    // The record lives on this stack only: the multiplexer keeps its own copy.
    codecsdk::SetField<const void*>(&m_settings, kMxfIdentification, nullptr);
    if (handle != m_handle) {
        mxfMuxFree(m_handle);
        m_handle = handle;
    }
    if (!m_handle)
        return KR_SET_ERRNO(err, 12, "mxfMuxNew failed", "Reelkit::kr_mux_mxf::CreateMuxer");
    return true;
}

bool kr_mux_mxf::init(const std::wstring& fileName, int64_t startTime, bufstream* output, kr::IError& err) {
    constexpr const char* kFunction = "Reelkit::kr_mux_mxf::init";
    if (!CreateMuxer(startTime, err))
        return false;
    const Rational r = rate();
    const int32_t rate_code = codecsdk::GetField<int32_t>(&m_settings, kMxfFrameRateCode);
    // Every stream is started even when one fails, as before; the first failure is what init reports.
    bool streams_started = true;
    for (const auto& stream : m_streams) {
        stream->set_time_base(r);
        uint8_t input_settings[kMxfInputSettingsSize] = {};
        bufstream* input = stream->mux_input();
        const int32_t added = input ? mxfMuxAddInputStream(m_handle, input_settings, input) : kMuxOutOfMemory;
        if (added != 0)
            return KR_SET_ERROR(
                err, kr::E_FAIL,
                fmt::format("mxfMuxAddInputStream failed. {}\n", mux_mxf_error_category().message(added))
                    .c_str(),
                kFunction);
        kr::Error stream_error;
        stream->init(rate_code, stream_error);
        if (!stream_error.IsOk() && streams_started) {
            err.Assign(stream_error);
            streams_started = false;
        }
    }
    const int32_t added = mxfMuxAddOutputStream(m_handle, 0, output);
    if (added != 0)
        return KR_SET_ERROR(
            err, kr::E_FAIL,
            fmt::format("mxfMuxAddOutputStream failed. {}\n", mux_mxf_error_category().message(added))
                .c_str(),
            kFunction);
    m_output = output;
    m_outputFileName = fileName;
    remove_stale_index();
    return streams_started;
}

void kr_mux_mxf::write_index() {
    if (!m_writeIndex || !m_handle)
        return;
    const std::string path = index_path();
    if (path.empty())
        return;
    const std::wstring wide = std::filesystem::path(path).wstring();
    bufstream* index = open_append_file_bufstream_w(wide.c_str(), 65537);
    if (!index) {
        AvLib::Instance().PrintMessage(1, "%s", "\nUnable to open index file for writing.\n");
        return;
    }
    mxfMuxWriteIndex(m_handle, index);
    index->done(index, 0);
    if (index->free)
        index->free(index);
    if (m_output && m_output->auxinfo)
        m_output->auxinfo(m_output, 0, kAuxFlush, nullptr, 0);
}

void kr_mux_mxf::remove_stale_index() {
    const std::string path = index_path();
    if (path.empty())
        return;
    // A stale index would mix another recording's entries into this one's.
    std::error_code error;
    if (std::filesystem::exists(path, error) && !std::filesystem::remove(path, error))
        LogFailure("kr_mux_mxf::remove_stale_index #1 ERROR - cannot remove '{}': {}\n", path,
                   error.message());
    else if (error && error != std::errc::no_such_file_or_directory)
        LogFailure("kr_mux_mxf::remove_stale_index #2 ERROR - cannot check '{}': {}\n", path,
                   error.message());
}

int32_t kr_mux_mxf::mux_done(int32_t abort) {
    return m_handle ? mxfMuxDone(m_handle, abort) : 0;
}

}  // namespace Reelkit
