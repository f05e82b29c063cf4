// Internal: the caches of library modules that LibInitialize drops.
#pragma once

namespace fwlib::detail {
void ResetPcdLibCache();
void ResetHobLibCache();
void ResetDevicePathLibCache();
}  // namespace fwlib::detail
