// The platform's setup variables, written by the setup user interface and read
// by several drivers: their names and vendor GUIDs, defined once. Each driver
// keeps the offsets and sizes it reads next to its own code.
#pragma once

#include "uefi/Base.h"

namespace platform {

// "Setup" and "SetupVolatileData" share one vendor GUID.
inline constexpr EFI_GUID gSetupVariableGuid = EfiGuid("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");
inline constexpr EFI_GUID gSaSetupVariableGuid = EfiGuid("72C5E28C-7783-43A1-8767-FAD73FCCAFA4");
inline constexpr EFI_GUID gCpuSetupVariableGuid = EfiGuid("B08F97FF-E6E8-4193-A997-5E9E9B0ADB32");
inline constexpr EFI_GUID gSovelSetupVariableGuid = EfiGuid("4570B7F1-ADE8-4943-8DC3-406472842384");
inline constexpr EFI_GUID gZentorSetupVariableGuid = EfiGuid("5432122D-D034-49D2-A6DE-65A829EB4C74");

inline constexpr const CHAR16 *kSetupVariableName = u"Setup";
inline constexpr const CHAR16 *kSetupVolatileDataName = u"SetupVolatileData";
inline constexpr const CHAR16 *kSaSetupVariableName = u"SaSetup";
inline constexpr const CHAR16 *kCpuSetupVariableName = u"CpuSetup";
inline constexpr const CHAR16 *kSovelSetupVariableName = u"SovelSetup";
inline constexpr const CHAR16 *kZentorSetupVariableName = u"ZentorSetup";

}  // namespace platform
