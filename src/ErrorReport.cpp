#include "ErrorReport.h"

#include <exception>
#include <new>

namespace Reelkit {

void ReportCurrentException(kr::IError& err, const char* function, const char* file, int line) noexcept {
    try {
        throw;
    } catch (const kr::Exception& exception) {
        err.Set(exception.Code(), exception.Message().c_str(), exception.Location().c_str());
    } catch (const std::bad_alloc&) {
        err.SetErrno(kr::kErrnoNotEnoughMemory, "out of memory", file, function, line);
    } catch (const std::exception& exception) {
        err.SetError(kr::E_FAIL, &GetErrorCodeFactory(), exception.what(), file, function, line);
    } catch (...) {
        err.SetError(kr::E_FAIL, &GetErrorCodeFactory(), "unknown exception", file, function, line);
    }
}

}  // namespace Reelkit
