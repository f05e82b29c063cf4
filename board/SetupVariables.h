// The setup variables the board driver overrides or refreshes: names, vendor
// GUIDs, sizes and the PCD pairs that publish their override lists.
#pragma once

#include "board/BoardPcds.h"

namespace board {

inline constexpr EFI_GUID gSetupVariableGuid = EfiGuid("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");
inline constexpr EFI_GUID gSaSetupVariableGuid = EfiGuid("72C5E28C-7783-43A1-8767-FAD73FCCAFA4");
inline constexpr EFI_GUID gCpuSetupVariableGuid = EfiGuid("B08F97FF-E6E8-4193-A997-5E9E9B0ADB32");
inline constexpr EFI_GUID gSovelSetupVariableGuid = EfiGuid("4570B7F1-ADE8-4943-8DC3-406472842384");
inline constexpr EFI_GUID gZentorSetupVariableGuid = EfiGuid("5432122D-D034-49D2-A6DE-65A829EB4C74");
inline constexpr EFI_GUID gBoardInfoSetupVariableGuid = EfiGuid("1E785E1A-8EC4-49E4-8275-FBBDEDED18E7");

// A setup variable with overrides: the size the source tables carry and the
// 64-bit PCDs that receive the address and the item count of its final list.
struct SetupVariable {
  const CHAR16 *Name;
  const EFI_GUID *Guid;
  UINT64 Size;
  fwlib::PcdToken64 AddressPcd;
  fwlib::PcdToken64 CountPcd;
};

inline constexpr SetupVariable kSetupVariable{u"Setup", &gSetupVariableGuid, 3224, kPcdSetupOverrides, kPcdSetupOverrideCount};
inline constexpr SetupVariable kSaSetupVariable{u"SaSetup", &gSaSetupVariableGuid, 1400, kPcdSaSetupOverrides, kPcdSaSetupOverrideCount};
inline constexpr SetupVariable kCpuSetupVariable{u"CpuSetup", &gCpuSetupVariableGuid, 961, kPcdCpuSetupOverrides, kPcdCpuSetupOverrideCount};
inline constexpr SetupVariable kSovelSetupVariable{u"SovelSetup", &gSovelSetupVariableGuid, 2061, kPcdSovelSetupOverrides, kPcdSovelSetupOverrideCount};
inline constexpr SetupVariable kZentorSetupVariable{u"ZentorSetup", &gZentorSetupVariableGuid, 54, kPcdZentorSetupOverrides, kPcdZentorSetupOverrideCount};

// In the order the publisher compares names.
inline constexpr const SetupVariable *kOverrideVariables[] = {
    &kSetupVariable, &kSaSetupVariable, &kCpuSetupVariable, &kSovelSetupVariable, &kZentorSetupVariable,
};

// The board-information variables.
inline constexpr const CHAR16 *kSetupVolatileDataName = u"SetupVolatileData";  // vendor: gSetupVariableGuid
inline constexpr const CHAR16 *kBoardInfoSetupName = u"BoardInfoSetup";
inline constexpr UINTN kSetupVolatileDataSize = 109;
inline constexpr UINTN kBoardInfoSetupSize = 15;

}  // namespace board
