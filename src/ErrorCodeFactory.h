#pragma once
// The library's texts for its own HRESULT-style codes.

#include "reelkit/Error.h"

namespace Reelkit {

class ErrorCodeFactory final : public kr::IErrorCodeFactory {
public:
    static constexpr uint32_t kKind = 0x9FF44951;

    uint32_t GetKind() const override { return kKind; }
    const char* GetName() const override { return "KRFFMPEGWriter"; }
    const char* GetText(uint32_t code) const override;
};

// The one factory of the module; stateless, usable from any thread.
const kr::IErrorCodeFactory& GetErrorCodeFactory();

// Codes of the factory beyond the standard HRESULTs.
inline constexpr int32_t kCodeEof = 1;
inline constexpr int32_t kCodeInvalidData = 2;
inline constexpr int32_t kCodeExit = 3;
inline constexpr int32_t kCodeBufferTooSmall = static_cast<int32_t>(0x80028016u);
inline constexpr int32_t kCodeWarning = static_cast<int32_t>(0x80042000u);
inline constexpr int32_t kCodeMpegIndexError = static_cast<int32_t>(0x80042001u);
inline constexpr int32_t kCodeNotSupported = static_cast<int32_t>(0x80000050u);

}  // namespace Reelkit
