/*
 * Logs a failed check or assertion with its source position, then throws BMXException; neither
 * function returns, and the exception text holds the condition while file and line reach only the
 * log.
 */
#include "mxfl/Exceptions.h"

#include "mxfl/Log.h"

namespace mxfl {

void ThrowCheckFailed(const char* condition, const char* file, int line) {
    MXFL_ERROR("'%s' check failed\n", condition);
    MXFL_ERROR("    near %s:%d\n", file, line);
    throw BMXException(std::string("'") + condition + "' check failed");
}

void ThrowAssertionFailed(const char* condition, const char* file, int line) {
    MXFL_ERROR("'%s' assertion failed\n", condition);
    MXFL_ERROR("    near %s:%d\n", file, line);
    throw BMXException(std::string("'") + condition + "' assertion failed");
}

}  // namespace mxfl
