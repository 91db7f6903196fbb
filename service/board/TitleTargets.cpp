/*
 * Looks up title targets on the board and prepares their regions for use as live inputs.
 * FindTitleTarget walks the board's object list until a name matches and hands out the
 * named-regions interface; DiscoverLiveInputs takes such an interface, silences the regions apart
 * from the reserved names and collects those whose flags mark a live input. Board names are
 * UTF-16, so they are narrowed for comparisons and converted through UTF-8 for the service's wide
 * text. Nothing is kept between calls.
 */
#include "board/TitleTargets.h"

#include <array>

#include "com/Bstr.h"
#include "com/ClassRegistry.h"
#include "com/ComPtr.h"
#include "common/Logging.h"
#include "common/TextConversion.h"

using com::Bstr;
using com::ComPtr;
using hbsdk::IKRTitleNamedRegions;

namespace {

constexpr size_t kNarrowTargetName = 256;
constexpr size_t kNarrowRegionName = 255;
constexpr int32_t kListCapacity = 64;

// Folds A to Z only, so other characters must match byte for byte; the result does not depend on
// the process locale.
bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool IsLiveInputFlags(uint32_t flags) {
    // Needs at least one of the bits 0x200 and 0x1 together with both 0x8 and 0x4: 0x20C and 0x00D
    // pass, 0x005 fails for lack of 0x8.
    return (flags & 0x201) != 0 && (flags & 0xC) == 0xC;
}

}  // namespace

std::u16string WideToBoardText(const std::wstring& text) {
    return com::Utf8ToUtf16(WideToUtf8(text));
}
std::wstring BoardTextToWide(std::u16string_view text) {
    return Utf8ToWide(com::Utf16ToUtf8(text));
}

bool IsFillKeyRegionName(std::u16string_view name) {
    static constexpr std::array<std::string_view, 5> kNames = {"Main2PGM", "Main2CLN", "Main2PGM-SD",
                                                               "FillKey1", "FillKey2"};
    // Compared with case, unlike the target names in FindTitleTarget: "fillkey1" is not reserved.
    const std::string narrow = NarrowLowBytes(name, kNarrowRegionName);
    for (std::string_view reserved : kNames) {
        if (narrow == reserved) {
            return true;
        }
    }
    return false;
}

bool FindTitleTarget(const std::shared_ptr<ILogger>& logger, const char* caller, const char* name,
                     IKRTitleNamedRegions** namedRegions) {
    *namedRegions = nullptr;
    ComPtr<hbsdk::IHBExtMgr> manager;
    com::HRESULT hr = com::CoCreateInstance(hbsdk::CLSID_HBExtMgr, nullptr, com::CLSCTX_ALL,
                                            hbsdk::IHBExtMgr::iid, manager.ReleaseAndGetVoidAddress());
    if (com::Failed(hr) || !manager) {
        LogPrint(logger, eLogLevel_Error, "%s #1 CoCreateInstance(CLSID_HBExtMgr) = 0x%X\n", caller,
                 static_cast<unsigned>(hr));
        return false;
    }
    int32_t counter = 0;
    hbsdk::HBObjectDesc desc{};
    // NextObject moves counter on with each object. The name lookup below takes counter as it
    // stands, the lookup by index takes counter - 1. Any result other than S_OK ends the walk and
    // leads to the not-found message.
    while (manager->NextObject(hbsdk::HBObjType_TitleTarget, &counter, &desc) == com::S_OK) {
        Bstr fullName;
        hr = manager->GetObjectFullName(hbsdk::HBObjType_TitleTarget, counter,
                                        fullName.ReleaseAndGetAddressOf());
        // An unreadable or empty name ends the whole search, even if the wanted target would come
        // later in the list.
        if (com::Failed(hr) || fullName.Length() == 0) {
            LogPrint(logger, eLogLevel_Error, "%s #2 GetObjectFullName() ERROR = 0x%X\n", caller,
                     static_cast<unsigned>(hr));
            return false;
        }
        if (!EqualIgnoringCase(NarrowLowBytes(fullName.View(), kNarrowTargetName), name)) {
            continue;
        }
        ComPtr<com::IUnknown> target;
        hr = manager->get_HBObjectByIndex(counter - 1, hbsdk::HBObjType_TitleTarget,
                                          target.ReleaseAndGetAddressOf());
        if (com::Failed(hr) || !target) {
            LogPrint(logger, eLogLevel_Error,
                     "%s #3 get_HBObjectByIndex(HBObjType_TitleTarget) ERROR = 0x%X\n", caller,
                     static_cast<unsigned>(hr));
            return false;
        }
        ComPtr<IKRTitleNamedRegions> regions;
        hr = target->QueryInterface(IKRTitleNamedRegions::iid, regions.ReleaseAndGetVoidAddress());
        if (com::Failed(hr) || !regions) {
            LogPrint(logger, eLogLevel_Error, "%s #4 QueryInterface(&IKRTitleNamedRegions) ERROR = 0x%X\n",
                     caller, static_cast<unsigned>(hr));
            return false;
        }
        *namedRegions = regions.Detach();
        return true;
    }
    LogPrint(logger, eLogLevel_Error, "%s #5 ERROR - No title target '%s'\n", caller, name);
    return false;
}

