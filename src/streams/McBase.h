#pragma once
// The codec SDK's callback record as the library fills it, and the base through which
// the reader and the writer carry one.

#include "codecsdk/bufstream.h"

// Memory from the C run time; messages straight to standard output, without time stamp.
void InitMcCallbacks(mc_callbacks& callbacks);

namespace Reelkit {

class mc_base {
public:
    mc_base();
    virtual ~mc_base() = default;
    mc_base(const mc_base&) = delete;
    mc_base& operator=(const mc_base&) = delete;

    // Handed to every SDK object made for this reader or writer.
    mc_callbacks* callbacks() { return &m_callbacks; }

private:
    mc_callbacks m_callbacks;
};

}  // namespace Reelkit
