// The HOB list the PEI phase hands over (EDK II HobLib), walked defensively.
//
// Every walk stops at END_OF_HOB_LIST, at a HOB shorter than its generic
// header (8 bytes), at a GUID HOB shorter than its 24-byte header, after
// kMaxHobCount HOBs, and, when the list begins with a handoff HOB (PHIT) whose
// EfiEndOfHobList lies beyond it, at any HOB that would reach past the
// end-of-list HOB at that address. A walk that stops early finds nothing more.
#pragma once

#include "uefi/Base.h"
#include "uefi/Hob.h"

namespace fwlib {
inline constexpr UINTN kMaxHobCount = 65536;
}  // namespace fwlib

// The first HOB, from the HOB-list configuration table of gST; NULL when the
// table has none. Cached until the next image entry (LibInitialize).
VOID *GetHobList();

// The first HOB of type Type at or after HobStart; NULL when there is none.
VOID *GetNextHob(UINT16 Type, const VOID *HobStart);

// GetNextHob from the start of the list.
VOID *GetFirstHob(UINT16 Type);

// The first GUID-extension HOB named Guid at or after HobStart; NULL when none.
VOID *GetNextGuidHob(const EFI_GUID *Guid, const VOID *HobStart);

// GetNextGuidHob from the start of the list.
VOID *GetFirstGuidHob(const EFI_GUID *Guid);

// The data of a GUID HOB (found by the functions above): it starts 24 bytes
// into the HOB and, since HOB lengths are rounded up to 8, may end in pad bytes.
inline VOID *GET_GUID_HOB_DATA(const VOID *GuidHob) {
  return const_cast<UINT8 *>(static_cast<const UINT8 *>(GuidHob) + sizeof(EFI_HOB_GUID_TYPE));
}

inline UINTN GET_GUID_HOB_DATA_SIZE(const VOID *GuidHob) {
  const UINT16 Length = static_cast<const EFI_HOB_GENERIC_HEADER *>(GuidHob)->HobLength;
  return Length > sizeof(EFI_HOB_GUID_TYPE) ? Length - sizeof(EFI_HOB_GUID_TYPE) : 0;
}

namespace fwlib {

// The data of the first GUID HOB named Guid when it holds at least
// MinimumSize bytes; NULL otherwise (a HOB too short for the bytes read counts
// as absent). *DataSize (optional) gets the whole data size.
const VOID *GetFirstGuidHobData(const EFI_GUID *Guid, UINTN MinimumSize, UINTN *DataSize = nullptr);

// The walk itself over a list at HobStart, with no platform: the first HOB of
// Type (and, for GUID HOBs, named Guid when Guid is not NULL) at or after
// HobStart and wholly before HobEnd (NULL: no address bound); NULL when none.
const VOID *FindHob(const VOID *HobStart, const VOID *HobEnd, UINT16 Type, const EFI_GUID *Guid);

}  // namespace fwlib
