// NextOption: the signed application behind the boot option that follows
// the recovery option in BootOrder. When the boot manager reaches it (the
// recovery option failed, or no request is pending and the platform did not
// end the run), it prints the Secure Boot state it runs under, so that a run
// can tell that no option ever ran with Secure Boot off, and resets cold.
#include "fwlib/Globals.h"
#include "fwlib/Print.h"
#include "tests/qemu/recovery/RecoveryQemu.h"

namespace recovery_qemu {
namespace {

EFI_STATUS EFIAPI NextEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  Print(u"NEXT OPTION: running with SecureBoot %u, cold reset\r\n", SecureBootNow());
  gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}

}  // namespace
}  // namespace recovery_qemu

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return fwlib::RunImageEntry(ImageHandle, SystemTable, recovery_qemu::NextEntry);
}
