// WinReStandIn: a signed stand-in for \EFI\Microsoft\Boot\bootmgfw.efi on the
// local recovery volume. It prints the load options it was started with (the
// text up to its terminating zero, then every further byte in hex), ends boot
// services and resets cold.
#include "fwlib/Globals.h"
#include "fwlib/Print.h"
#include "fwlib/UefiLib.h"
#include "tests/qemu/recovery/RecoveryQemu.h"
#include "uefi/Protocol/LoadedImage.h"

namespace recovery_qemu {
namespace {

EFI_STATUS EFIAPI StandInEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  if (EFI_ERROR(fwlib::HandleProtocol(ImageHandle, &Image))) return EFI_NOT_FOUND;
  const auto *Bytes = static_cast<const UINT8 *>(Image->LoadOptions);
  const UINT32 Size = Bytes != nullptr ? Image->LoadOptionsSize : 0;
  CHAR16 Text[128] = {};
  UINT32 At = 0;
  for (UINTN I = 0; At + 1 < Size && I + 1 < 128; At += 2, ++I) {
    const CHAR16 C = static_cast<CHAR16>(Bytes[At] | Bytes[At + 1] << 8);
    if (C == 0) {
      At += 2;
      break;
    }
    Text[I] = C;
  }
  CHAR16 Rest[200] = {};
  UINTN Length = 0;
  for (UINT32 I = At; I < Size && Length + 3 < 200; ++I)
    Length += UnicodeSPrint(Rest + Length, sizeof(Rest) - Length * sizeof(CHAR16), u"%02X", Bytes[I]);
  Print(u"WINRE STAND-IN: SecureBoot %u, load options %u bytes: \"%s\" then %s\r\n", SecureBootNow(), Size, Text,
        Length != 0 ? Rest : u"nothing");
  const EFI_STATUS Status = ExitBootServicesNow();
  SerialLine("WINRE STAND-IN: ExitBootServices %a, cold reset", Status == EFI_SUCCESS ? "SUCCESS" : "FAIL");
  gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}

}  // namespace
}  // namespace recovery_qemu

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return fwlib::RunImageEntry(ImageHandle, SystemTable, recovery_qemu::StandInEntry);
}
