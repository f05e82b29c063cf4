#include "recovery/TrustAnchors.h"

#include "fwlib/BaseMemory.h"
#include "fwlib/Globals.h"
#include "fwlib/MemoryAllocation.h"
#include "recovery/MgmtMessages.h"
#include "uefi/Protocol/ImageAuthentication.h"
#include "uefi/Protocol/TlsAuthentication.h"
#include "uefi/SystemTable.h"

namespace recovery {

namespace {

constexpr UINT32 kListHeaderSize = sizeof(EFI_SIGNATURE_LIST);
constexpr UINT32 kCreateAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kTrustAnchorCount = sizeof(TrustAnchorOwnerGuids) / sizeof(TrustAnchorOwnerGuids[0]);

// Appends one certificate as a list of its own under Owner, creating the
// variable when it is not there yet.
EFI_STATUS StoreCertificate(const UINT8 *Certificate, UINT32 Length, const EFI_GUID &Owner) {
  const UINT32 ListSize = kListHeaderSize + EFI_SIGNATURE_DATA_HEADER_SIZE + Length;
  auto *List = static_cast<UINT8 *>(AllocateZeroPool(ListSize));
  if (List == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_SIGNATURE_LIST Header = {};
  Header.SignatureType = gEfiCertX509Guid;
  Header.SignatureListSize = ListSize;
  Header.SignatureHeaderSize = 0;
  Header.SignatureSize = EFI_SIGNATURE_DATA_HEADER_SIZE + Length;
  CopyMem(List, &Header, sizeof(Header));
  CopyMem(List + kListHeaderSize, &Owner, sizeof(Owner));
  CopyMem(List + kListHeaderSize + EFI_SIGNATURE_DATA_HEADER_SIZE, Certificate, Length);

  UINTN Size = 0;
  EFI_STATUS Status =
      gRT->GetVariable(EFI_TLS_CA_CERTIFICATE_VARIABLE, &gEfiTlsCaCertificateGuid, nullptr, &Size, nullptr);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Status = gRT->SetVariable(EFI_TLS_CA_CERTIFICATE_VARIABLE, &gEfiTlsCaCertificateGuid,
                              kCreateAttributes | EFI_VARIABLE_APPEND_WRITE, ListSize, List);
  } else if (Status == EFI_NOT_FOUND) {
    Status = gRT->SetVariable(EFI_TLS_CA_CERTIFICATE_VARIABLE, &gEfiTlsCaCertificateGuid,
                              kCreateAttributes, ListSize, List);
  }
  // Any other answer of the size query writes nothing and is the status.
  FreePool(List);
  return Status;
}

enum class Walk { Match, NoMatch, Malformed };

// Finds the first X.509 entry of Owner in Data[0..Size), and checks every
// list on the way to the end: bytes too few for a list header, a list running
// past the data or shorter than its own header, entries below 16 bytes, or a
// size that is not a whole number of entries make the variable Malformed,
// whatever was found before it.
Walk FindOwnedEntry(const UINT8 *Data, UINTN Size, const EFI_GUID &Owner, UINTN *ListOffset, UINTN *EntryOffset,
                    EFI_SIGNATURE_LIST *Found) {
  bool Matched = false;
  UINTN Offset = 0;
  while (Offset < Size) {
    const UINTN Left = Size - Offset;
    if (Left < kListHeaderSize) return Walk::Malformed;
    EFI_SIGNATURE_LIST List;
    CopyMem(&List, Data + Offset, sizeof(List));
    const UINT64 Front = static_cast<UINT64>(kListHeaderSize) + List.SignatureHeaderSize;
    if (List.SignatureListSize > Left || List.SignatureListSize < Front ||
        List.SignatureSize < EFI_SIGNATURE_DATA_HEADER_SIZE || (List.SignatureListSize - Front) % List.SignatureSize != 0)
      return Walk::Malformed;
    if (!Matched && List.SignatureType == gEfiCertX509Guid) {
      const UINT64 Count = (List.SignatureListSize - Front) / List.SignatureSize;
      for (UINT64 I = 0; I < Count && !Matched; ++I) {
        const UINTN Entry = Offset + static_cast<UINTN>(Front + I * List.SignatureSize);
        EFI_GUID EntryOwner;
        CopyMem(&EntryOwner, Data + Entry, sizeof(EntryOwner));
        if (EntryOwner == Owner) {
          *ListOffset = Offset;
          *EntryOffset = Entry;
          *Found = List;
          Matched = true;
        }
      }
    }
    Offset += List.SignatureListSize;
  }
  return Matched ? Walk::Match : Walk::NoMatch;
}

}  // namespace

EFI_STATUS ProvisionTlsCaCertificates() {
  CertificateBuffer *Answer = nullptr;
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINT32 Index = 0; Index < kTrustAnchorCount; ++Index) {
    MGMT_MESSAGE_PROTOCOL *Protocol = nullptr;
    Status = OpenController(&Protocol);
    if (EFI_ERROR(Status)) break;
    // From pool: the answer is too large for a stack frame of the image.
    if (Answer == nullptr) Answer = static_cast<CertificateBuffer *>(AllocatePool(sizeof(CertificateBuffer)));
    if (Answer == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    Status = ExchangeTrustAnchor(Protocol, Index, Answer);
    if (EFI_ERROR(Status)) break;
    Status = StoreCertificate(Answer->Certificate, Answer->IndexOrLength, TrustAnchorOwnerGuids[Index]);
    if (EFI_ERROR(Status) || Answer->LastCertificate != 0) break;
  }
  if (Answer != nullptr) FreePool(Answer);
  return Status;
}

EFI_STATUS RemoveOwnedTlsCaCertificate(const EFI_GUID *OwnerGuid) {
  if (OwnerGuid == nullptr) return EFI_INVALID_PARAMETER;
  const CHAR16 *Name = EFI_TLS_CA_CERTIFICATE_VARIABLE;
  UINTN Size = 0;
  EFI_STATUS Status = gRT->GetVariable(Name, &gEfiTlsCaCertificateGuid, nullptr, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return Status;

  auto *Data = static_cast<UINT8 *>(AllocateZeroPool(Size));
  if (Data == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT32 Attributes = 0;
  UINTN ReadSize = Size;
  Status = gRT->GetVariable(Name, &gEfiTlsCaCertificateGuid, &Attributes, &ReadSize, Data);
  if (EFI_ERROR(Status)) {
    FreePool(Data);
    return Status;
  }
  auto *Result = static_cast<UINT8 *>(AllocateZeroPool(Size));
  if (Result == nullptr) {
    FreePool(Data);
    return EFI_OUT_OF_RESOURCES;
  }

  UINTN ListOffset = 0;
  UINTN EntryOffset = 0;
  EFI_SIGNATURE_LIST List = {};
  const Walk Found = FindOwnedEntry(Data, ReadSize, *OwnerGuid, &ListOffset, &EntryOffset, &List);
  if (Found == Walk::Match) {
    const bool OnlyEntry = List.SignatureListSize - kListHeaderSize - List.SignatureHeaderSize == List.SignatureSize;
    const UINTN CutAt = OnlyEntry ? ListOffset : EntryOffset;
    const UINTN CutSize = OnlyEntry ? List.SignatureListSize : List.SignatureSize;
    CopyMem(Result, Data, CutAt);
    CopyMem(Result + CutAt, Data + CutAt + CutSize, ReadSize - CutAt - CutSize);
    if (!OnlyEntry) {
      const UINT32 Shorter = List.SignatureListSize - List.SignatureSize;
      CopyMem(Result + ListOffset + __builtin_offsetof(EFI_SIGNATURE_LIST, SignatureListSize), &Shorter, sizeof(Shorter));
    }
    Status = gRT->SetVariable(Name, &gEfiTlsCaCertificateGuid, Attributes, ReadSize - CutSize, Result);
  } else {
    // A variable out of shape is left as it is, for its owners to mend.
    Status = Found == Walk::Malformed ? EFI_VOLUME_CORRUPTED : EFI_SUCCESS;
  }
  FreePool(Result);
  FreePool(Data);
  return Status;
}

}  // namespace recovery