void DiscoverLiveInputs(const std::wstring& caller, IKRTitleNamedRegions* namedRegions,
                        std::vector<std::wstring>& names, std::vector<int32_t>& values) {
    if (!namedRegions) {
        return;
    }
    ComPtr<hbsdk::IKRTitleRegionList> list;
    if (com::Failed(
            namedRegions->QueryInterface(hbsdk::IKRTitleRegionList::iid, list.ReleaseAndGetVoidAddress())) ||
        !list) {
        return;
    }
    // Every name handed out is owned here and freed whatever happens next.
    std::array<com::BSTR, kListCapacity> listed{};
    int32_t count = 0;
    const com::HRESULT hr = list->ListRegions(kListCapacity, listed.data(), &count);
    std::vector<Bstr> owned;
    // Runs before the result check, so names written by a failed call are freed too; the count is
    // capped at the 64 slots of the array.
    for (int32_t i = 0; i < std::min(count, kListCapacity); ++i) {
        owned.push_back(Bstr::Adopt(listed[i]));
    }
    if (com::Failed(hr)) {
        return;
    }
    for (const Bstr& region : owned) {
        if (!region.Get() || IsFillKeyRegionName(region.View())) {
            continue;
        }
        const char16_t* name = region.Get();
        namedRegions->SetRegionAlfa(name, 0);
        namedRegions->SetRegionVolume(name, 0.0);
        namedRegions->SetRegionFlag(name, 1);
        // Tested after the three setters, so a region beyond the eighth is still hidden and muted
        // but not listed. names is not cleared here, so entries the caller passes in count towards
        // the limit.
        if (names.size() >= kMaxLiveInputs) {
            continue;
        }
        uint32_t flags = 0;
        int32_t flagValue = 0;
        if (com::Failed(list->GetRegionFlags(name, &flags, &flagValue)) || !IsLiveInputFlags(flags)) {
            continue;
        }
        const std::wstring wideName = BoardTextToWide(region.View());
        DebugPrintW(L"%ls: AddRegion '%ls'\n", caller.c_str(), wideName.c_str());
        names.push_back(wideName);
        int32_t optionCount = 0;
        // Picks the last option, for example index 2 of 3; a failure here still leaves the region
        // in the list.
        if (com::Succeeded(list->GetOptionCount(name, &optionCount)) && optionCount > 0) {
            Bstr text;
            int32_t optionValue = 0;
            int32_t reserved = 0;
            if (com::Succeeded(list->GetOption(name, optionCount - 1, text.ReleaseAndGetAddressOf(),
                                               &optionValue, &reserved))) {
                list->SelectOption(name, optionValue, 0);
            }
        }
        hbsdk::KRTitleRegionInfo info{};
        int32_t layer = 0;
        if (com::Succeeded(namedRegions->GetRegionInfo(name, &info))) {
            layer = info.layer;
        }
        // Pushed even when the region info cannot be read, then as 0, so that names and values
        // grow together and share an index.
        values.push_back(layer);
    }
}
