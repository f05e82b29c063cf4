/*
 * Keeps the firmware table pointers that other library code reads, and sets them before a driver's
 * entry runs.
 */
#include "fwlib/Globals.h"

#include "fwlib/LibraryCaches.h"

constinit EFI_HANDLE gImageHandle = nullptr;
constinit EFI_SYSTEM_TABLE *gST = nullptr;
constinit EFI_BOOT_SERVICES *gBS = nullptr;
constinit EFI_RUNTIME_SERVICES *gRT = nullptr;

namespace fwlib {

void LibInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  gST = SystemTable;
  // SystemTable must not be null, since both service tables are read from it here.
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  detail::ResetPcdLibCache();
  detail::ResetHobLibCache();
  detail::ResetDevicePathLibCache();
}

EFI_STATUS RunImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable, DriverEntryPoint Entry) {
  LibInitialize(ImageHandle, SystemTable);
  return Entry(ImageHandle, SystemTable);
}

}  // namespace fwlib
