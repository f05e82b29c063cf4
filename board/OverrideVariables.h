// The setup variables with override lists: names, vendor GUIDs, the sizes the
// source tables carry, and the PCD pairs that publish each final list.
#pragma once

#include "board/BoardPcds.h"
#include "platform/SetupVariables.h"

namespace board {

using platform::gCpuSetupVariableGuid;
using platform::gSaSetupVariableGuid;
using platform::gSetupVariableGuid;
using platform::gSovelSetupVariableGuid;
using platform::gZentorSetupVariableGuid;

// A setup variable with overrides: the size the source tables carry and the
// 64-bit PCDs that receive the address and the item count of its final list.
struct SetupVariable {
  const CHAR16 *Name;
  const EFI_GUID *Guid;
  UINT64 Size;
  fwlib::PcdToken64 AddressPcd;
  fwlib::PcdToken64 CountPcd;
};

inline constexpr SetupVariable kSetupVariable{platform::kSetupVariableName, &gSetupVariableGuid, 3224, kPcdSetupOverrides, kPcdSetupOverrideCount};
inline constexpr SetupVariable kSaSetupVariable{platform::kSaSetupVariableName, &gSaSetupVariableGuid, 1400, kPcdSaSetupOverrides, kPcdSaSetupOverrideCount};
inline constexpr SetupVariable kCpuSetupVariable{platform::kCpuSetupVariableName, &gCpuSetupVariableGuid, 961, kPcdCpuSetupOverrides, kPcdCpuSetupOverrideCount};
inline constexpr SetupVariable kSovelSetupVariable{platform::kSovelSetupVariableName, &gSovelSetupVariableGuid, 2061, kPcdSovelSetupOverrides, kPcdSovelSetupOverrideCount};
inline constexpr SetupVariable kZentorSetupVariable{platform::kZentorSetupVariableName, &gZentorSetupVariableGuid, 54, kPcdZentorSetupOverrides, kPcdZentorSetupOverrideCount};

// In the order the publisher compares names.
inline constexpr const SetupVariable *kOverrideVariables[] = {
    &kSetupVariable, &kSaSetupVariable, &kCpuSetupVariable, &kSovelSetupVariable, &kZentorSetupVariable,
};

}  // namespace board
