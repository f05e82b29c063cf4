// RecoveryImage: the recovery image the HTTPS server hands out, an EFI
// application left unsigned on purpose (that it runs at all shows that Secure
// Boot was suspended). It prints where it was loaded from, ends boot services
// (the recovery driver hears of it) and resets cold, so that the run goes on
// to the boots that clean up after it.
#include "fwlib/Globals.h"
#include "fwlib/MemoryAllocation.h"
#include "fwlib/Print.h"
#include "fwlib/UefiLib.h"
#include "tests/qemu/recovery/RecoveryQemu.h"
#include "uefi/Protocol/LoadedImage.h"

namespace recovery_qemu {
namespace {

struct DEVICE_PATH_TO_TEXT {
  CHAR16 *(EFIAPI *NodeToText)(const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
  CHAR16 *(EFIAPI *PathToText)(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
};
constexpr EFI_GUID kDevicePathToTextGuid = EfiGuid("8B843E20-8132-4852-90CC-551A4E4A7F1C");
constexpr EFI_GUID kLoadedImageDevicePathGuid = EfiGuid("BC62157E-3E33-4FEC-9920-2D3B36D750DF");

EFI_STATUS EFIAPI ImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *) {
  VOID *Path = nullptr;
  VOID *Text = nullptr;
  CHAR16 *Name = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(ImageHandle, &kLoadedImageDevicePathGuid, &Path)) &&
      !EFI_ERROR(gBS->LocateProtocol(&kDevicePathToTextGuid, nullptr, &Text)))
    Name = static_cast<DEVICE_PATH_TO_TEXT *>(Text)->PathToText(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path), TRUE,
                                                                 TRUE);
  Print(u"RECOVERY IMAGE: running with SecureBoot %u from %s\r\n", SecureBootNow(), Name != nullptr ? Name : u"?");
  const EFI_STATUS Status = ExitBootServicesNow();
  SerialLine("RECOVERY IMAGE: ExitBootServices %a, cold reset",
             Status == EFI_SUCCESS ? "SUCCESS" : "FAIL");
  gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}

}  // namespace
}  // namespace recovery_qemu

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return fwlib::RunImageEntry(ImageHandle, SystemTable, recovery_qemu::ImageEntry);
}
