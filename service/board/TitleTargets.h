#pragma once
// The shared board lookups of the players and the preview: a title target by name, and
// the live-input regions of a target.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hbsdk/HBSdk.h"

class ILogger;

// At most this many live inputs are kept per title target; the players' live-input
// lists (sources 201..208) have no room for more.
inline constexpr size_t kMaxLiveInputs = 8;

// True for the region names of the fill-and-key objects, which are never live inputs.
bool IsFillKeyRegionName(std::u16string_view name);

// Finds the title target named `name` (ignoring case) and gives its named-regions
// interface with one reference. Failures are logged at level 4 with `caller` first.
bool FindTitleTarget(const std::shared_ptr<ILogger>& logger, const char* caller, const char* name,
                     hbsdk::IKRTitleNamedRegions** namedRegions);

// Lists the live-input regions of a target (at most kMaxLiveInputs, in the target's
// order) with their layer values, after hiding and muting every listed region that is
// not a fill-and-key region.
void DiscoverLiveInputs(const std::wstring& caller, hbsdk::IKRTitleNamedRegions* namedRegions,
                        std::vector<std::wstring>& names, std::vector<int32_t>& values);

// Board names are UTF-16; the service's wide text is UTF-32.
std::u16string WideToBoardText(const std::wstring& text);
std::wstring BoardTextToWide(std::u16string_view text);
