// The two ways the simulated platform leaves driver code abruptly: a fault
// (the driver did something the platform refuses to let pass silently) and a
// reset (ResetSystem, which never returns).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "uefi/Uefi.h"

namespace sim {

// Thrown when driver code calls a service slot the platform does not simulate,
// frees memory it does not own, reads an unmapped address, reads an undeclared
// PCD, or uses boot services after ExitBootServices. Never caught by the
// platform: it fails the running test (GoogleTest reports the message) or ends
// the simulator command with an error.
class PlatformFault : public std::logic_error {
 public:
  explicit PlatformFault(const std::string &What) : std::logic_error(What) {}
};

// Throws a PlatformFault with the given text.
[[noreturn]] void Fault(const std::string &What);

// Thrown by ResetSystem after the reset is recorded. The boot loop catches it
// and starts the next boot; driver code never catches it.
class ResetException {
 public:
  ResetException(EFI_RESET_TYPE Type, EFI_STATUS Status, std::vector<UINT8> Data)
      : Type(Type), Status(Status), Data(std::move(Data)) {}
  EFI_RESET_TYPE Type;
  EFI_STATUS Status;
  std::vector<UINT8> Data;
};

}  // namespace sim
