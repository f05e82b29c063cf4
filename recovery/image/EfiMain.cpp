// Entry glue of the KelvaneBootDxe image. The driver's own entry comes first:
// it refuses an old system table before the library is set up.
#include "recovery/RecoveryProtocol.h"

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return recovery::KelvaneBootImageEntry(ImageHandle, SystemTable);
}
