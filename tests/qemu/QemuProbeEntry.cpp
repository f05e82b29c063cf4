// The image entry of the probe driver.
#include "fwlib/Globals.h"
#include "tests/qemu/QemuProbe.h"

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return fwlib::RunImageEntry(ImageHandle, SystemTable, qemu_probe::ProbeEntryPoint);
}
