#pragma once
// The SDK objects of the virtual board: thin COM faces over BoardCore.

#include <memory>

#include "BoardCore.h"
#include "com/Object.h"

namespace hbsdk {

com::ComPtr<IHBExtMgr> MakeExtensionManager(std::shared_ptr<BoardCore> core);
com::ComPtr<IStretchImage> MakeImageScaler(std::shared_ptr<BoardCore> core);
com::ComPtr<IVideoDeinterlacer> MakeDeinterlacer(std::shared_ptr<BoardCore> core);

}  // namespace hbsdk
