// BoardQemuCheck: prints the board-information variables as OVMF's variable
// store holds them after BoardConfigDxe ran:
//   BOARDVAR <name> attributes 0x<attributes> size <size> <bytes in hex>
// or BOARDVAR <name> missing (status 0x...).
#include "board/BoardInfo.h"
#include "fwlib/Globals.h"
#include "fwlib/Print.h"
#include "uefi/Uefi.h"

namespace board_qemu {
namespace {

VOID PrintVariable(const CHAR16 *Name, const EFI_GUID *Guid) {
  UINT8 Data[128];
  UINTN Size = sizeof(Data);
  UINT32 Attributes = 0;
  const EFI_STATUS Status = gRT->GetVariable(Name, Guid, &Attributes, &Size, Data);
  if (EFI_ERROR(Status)) {
    Print(u"BOARDVAR %s missing (status 0x%lX)\r\n", Name, Status);
    return;
  }
  CHAR16 Hex[2 * sizeof(Data) + 1];
  for (UINTN I = 0; I < Size; ++I) UnicodeSPrint(&Hex[2 * I], 3 * sizeof(CHAR16), u"%02X", Data[I]);
  Hex[2 * Size] = 0;
  Print(u"BOARDVAR %s attributes 0x%X size %lu %s\r\n", Name, Attributes, Size, static_cast<const CHAR16 *>(Hex));
}

EFI_STATUS EFIAPI CheckEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  PrintVariable(board::kBoardInfoSetupName, &board::gBoardInfoSetupVariableGuid);
  PrintVariable(board::kSetupVolatileDataName, &board::gSetupVariableGuid);
  return EFI_SUCCESS;
}

}  // namespace
}  // namespace board_qemu

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return fwlib::RunImageEntry(ImageHandle, SystemTable, board_qemu::CheckEntry);
}
