// What the recovery parts of a description (ScenarioRecovery.cpp) and the
// boot parts (ScenarioBoot.cpp) share: status names, files beside the
// description, the network stack and volumes described, the images a file
// or a response body carries.
#pragma once

#include <string>
#include <vector>

#include "sim/BootImages.h"
#include "sim/NetworkStack.h"
#include "tools/ScenarioRegistry.h"

namespace platform_sim {

// A status by its name ("EFI_NOT_FOUND"); a refusal lists the known ones.
EFI_STATUS StatusNamed(const Node &Value);
// The bytes of the file Value names, relative to the description.
std::vector<UINT8> FileBytes(const Node &Value, const Scenario &S);
// The network section's stack, NULL when the description has none.
sim::NetworkStack *RecoveryNetwork(Scenario &S);
// The storage section's volumes' device paths (end node included), in description order.
const std::vector<std::vector<UINT8>> &RecoveryVolumePaths(Scenario &S);
// An image file's description: {"behaviour": "os-loader" | "returns", "signed", "reset", "status", "size",
// "subsystem"}.
sim::BootImage ImageOf(const Node &Value);
std::string ImageText(const sim::BootImage &Image);

}  // namespace platform_sim
