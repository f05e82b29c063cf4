// BoardHooksProtocol: the family's hook table, and the hooks themselves.
#pragma once

#include "uefi/Base.h"

namespace board {

inline constexpr EFI_GUID gBoardHooksProtocolGuid = EfiGuid("78DBCABF-C544-4E6F-AF3A-7117D9424ED1");
inline constexpr EFI_GUID gPlatformDataHobGuid = EfiGuid("9B2071D4-B054-4E0C-8D09-11CF8B9F0323");

typedef EFI_STATUS(EFIAPI *BOARD_HOOK)(VOID);

// A null member means the family has no hook for that event.
struct BoardHooksProtocol {
  BOARD_HOOK OnPciEnumerationComplete;
  BOARD_HOOK OnReadyToBoot;
  BOARD_HOOK OnExitBootServices;
};
static_assert(sizeof(BoardHooksProtocol) == 24);

// The hook tables of families 2, 3, 4 and 7; the installed one is the
// protocol interface itself.
extern const BoardHooksProtocol kFamily2Hooks;
extern const BoardHooksProtocol kFamily3Hooks;
extern const BoardHooksProtocol kFamily4Hooks;
extern const BoardHooksProtocol kFamily7Hooks;

// Post-enumeration hooks: the board's override lists, entry table, PCDs and
// board information. Always EFI_SUCCESS.
EFI_STATUS EFIAPI Family2PciEnumerationComplete();
EFI_STATUS EFIAPI Family3PciEnumerationComplete();
EFI_STATUS EFIAPI Family4PciEnumerationComplete();
EFI_STATUS EFIAPI Family7PciEnumerationComplete();

// Shared ready-to-boot hook: sets PCD 503 TRUE when the platform data HOB
// reports one of two conditions on a platform whose PCD 249 is 2, 3 or 4.
// Always EFI_SUCCESS.
EFI_STATUS EFIAPI BoardReadyToBoot();

// Shared exit-boot-services hook: nothing to do. Always EFI_SUCCESS.
EFI_STATUS EFIAPI BoardExitBootServices();

// Stores the board id (PCD 31) in *BoardId. EFI_SUCCESS; EFI_INVALID_PARAMETER
// for a null pointer. Other modules call it through the address in PCD 513.
EFI_STATUS EFIAPI QueryBoardId(UINT16 *BoardId);

// Installs a hook table as BoardHooksProtocol on a new handle. The status of
// InstallProtocolInterface; EFI_INVALID_PARAMETER for a null table.
EFI_STATUS InstallBoardHooks(const BoardHooksProtocol *Hooks);

// The platform data HOB must reach its byte 975, the last one the
// ready-to-boot hook reads.
inline constexpr UINTN kPlatformDataMinimumSize = 976;

}  // namespace board

EFI_BIND_PROTOCOL_GUID(board::BoardHooksProtocol, board::gBoardHooksProtocolGuid);
