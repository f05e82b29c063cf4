/*
 * Finds the HOB list through the system table and walks it by adding each header's length to the
 * current address. The lookups by type and by GUID end in FindHob, which they give the end address
 * that AnnouncedEnd works out from the list's first HOB. GetHobList remembers the list pointer
 * once found, so gST must be set before a first lookup can succeed.
 */
#include "fwlib/HobLib.h"

#include "fwlib/BaseMemory.h"
#include "fwlib/Globals.h"
#include "fwlib/LibraryCaches.h"

namespace {

constinit VOID *mHobList = nullptr;

// The end of the list the handoff HOB announces, when HobStart lies inside
// that list: the address of its end-of-list HOB, which the walk never needs
// to read (a list that lacks it then ends there too). NULL when unknown.
const VOID *AnnouncedEnd(const VOID *HobStart) {
  const VOID *List = GetHobList();
  if (List == nullptr) return nullptr;
  EFI_HOB_HANDOFF_INFO_TABLE Phit;
  // Only the generic header is copied at first; the larger handoff structure is read once the type
  // and length show that it is there.
  CopyMem(&Phit.Header, List, sizeof(Phit.Header));
  if (Phit.Header.HobType != EFI_HOB_TYPE_HANDOFF || Phit.Header.HobLength < sizeof(Phit)) return nullptr;
  CopyMem(&Phit, List, sizeof(Phit));
  const UINTN Start = reinterpret_cast<UINTN>(List);
  const UINTN EndHob = static_cast<UINTN>(Phit.EfiEndOfHobList);
  if (EndHob <= Start) return nullptr;
  const UINTN At = reinterpret_cast<UINTN>(HobStart);
  // A HobStart outside this list gets no bound, because the announced end says nothing about other
  // memory.
  if (At < Start || At >= EndHob) return nullptr;
  return reinterpret_cast<const VOID *>(EndHob);
}

}  // namespace

namespace fwlib::detail {
void ResetHobLibCache() { mHobList = nullptr; }
}  // namespace fwlib::detail

namespace fwlib {

const VOID *FindHob(const VOID *HobStart, const VOID *HobEnd, UINT16 Type, const EFI_GUID *Guid) {
  if (HobStart == nullptr) return nullptr;
  UINTN At = reinterpret_cast<UINTN>(HobStart);
  const UINTN End = reinterpret_cast<UINTN>(HobEnd);
  for (UINTN Count = 0; Count < kMaxHobCount; ++Count) {
    // Testing At against End first keeps the subtraction from wrapping. With End at 0x1100, a
    // 16-byte HOB at 0x10F8 has 8 bytes left: enough to read its header, but the later length test
    // rejects it.
    if (HobEnd != nullptr && (At >= End || End - At < sizeof(EFI_HOB_GENERIC_HEADER))) return nullptr;
    // Copied out, since a hostile list need not keep HOBs 8-byte aligned.
    EFI_HOB_GENERIC_HEADER Header;
    CopyMem(&Header, reinterpret_cast<const VOID *>(At), sizeof(Header));
    // This comes before the type match, so a search for the end-of-list type itself also gives
    // NULL.
    if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return nullptr;
    // A length of zero would otherwise keep the walk on the same HOB until the count ran out.
    if (Header.HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;
    if (HobEnd != nullptr && End - At < Header.HobLength) return nullptr;
    if (At + Header.HobLength < At) return nullptr;
    if (Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION && Header.HobLength < sizeof(EFI_HOB_GUID_TYPE)) return nullptr;
    if (Header.HobType == Type) {
      if (Type != EFI_HOB_TYPE_GUID_EXTENSION || Guid == nullptr) return reinterpret_cast<const VOID *>(At);
      EFI_GUID Name;
      CopyMem(&Name, reinterpret_cast<const VOID *>(At + sizeof(EFI_HOB_GENERIC_HEADER)), sizeof(Name));
      if (Name == *Guid) return reinterpret_cast<const VOID *>(At);
    }
    At += Header.HobLength;
  }
  return nullptr;
}

const VOID *GetFirstGuidHobData(const EFI_GUID *Guid, UINTN MinimumSize, UINTN *DataSize) {
  if (DataSize != nullptr) *DataSize = 0;
  const VOID *Hob = GetFirstGuidHob(Guid);
  if (Hob == nullptr) return nullptr;
  const UINTN Size = GET_GUID_HOB_DATA_SIZE(Hob);
  // On this path *DataSize keeps the 0 written at the start.
  if (Size < MinimumSize) return nullptr;
  if (DataSize != nullptr) *DataSize = Size;
  return GET_GUID_HOB_DATA(Hob);
}

}  // namespace fwlib

VOID *GetHobList() {
  // An unsuccessful search leaves mHobList null, so the next call looks through the table again.
  if (mHobList != nullptr || gST == nullptr || gST->ConfigurationTable == nullptr) return mHobList;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; ++Index) {
    if (gST->ConfigurationTable[Index].VendorGuid == gEfiHobListGuid) {
      mHobList = gST->ConfigurationTable[Index].VendorTable;
      break;
    }
  }
  return mHobList;
}

VOID *GetNextHob(UINT16 Type, const VOID *HobStart) {
  return const_cast<VOID *>(fwlib::FindHob(HobStart, AnnouncedEnd(HobStart), Type, nullptr));
}

VOID *GetFirstHob(UINT16 Type) { return GetNextHob(Type, GetHobList()); }

VOID *GetNextGuidHob(const EFI_GUID *Guid, const VOID *HobStart) {
  if (Guid == nullptr) return nullptr;
  return const_cast<VOID *>(fwlib::FindHob(HobStart, AnnouncedEnd(HobStart), EFI_HOB_TYPE_GUID_EXTENSION, Guid));
}

VOID *GetFirstGuidHob(const EFI_GUID *Guid) { return GetNextGuidHob(Guid, GetHobList()); }
