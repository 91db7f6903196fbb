/*
 * Turns numeric return codes into text through std::error_category. Each accessor keeps one static
 * TableCategory that pairs a name with a lookup function, and message() simply calls that
 * function.
 */
#include "mc/mc_error_categories.h"

#include <string>

namespace Reelkit {
namespace {

// Keeps bare pointers, so the name and the function must outlive the category; string literals and
// plain functions do.
class TableCategory final : public std::error_category {
public:
    using Lookup = const char* (*)(int code);
    TableCategory(const char* name, Lookup lookup) : m_name(name), m_lookup(lookup) {}
    const char* name() const noexcept override { return m_name; }
    // The result becomes a std::string, so a lookup must not return null; each table therefore
    // ends in a default text.
    std::string message(int code) const override { return m_lookup(code); }

private:
    const char* m_name;
    Lookup m_lookup;
};

const char* AvcText(int code) {
    switch (code) {
        case 0:
            return "No error";
        case 1:
            return "General error";
        case 2:
            return "Not supported";
        case 3:
            return "Unknown parameter";
        case 4:
            return "Parameter adjusted";
        case 5:
            return "Frame cannot be encoded";
        case 6:
            return "Out of memory";
        default:
            return "Unknown error";
    }
}

const char* Mp2vText(int code) {
    switch (code) {
        case 0:
            return "no error";
        case 1:
            return "user canceled settings";
        case 2:
            return "undefined error";
        case 3:
            return "unable to use input settings, resolution, audio etc.";
        case 4:
            return "returned by SR, when mpegin returns mpegInEOF";
        default:
            return "Unknown error";
    }
}

// Apart from 0, the known codes run from 0x100000 to 0x100004, so a small code such as 1 gives
// "Unknown error".
const char* PcmText(int code) {
    switch (code) {
        case 0:
            return "No error";
        case 0x100000:
            return "PCM_SAMPLE_RATE";
        case 0x100001:
            return "PCM_CHANNELS";
        case 0x100002:
            return "PCM_MUTE_FLAG";
        case 0x100003:
            return "PCM_QUANTIZATION";
        case 0x100004:
            return "PCM_EMPHASIS";
        default:
            return "Unknown error";
    }
}

// Close to AvcText but not interchangeable: code 5 is "Out of memory" here and "Frame cannot be
// encoded" there.
const char* MuxText(int code) {
    switch (code) {
        case 0:
            return "No error";
        case 1:
            return "General error";
        case 2:
            return "Not supported";
        case 3:
            return "Unknown parameter";
        case 4:
            return "Parameter adjusted";
        case 5:
            return "Out of memory";
        default:
            return "Unknown error";
    }
}

}  // namespace

// std::error_category objects are compared by address, so each accessor must return the same
// object on every call; the local static gives that, and its first construction is thread-safe.
const std::error_category& enc_avc_error_category() {
    static const TableCategory category("enc_avc", AvcText);
    return category;
}
const std::error_category& enc_mp2v_error_category() {
    static const TableCategory category("enc_mp2v", Mp2vText);
    return category;
}
const std::error_category& enc_pcm_error_category() {
    static const TableCategory category("enc_pcm", PcmText);
    return category;
}
const std::error_category& mux_mxf_error_category() {
    static const TableCategory category("mux_mxf", MuxText);
    return category;
}

}  // namespace Reelkit
