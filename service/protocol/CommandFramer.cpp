#include "protocol/CommandFramer.h"

#include <cstring>

#include "host/Logging.h"

using nlohmann::json;

namespace {

// Accepts everything and remembers where the parser gave up.
class CPrefixProbe : public nlohmann::json_sax<json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
        m_nErrorPosition = position;
        return false;
    }

    size_t m_nErrorPosition = 0;
};

void LogTooDeep(const std::shared_ptr<ILogger>& logger) {
    LogPrint(logger, eLogLevel_Error, "ERROR - request dropped: nested deeper than %d levels.\n",
             CCommandFramer::kMaxNesting);
}

}  // namespace

size_t CCommandFramer::ScanObject(sScanState& state, const char* data, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
        const char c = data[i];
        if (state.bInString) {
            if (state.bEscape) {
                state.bEscape = false;
            } else if (c == '\\') {
                state.bEscape = true;
            } else if (c == '"') {
                state.bInString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                state.bInString = true;
                break;
            case '{':
            case '[':
                if (c == '{') {
                    ++state.nBraceDepth;
                }
                if (++state.nNesting > kMaxNesting) {
                    state.bTooDeep = true;
                }
                break;
            case '}':
            case ']':
                if (state.nNesting > 0) {
                    --state.nNesting;
                }
                if (c == '}' && --state.nBraceDepth == 0) {
                    return i + 1;
                }
                break;
            default:
                break;
        }
    }
    return kNotClosed;
}

size_t CCommandFramer::ParseErrorPosition(const char* text, size_t length) {
    CPrefixProbe probe;
    json::sax_parse(text, text + length, &probe);
    return probe.m_nErrorPosition;
}

bool CCommandFramer::IsValidPrefix(const char* text, size_t length) {
    return ParseErrorPosition(text, length) > length;
}

size_t CCommandFramer::ContinuePartial(const char* data, size_t length, const ObjectHandler& onObject,
                                       const std::shared_ptr<ILogger>& logger) {
    sScanState state = m_partialState;
    const size_t close = ScanObject(state, data, 0, length);
    const size_t joinedSize = m_strPartial.size() + (close == kNotClosed ? length : close);
    if (state.bTooDeep) {
        LogTooDeep(logger);
    } else if (joinedSize > kMaxRequestBytes) {
        LogPrint(logger, eLogLevel_Error, "ERROR - request dropped: unfinished after %d bytes.\n",
                 static_cast<int>(kMaxRequestBytes));
    } else if (close != kNotClosed) {
        m_strPartial.append(data, close);
        json value = json::parse(m_strPartial, nullptr, false);
        m_strPartial.clear();
        if (value.is_object()) {
            onObject(std::move(value));
            return close;
        }
        // The kept bytes were no request after all; the new read may still hold whole ones.
        return 0;
    } else {
        m_strPartial.append(data, length);
        if (IsValidPrefix(m_strPartial.data(), m_strPartial.size())) {
            m_partialState = state;
            return length;
        }
    }
    m_strPartial.clear();
    return 0;
}

void CCommandFramer::Feed(const char* data, size_t length, const ObjectHandler& onObject,
                          const std::shared_ptr<ILogger>& logger) {
    size_t position = HasPartial() ? ContinuePartial(data, length, onObject, logger) : 0;
    while (position < length) {
        const void* found = std::memchr(data + position, '{', length - position);
        if (found == nullptr) {
            return;
        }
        const size_t begin = static_cast<size_t>(static_cast<const char*>(found) - data);
        sScanState state;
        const size_t close = ScanObject(state, data, begin, length);
        if (state.bTooDeep) {
            LogTooDeep(logger);
            if (close == kNotClosed) {
                return;
            }
            position = close;
            continue;
        }
        if (close == kNotClosed) {
            if (length - begin <= kMaxRequestBytes && IsValidPrefix(data + begin, length - begin)) {
                m_strPartial.assign(data + begin, length - begin);
                m_partialState = state;
            }
            // Otherwise the unfinished piece is garbage to the end of the read. Looking for
            // requests inside it could run an object nested in a broken request.
            return;
        }
        json value = json::parse(data + begin, data + close, nullptr, false);
        if (value.is_object()) {
            onObject(std::move(value));
        }
        // A piece that is no request goes whole, with whatever is nested in it.
        position = close;
    }
}
