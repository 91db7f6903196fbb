#pragma once
// The MXF multiplexer's settings from the writer's options: the profile by name and the index switch.
#include <memory>
#include <string>

#include "codecsdk/mcenc.h"
#include "codecsdk/mcmux.h"
#include "reelkit/Error.h"

struct AVDictionary;

namespace Reelkit {

// The profile number of a name of the profile table (letters compared without regard to case); 0 for
// no row.
int32_t MxfProfileNumber(const std::string& name);

class mxf_config {
public:
    mxf_config(int32_t defaultProfile, const std::shared_ptr<AVDictionary>& options,
               const std::shared_ptr<AVDictionary>& metadata, mc_callbacks* callbacks, kr::IError& err);

    const mxf_m_settings& settings() const { return m_settings; }
    int32_t profile() const { return m_profile; }
    bool write_index() const { return m_writeIndex; }

private:
    mxf_m_settings m_settings{};
    int32_t m_profile = 0;
    bool m_writeIndex = true;
};

}  // namespace Reelkit
