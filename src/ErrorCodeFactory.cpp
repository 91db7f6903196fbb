#include "ErrorCodeFactory.h"

namespace Reelkit {

const char* ErrorCodeFactory::GetText(uint32_t code) const {
    switch (code) {
        case 1:
            return "EOF";
        case 2:
            return "Invalid data";
        case 3:
            return "Exit";
        case 0x80004001u:
            return "Not implemented";
        case 0x80004005u:
            return "Generic error";
        case 0x80028016u:
            return "Buffer too small";
        case 0x80042000u:
            return "Warning";
        case 0x80042001u:
            return "MpegIndexError";
        case 0x80000050u:
            return "Not supported";
        default:
            return "(unrecognized error)";
    }
}

const kr::IErrorCodeFactory& GetErrorCodeFactory() {
    static const ErrorCodeFactory factory;
    return factory;
}

}  // namespace Reelkit
