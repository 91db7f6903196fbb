#pragma once
// The teletext subtitle generator object: it reads an SRT subtitle file and gives, per frame
// of a 25 frames-per-second timeline from the mark-in, the EN 300 472 teletext data field that
// puts the subtitles on the subtitle page. Reached through CoCreateInstance once registered.

#include <cstdint>

#include "com/Bstr.h"
#include "com/ClassRegistry.h"
#include "com/Guid.h"
#include "com/Unknown.h"

namespace teletextgen {

using com::BSTR;
using com::HRESULT;

inline constexpr com::CLSID CLSID_TeletextSubTitleGenerator =
    com::MakeGuid("6cb05a06-57e0-45d9-93ee-f167f15a6311");

// Results of Open besides S_OK, with the values of the system errors they stand for.
inline constexpr HRESULT TTGEN_E_FILE_NOT_FOUND = static_cast<HRESULT>(0x80070002u);
inline constexpr HRESULT TTGEN_E_READ_FAULT = static_cast<HRESULT>(0x8007001Eu);
inline constexpr HRESULT TTGEN_E_INVALID_DATA = static_cast<HRESULT>(0x8007000Du);
inline constexpr HRESULT TTGEN_E_FILE_TOO_LARGE = static_cast<HRESULT>(0x800700DFu);

// The object's own interface: set it up before anything else.
struct ISubTitleGenerator : com::IUnknown {
    static constexpr com::IID iid = com::MakeGuid("151e6137-7bc2-4ac8-a6fd-618a13773138");
    virtual HRESULT Init() = 0;
};

struct ISubTitleGenerator2 : com::IUnknown {
    static constexpr com::IID iid = com::MakeGuid("c7934efb-dd2f-4e3a-b333-0a91ba0111c7");
    // Reads the file; frames count from the mark-in and end at the duration.
    virtual HRESULT Open(BSTR path, double markInSeconds, double durationSeconds, double frameRate,
                         int32_t flags) = 0;
    // 0 for a frame without data.
    virtual HRESULT GetFrameDataSize(int32_t frame, int32_t* size) = 0;
    // E_INVALIDARG when the buffer is shorter than the frame's data.
    virtual HRESULT GetFrameData(int32_t frame, uint8_t* buffer, int32_t bufferSize, int32_t* written) = 0;
    // What the last Open left out or why it failed, in words; empty when there is nothing to say.
    virtual HRESULT GetOpenReport(BSTR* text) = 0;
};

// Optional: an open that gives the number of frames worth asking for, and a way to skip the
// frames without data.
struct ISubTitleGenerator3 : com::IUnknown {
    static constexpr com::IID iid = com::MakeGuid("989fb23d-cbd6-42bf-88cc-790a64ecdde6");
    virtual HRESULT OpenWithLimit(BSTR path, double markInSeconds, double durationSeconds, double frameRate,
                                  int32_t flags, int32_t* frameLimit) = 0;
    // The first frame at or after `frame` that has data; S_FALSE and -1 when none is left.
    virtual HRESULT GetNextDataFrame(int32_t frame, int32_t* next) = 0;
};

// How the registered object behaves: as installed by default; tests may leave pieces out.
struct sSubTitleGeneratorOptions {
    bool offerFrameSeek = true;   // ISubTitleGenerator3
    bool offerGenerator2 = true;  // ISubTitleGenerator2
    HRESULT initResult = 0;       // what Init answers
};

// Installs the object for as long as the registration lives.
com::ClassRegistration RegisterSubTitleGenerator(const sSubTitleGeneratorOptions& options = {});

}  // namespace teletextgen
