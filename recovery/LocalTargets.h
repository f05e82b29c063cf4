// The local recovery targets the controller is told of when no recovery boot
// is being set up: the OEM pre-boot applications of the driver's own table,
// then every volume that holds a Windows recovery environment next to the
// Windows boot manager. Both fill entries of the boot-target list at the
// index *Count and move it on; the list holds kMaxBootTargets entries.
#pragma once

#include "recovery/BootRecords.h"
#include "uefi/Base.h"
#include "uefi/Protocol/File.h"

namespace recovery {

// One OEM pre-boot application: its description and its file path (no device
// in front of it). The table ends with a pair of NULL pointers.
struct OemPbaPair {
  const CHAR16 *Description;
  const CHAR16 *Path;
};
extern const OemPbaPair OemPbaTable[];

inline constexpr UINT32 kTargetTypePba = 1;
inline constexpr UINT32 kTargetTypeWinRe = 2;

inline constexpr const CHAR16 *kWinReBcdPath = u"\\EFI\\Microsoft\\Recovery\\BCD";
inline constexpr const CHAR16 *kWindowsBootManagerPath = u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi";
inline constexpr const CHAR16 *kWinReTargetSuffix = u"WinRe";

// One entry of type 1 per pair of OemPbaTable, in table order.
// @retval EFI_INVALID_PARAMETER  Count is NULL.
// @retval EFI_BUFFER_TOO_SMALL   a pair found the list full (*Count stays).
EFI_STATUS DiscoverOemPbaTargets(BootTargetEntry *Entries, UINT16 *Count);

// One entry of type 2 per file system, in handle order, whose media is present
// and whose volume holds both Windows files with a size above 0; its path is
// the volume's device-path text, a slash and the boot manager's file path
// (cut at 299 characters).
// @retval EFI_INVALID_PARAMETER  Count is NULL.
// @retval EFI_BUFFER_TOO_SMALL   a qualifying volume found the list full.
// @retval other                  the description or the handle search failed
//                                (no volume looked at).
EFI_STATUS DiscoverWinReTargets(BootTargetEntry *Entries, UINT16 *Count);

// *Present FALSE first, TRUE only when FileName opens for reading from Root
// and its size is above 0 (an empty file counts as absent).
// Every file it opens is closed again, on every path.
// @retval EFI_OUT_OF_RESOURCES  no buffer for the file information.
// @retval EFI_DEVICE_ERROR      the size query was answered without the size of
//                               a file information record.
// @retval other                 the open's, the information's or the close's status.
EFI_STATUS IsFilePresent(EFI_FILE_PROTOCOL *Root, const CHAR16 *FileName, BOOLEAN *Present);

}  // namespace recovery
