// Platform data a driver reads at start-up: the HOB list the PEI phase left
// and the dynamic PCD database behind the PCD protocols.
#include "fwlib/BaseMemory.h"
#include "fwlib/HobLib.h"
#include "fwlib/PcdLib.h"
#include "fwlib/UefiLib.h"
#include "tests/qemu/QemuProbe.h"

namespace qemu_probe {
namespace {

// No PEI module names a GUID HOB with this GUID.
inline constexpr EFI_GUID kAbsentHobGuid = EfiGuid("0BADF00D-0000-4000-8000-00000000B0B5");

}  // namespace

// The list starts with the PHIT, every HOB is well formed up to the end HOB,
// and the GUID lookups find the first HOB of a name and nothing for an unknown one.
void CheckHobList(Check &C) {
  const VOID *List = GetHobList();
  if (!C.Expect(List != nullptr, u"GetHobList gave NULL")) return;
  const auto *Phit = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(List);
  if (!C.Expect(Phit->Header.HobType == EFI_HOB_TYPE_HANDOFF, u"first HOB is not the PHIT") ||
      !C.Expect(Phit->Version == EFI_HOB_HANDOFF_TABLE_VERSION, u"PHIT version is not 9") ||
      !C.Expect(GetFirstHob(EFI_HOB_TYPE_HANDOFF) == List, u"GetFirstHob(HANDOFF) is not the list start"))
    return;

  // Our own walk, bounded by a HOB count only: in DXE the core has copied the
  // list into pool memory, so the PHIT's EfiEndOfHobList may still point
  // into the old copy and is no bound. The line says which case this is.
  const auto *Hob = static_cast<const UINT8 *>(List);
  const UINT8 *EndHob = nullptr;
  UINTN Count = 0, GuidHobs = 0;
  const EFI_HOB_GUID_TYPE *FirstGuidHob = nullptr;
  while (Count < fwlib::kMaxHobCount) {
    const auto *Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Hob);
    ++Count;
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      EndHob = Hob;
      break;
    }
    if (Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) break;
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      if (Header->HobLength < sizeof(EFI_HOB_GUID_TYPE)) break;
      if (FirstGuidHob == nullptr) FirstGuidHob = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Hob);
      ++GuidHobs;
    }
    Hob += Header->HobLength;
  }
  const bool EndFieldHolds = EndHob != nullptr && static_cast<UINTN>(Phit->EfiEndOfHobList) == reinterpret_cast<UINTN>(EndHob);
  // The library's walk must see every GUID HOB ours saw.
  UINTN LibraryGuidHobs = 0;
  for (const VOID *Next = GetFirstHob(EFI_HOB_TYPE_GUID_EXTENSION); Next != nullptr && LibraryGuidHobs <= GuidHobs;
       Next = GetNextHob(EFI_HOB_TYPE_GUID_EXTENSION, static_cast<const UINT8 *>(Next) +
                                                          static_cast<const EFI_HOB_GENERIC_HEADER *>(Next)->HobLength))
    ++LibraryGuidHobs;
  if (!C.Expect(EndHob != nullptr, u"walk did not reach the end HOB") ||
      !C.Expect(LibraryGuidHobs == GuidHobs, u"GetNextHob saw another number of GUID HOBs") ||
      !C.Expect(FirstGuidHob != nullptr, u"no GUID HOB at all") ||
      !C.Expect(GetFirstGuidHob(&FirstGuidHob->Name) == FirstGuidHob, u"GetFirstGuidHob missed the first GUID HOB") ||
      !C.Expect(GetFirstGuidHob(&kAbsentHobGuid) == nullptr, u"unknown GUID HOB found") ||
      !C.Expect(fwlib::GetFirstGuidHobData(&kAbsentHobGuid, 1) == nullptr, u"unknown GUID HOB data found"))
    return;
  C.Detail(u"PHIT, %lu HOBs (%lu GUID HOBs) to the end HOB, EfiEndOfHobList %a", Count, GuidHobs,
           EndFieldHolds ? "at it" : "stale");
}

// Both PCD protocols are there, the first token of the default token space
// reads through our PcdLib, and the SKU comes from the info protocol when
// the platform installs it.
void CheckPcd(Check &C) {
  if (!C.Expect(fwlib::PcdProtocolAvailable() == TRUE, u"PCD_PROTOCOL not located")) return;
  PCD_PROTOCOL *Pcd = fwlib::GetPcdProtocol();
  EFI_PCD_PROTOCOL *PiPcd = nullptr;
  EFI_STATUS Status = fwlib::LocateProtocol(&PiPcd);
  if (EFI_ERROR(Status)) {
    C.Fail(u"LocateProtocol(EFI_PCD_PROTOCOL)", Status);
    return;
  }

  UINTN Token = PCD_INVALID_TOKEN_NUMBER;
  Status = Pcd->GetNextToken(nullptr, &Token);
  if (EFI_ERROR(Status)) {
    C.Fail(u"GetNextToken", Status);
    return;
  }
  if (!C.Expect(Token != PCD_INVALID_TOKEN_NUMBER, u"GetNextToken gave the invalid token") ||
      !C.Expect(LibPcdGetSize(Token) == Pcd->GetSize(Token), u"LibPcdGetSize differs from the protocol"))
    return;
  // A typed token reads the same datum as the protocol, whatever its value.
  if (Pcd->GetSize(Token) == 1 &&
      !C.Expect(fwlib::PcdGet(fwlib::PcdToken8{Token}) == Pcd->Get8(Token), u"PcdGet(PcdToken8) differs from Get8"))
    return;

  EFI_GET_PCD_INFO_PROTOCOL *Info = nullptr;
  if (EFI_ERROR(fwlib::LocateProtocol(&Info))) {
    C.Detail(u"first token %lu (%lu bytes), no PCD info protocol", Token, LibPcdGetSize(Token));
    return;
  }
  const UINTN Sku = Info->GetSku();
  if (!C.Expect(LibPcdGetSku() == Sku, u"LibPcdGetSku differs from the info protocol")) return;
  C.Detail(u"first token %lu (%lu bytes), SKU %lu", Token, LibPcdGetSize(Token), Sku);
}

}  // namespace qemu_probe
