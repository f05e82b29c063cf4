// The driver images platform-sim links, in load order.
#pragma once

#include <string>
#include <vector>

#include "sim/Platform.h"

namespace platform_sim {

const std::vector<sim::DriverImage> &DriverImages();
const sim::DriverImage *FindDriverImage(const std::string &Name);

}  // namespace platform_sim
