#include "teletextgen/SubTitleGenerator.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "com/Object.h"
#include "com/Result.h"
#include "teletextgen/SrtParser.h"
#include "teletextgen/SubtitlePages.h"

namespace teletextgen {

namespace {

constexpr size_t kReportedSkips = 5;

class SubTitleGenerator final
    : public com::Object<ISubTitleGenerator, ISubTitleGenerator2, ISubTitleGenerator3> {
public:
    explicit SubTitleGenerator(const sSubTitleGeneratorOptions& options) : m_options(options) {}

    HRESULT QueryInterface(const com::IID& riid, void** out) override {
        if ((riid == ISubTitleGenerator3::iid && !m_options.offerFrameSeek) ||
            (riid == ISubTitleGenerator2::iid && !m_options.offerGenerator2)) {
            if (out) {
                *out = nullptr;
            }
            return com::E_NOINTERFACE;
        }
        return Object::QueryInterface(riid, out);
    }

    HRESULT Init() override {
        std::lock_guard lock(m_mutex);
        m_initialised = com::Succeeded(m_options.initResult);
        return m_options.initResult;
    }

    HRESULT Open(BSTR path, double markInSeconds, double durationSeconds, double frameRate,
                 int32_t /*flags*/) override {
        std::lock_guard lock(m_mutex);
        m_frames.clear();
        m_report.clear();
        if (!m_initialised) {
            m_report = "the generator was not initialised";
            return com::E_UNEXPECTED;
        }
        if (!path || !(frameRate > 0) || !(durationSeconds > 0) || !(markInSeconds >= 0)) {
            m_report = "no file, or a frame rate, duration or mark-in out of range";
            return com::E_INVALIDARG;
        }
        std::string bytes;
        const HRESULT read =
            ReadFile(com::Utf16ToUtf8(std::u16string_view(path, com::SysStringLen(path))), bytes);
        if (com::Failed(read)) {
            return read;
        }
        sSrtFile file;
        std::string error;
        if (!ParseSrt(bytes, file, error)) {
            m_report = error;
            return TTGEN_E_INVALID_DATA;
        }
        for (size_t i = 0; i < file.skipped.size() && i < kReportedSkips; ++i) {
            m_report += (i ? "; " : "left out: ") + file.skipped[i];
        }
        if (file.skipped.size() > kReportedSkips) {
            m_report += "; and " + std::to_string(file.skipped.size() - kReportedSkips) + " more";
        }
        for (auto& [frame, packets] :
             BuildSubtitleFrames(file.cues, markInSeconds, durationSeconds, frameRate)) {
            m_frames.emplace(frame, BuildDataField(packets));
        }
        return com::S_OK;
    }

    HRESULT GetFrameDataSize(int32_t frame, int32_t* size) override {
        if (!size) {
            return com::E_POINTER;
        }
        std::lock_guard lock(m_mutex);
        const auto found = m_frames.find(frame);
        *size = found == m_frames.end() ? 0 : static_cast<int32_t>(found->second.size());
        return com::S_OK;
    }

    HRESULT GetFrameData(int32_t frame, uint8_t* buffer, int32_t bufferSize, int32_t* written) override {
        if (!buffer || !written) {
            return com::E_POINTER;
        }
        std::lock_guard lock(m_mutex);
        *written = 0;
        const auto found = m_frames.find(frame);
        if (found == m_frames.end()) {
            return com::S_FALSE;
        }
        if (bufferSize < 0 || static_cast<size_t>(bufferSize) < found->second.size()) {
            return com::E_INVALIDARG;
        }
        std::memcpy(buffer, found->second.data(), found->second.size());
        *written = static_cast<int32_t>(found->second.size());
        return com::S_OK;
    }

    HRESULT GetOpenReport(BSTR* text) override {
        if (!text) {
            return com::E_POINTER;
        }
        std::lock_guard lock(m_mutex);
        *text = com::Bstr(std::string_view(m_report)).Detach();
        return com::S_OK;
    }

    HRESULT OpenWithLimit(BSTR path, double markInSeconds, double durationSeconds, double frameRate,
                          int32_t flags, int32_t* frameLimit) override {
        if (!frameLimit) {
            return com::E_POINTER;
        }
        *frameLimit = 0;
        const HRESULT result = Open(path, markInSeconds, durationSeconds, frameRate, flags);
        std::lock_guard lock(m_mutex);
        if (com::Succeeded(result) && !m_frames.empty()) {
            *frameLimit = m_frames.rbegin()->first + 1;
        }
        return result;
    }

    HRESULT GetNextDataFrame(int32_t frame, int32_t* next) override {
        if (!next) {
            return com::E_POINTER;
        }
        std::lock_guard lock(m_mutex);
        const auto found = m_frames.lower_bound(frame);
        *next = found == m_frames.end() ? -1 : found->first;
        return found == m_frames.end() ? com::S_FALSE : com::S_OK;
    }

private:
    HRESULT ReadFile(const std::string& path, std::string& bytes) {
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        if (error) {
            m_report = "can't open '" + path + "': " + error.message();
            return error == std::errc::no_such_file_or_directory ? TTGEN_E_FILE_NOT_FOUND
                                                                 : TTGEN_E_READ_FAULT;
        }
        if (size > kMaxSrtBytes) {
            m_report =
                "'" + path + "' has " + std::to_string(size) + " bytes, more than a subtitle file holds";
            return TTGEN_E_FILE_TOO_LARGE;
        }
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            m_report = "can't open '" + path + "'";
            return TTGEN_E_READ_FAULT;
        }
        bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        if (file.bad() || bytes.size() > kMaxSrtBytes) {
            m_report = "can't read '" + path + "'";
            return TTGEN_E_READ_FAULT;
        }
        return com::S_OK;
    }

    const sSubTitleGeneratorOptions m_options;
    std::mutex m_mutex;
    bool m_initialised = false;
    std::map<int32_t, std::vector<uint8_t>> m_frames;
    std::string m_report;
};

}  // namespace

com::ClassRegistration RegisterSubTitleGenerator(const sSubTitleGeneratorOptions& options) {
    return com::ClassRegistration(CLSID_TeletextSubTitleGenerator, com::MakerFor([options] {
                                      return com::MakeObject<SubTitleGenerator>(options);
                                  }));
}

}  // namespace teletextgen
