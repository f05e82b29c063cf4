#include "tools/DriverImages.h"

#include "board/ModuleState.h"
#include "hotplug/HotPlugPaddingDxe.h"

namespace platform_sim {

// Every driver of the project, one line each: name, entry function, and the
// function that brings its module state back to load-time values.
const std::vector<sim::DriverImage> &DriverImages() {
  static const std::vector<sim::DriverImage> kImages = {
      {"HotPlugPaddingDxe", hotplug::HotPlugPaddingEntry, hotplug::ResetModuleState},
      {"BoardConfigDxe", board::BoardConfigDxeEntry, board::ResetModuleState},
  };
  return kImages;
}

const sim::DriverImage *FindDriverImage(const std::string &Name) {
  for (auto &Image : DriverImages())
    if (Image.Name == Name) return &Image;
  return nullptr;
}

}  // namespace platform_sim
