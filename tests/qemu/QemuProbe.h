// The probe driver's checks, the table its entry runs, and its entry point.
#pragma once

#include "tests/qemu/ProbeCheck.h"
#include "uefi/Uefi.h"

namespace qemu_probe {

struct ProbeEntry {
  const CHAR8 *Name;  // the name on the check's console line
  void (*Run)(Check &C);
};

// Device path to text and back through the platform's conversion protocols.
void CheckDevicePathText(Check &C);
void CheckDeviceNodeText(Check &C);

// The HOB list from the configuration table, walked to its end.
void CheckHobList(Check &C);

// The PCD protocols the platform's PCD driver installs.
void CheckPcd(Check &C);

// Runs every check, prints one line each and a summary; always EFI_SUCCESS,
// so the image stays loaded like any boot-service driver.
EFI_STATUS EFIAPI ProbeEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

}  // namespace qemu_probe
