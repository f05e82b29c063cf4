// Entry glue of the BoardConfigDxe image.
#include "board/ModuleState.h"
#include "fwlib/Globals.h"

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return fwlib::RunImageEntry(ImageHandle, SystemTable, board::BoardConfigDxeEntry);
}
