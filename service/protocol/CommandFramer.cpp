#include "protocol/CommandFramer.h"

#include <cstring>

#include "common/Logging.h"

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

bool IsJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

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

bool CCommandFramer::KeptPartBrokeTheRequest(const std::string& joined, size_t keptSize, const char* data,
                                             size_t length) {
    size_t first = 0;
    while (first < length && IsJsonSpace(data[first])) {
        ++first;
    }
    if (first == length || data[first] != '{') {
        return false;
    }
    sScanState fresh;
    const size_t firstClose = ScanObject(fresh, data, first, length);
    if (fresh.bTooDeep || firstClose == kNotClosed || !json::accept(data + first, data + firstClose)) {
        return false;
    }
    // The parser reports the count of bytes read, the offending one included.
    return ParseErrorPosition(joined.data(), joined.size()) <= keptSize + firstClose;
}

size_t CCommandFramer::ContinuePartial(const char* data, size_t length, const ObjectHandler& onObject,
                                       const std::shared_ptr<ILogger>& logger) {
    sScanState state = m_partialState;
    const size_t close = ScanObject(state, data, 0, length);
    // The bytes of this read that belong to the kept request.
    const size_t end = close == kNotClosed ? length : close;
    if (state.bTooDeep || m_strPartial.size() + end > kMaxRequestBytes) {
        if (state.bTooDeep) {
            LogTooDeep(logger);
        } else {
            LogPrint(logger, eLogLevel_Error, "ERROR - request dropped: unfinished after %d bytes.\n",
                     static_cast<int>(kMaxRequestBytes));
        }
        m_strPartial.clear();
        // Dropped whole, like any broken request: what is nested in it never runs on its own.
        return end;
    }
    m_strPartial.append(data, end);
    if (close == kNotClosed && IsValidPrefix(m_strPartial.data(), m_strPartial.size())) {
        m_partialState = state;
        return length;
    }
    const std::string joined = std::move(m_strPartial);
    m_strPartial.clear();
    if (close != kNotClosed) {
        json value = json::parse(joined, nullptr, false);
        if (value.is_object()) {
            onObject(std::move(value));
            return close;
        }
    }
    if (KeptPartBrokeTheRequest(joined, joined.size() - end, data, length)) {
        // The kept bytes were no request after all; the read opens with a request of its own.
        return 0;
    }
    return end;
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
