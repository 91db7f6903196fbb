#pragma once
// How library code fills the caller's error object. `function` is the qualified name
// that the location text shows ("Reelkit::SWResampler::Init").

#include "ErrorCodeFactory.h"
#include "reelkit/Error.h"

// Report an errno-style code (22, 12, 127, 129) with a message; evaluates to false.
#define KR_SET_ERRNO(err, code, message, function) \
    (err).SetErrno((code), (message), __FILE__, (function), __LINE__)

// Report an HRESULT-style code through the library's code factory; evaluates to false.
#define KR_SET_ERROR(err, code, message, function) \
    (err).SetError((code), &::Reelkit::GetErrorCodeFactory(), (message), __FILE__, (function), __LINE__)

namespace Reelkit {

// Turns the exception being handled into the caller's error: a kr::Exception passes on
// as it is, an allocation failure becomes code 12, anything else E_FAIL with its text.
// Call only inside a catch block.
void ReportCurrentException(kr::IError& err, const char* function, const char* file, int line) noexcept;

}  // namespace Reelkit

#define KR_REPORT_EXCEPTION(err, function) \
    ::Reelkit::ReportCurrentException((err), (function), __FILE__, __LINE__)
