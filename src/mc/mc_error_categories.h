#pragma once
// The texts of the codec SDK's return codes: one error category per SDK library.
#include <system_error>

namespace Reelkit {

const std::error_category& enc_avc_error_category();
const std::error_category& enc_mp2v_error_category();
const std::error_category& enc_pcm_error_category();
const std::error_category& mux_mxf_error_category();

}  // namespace Reelkit
