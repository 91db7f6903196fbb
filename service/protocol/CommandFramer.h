#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

class ILogger;

// Cuts one client's byte stream into top-level JSON objects. Braces are counted outside JSON
// strings only; an object that a read leaves unfinished is kept (bounded) and joined with the
// next read; a piece that is not JSON is dropped whole, nested objects included, so nothing
// inside a broken request runs on its own; an unfinished piece that can no longer become JSON
// takes the rest of its read with it. A kept piece joined with the next read follows the same
// rules, except that a read opening with a whole valid object the kept bytes cannot take is
// framed afresh, the kept bytes then being the broken part. An object nested deeper than any request needs is
// dropped before it is parsed, because copying or printing such a value recurses once per level.
class CCommandFramer {
public:
    // The most a single request may take: one full read of the channel.
    static constexpr size_t kMaxRequestBytes = 262144;
    // Real requests nest three or four levels deep.
    static constexpr int kMaxNesting = 64;

    using ObjectHandler = std::function<void(nlohmann::json&&)>;

    // Hands every complete object in (kept tail +) data to onObject, in stream order. Bytes
    // outside objects, pieces that are not valid JSON and values that are not objects are skipped.
    void Feed(const char* data, size_t length, const ObjectHandler& onObject,
              const std::shared_ptr<ILogger>& logger);

    // True while an unfinished object waits for the rest of its bytes.
    bool HasPartial() const { return !m_strPartial.empty(); }

private:
    struct sScanState {
        int nBraceDepth = 0;
        int nNesting = 0;  // braces and brackets
        bool bInString = false;
        bool bEscape = false;
        bool bTooDeep = false;
    };
    static constexpr size_t kNotClosed = static_cast<size_t>(-1);

    // Scans from begin; returns the position behind the brace that closes the object, or kNotClosed.
    static size_t ScanObject(sScanState& state, const char* data, size_t begin, size_t end);
    // Whether text can still grow into valid JSON (it fails only for want of more input).
    static bool IsValidPrefix(const char* text, size_t length);
    // Finishes the kept object with the start of data; returns where framing of data resumes.
    size_t ContinuePartial(const char* data, size_t length, const ObjectHandler& onObject,
                           const std::shared_ptr<ILogger>& logger);
    // Whether a joined text that is no JSON broke in the kept bytes rather than in the read: the
    // read opens with a whole valid object and the parser gives up on the joined text inside it.
    static bool KeptPartBrokeTheRequest(const std::string& joined, size_t keptSize, const char* data,
                                        size_t length);
    // Where the JSON parser gives up on text (beyond length when it only wants more input).
    static size_t ParseErrorPosition(const char* text, size_t length);

    std::string m_strPartial;
    sScanState m_partialState;
};
