// Entry glue of the HotPlugPaddingDxe image.
#include "fwlib/Globals.h"
#include "hotplug/HotPlugPaddingDxe.h"

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return fwlib::RunImageEntry(ImageHandle, SystemTable, hotplug::HotPlugPaddingEntry);
}
