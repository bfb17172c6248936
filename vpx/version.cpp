/*
 * Answers the interface version as a constant, without needing a handle.
 */
#include <cstdint>
#include "vpx/velkaron_vpx.h"

extern "C" VELKARON_VPX_EXPORT std::int32_t cv_version(void) noexcept { return 1; }
