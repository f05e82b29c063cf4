#include "fwlib/PcdLib.h"

#include "fwlib/LibraryCaches.h"
#include "fwlib/UefiLib.h"

namespace {

constinit PCD_PROTOCOL *mPcd = nullptr;
constinit EFI_GET_PCD_INFO_PROTOCOL *mPcdInfo = nullptr;

EFI_GET_PCD_INFO_PROTOCOL *PcdInfo() {
  if (mPcdInfo == nullptr && gBS != nullptr) {
    EFI_GET_PCD_INFO_PROTOCOL *Found = nullptr;
    if (!EFI_ERROR(fwlib::LocateProtocol(&Found))) mPcdInfo = Found;
  }
  return mPcdInfo;
}

}  // namespace

namespace fwlib::detail {
void ResetPcdLibCache() {
  mPcd = nullptr;
  mPcdInfo = nullptr;
}
}  // namespace fwlib::detail

namespace fwlib {

// A failed search is not cached: the PCD driver may be dispatched later.
PCD_PROTOCOL *GetPcdProtocol() {
  if (mPcd == nullptr && gBS != nullptr) {
    PCD_PROTOCOL *Found = nullptr;
    if (!EFI_ERROR(LocateProtocol(&Found))) mPcd = Found;
  }
  return mPcd;
}

BOOLEAN PcdProtocolAvailable() { return GetPcdProtocol() != nullptr ? TRUE : FALSE; }

}  // namespace fwlib

using fwlib::GetPcdProtocol;

UINT8 LibPcdGet8(UINTN TokenNumber) {
  PCD_PROTOCOL *Pcd = GetPcdProtocol();
  return Pcd != nullptr ? Pcd->Get8(TokenNumber) : 0;
}
UINT16 LibPcdGet16(UINTN TokenNumber) {
  PCD_PROTOCOL *Pcd = GetPcdProtocol();
  return Pcd != nullptr ? Pcd->Get16(TokenNumber) : 0;
}
UINT32 LibPcdGet32(UINTN TokenNumber) {
  PCD_PROTOCOL *Pcd = GetPcdProtocol();
  return Pcd != nullptr ? Pcd->Get32(TokenNumber) : 0;
}
UINT64 LibPcdGet64(UINTN TokenNumber) {
  PCD_PROTOCOL *Pcd = GetPcdProtocol();
  return Pcd != nullptr ? Pcd->Get64(TokenNumber) : 0;
}
BOOLEAN LibPcdGetBool(UINTN TokenNumber) {
  PCD_PROTOCOL *Pcd = GetPcdProtocol();
  return Pcd != nullptr ? Pcd->GetBool(TokenNumber) : FALSE;
}
VOID *LibPcdGetPtr(UINTN TokenNumber) {
  PCD_PROTOCOL *Pcd = GetPcdProtocol();
  return Pcd != nullptr ? Pcd->GetPtr(TokenNumber) : nullptr;
}
UINTN LibPcdGetSize(UINTN TokenNumber) {
  PCD_PROTOCOL *Pcd = GetPcdProtocol();
  return Pcd != nullptr ? Pcd->GetSize(TokenNumber) : 0;
}

EFI_STATUS LibPcdSet8S(UINTN TokenNumber, UINT8 Value) {
  PCD_PROTOCOL *Pcd = GetPcdProtocol();
  return Pcd != nullptr ? Pcd->Set8(TokenNumber, Value) : EFI_NOT_FOUND;
}
EFI_STATUS LibPcdSet16S(UINTN TokenNumber, UINT16 Value) {
  PCD_PROTOCOL *Pcd = GetPcdProtocol();
  return Pcd != nullptr ? Pcd->Set16(TokenNumber, Value) : EFI_NOT_FOUND;
}
EFI_STATUS LibPcdSet32S(UINTN TokenNumber, UINT32 Value) {
  PCD_PROTOCOL *Pcd = GetPcdProtocol();
  return Pcd != nullptr ? Pcd->Set32(TokenNumber, Value) : EFI_NOT_FOUND;
}
EFI_STATUS LibPcdSet64S(UINTN TokenNumber, UINT64 Value) {
  PCD_PROTOCOL *Pcd = GetPcdProtocol();
  return Pcd != nullptr ? Pcd->Set64(TokenNumber, Value) : EFI_NOT_FOUND;
}
EFI_STATUS LibPcdSetBoolS(UINTN TokenNumber, BOOLEAN Value) {
  PCD_PROTOCOL *Pcd = GetPcdProtocol();
  return Pcd != nullptr ? Pcd->SetBool(TokenNumber, Value) : EFI_NOT_FOUND;
}
EFI_STATUS LibPcdSetPtrS(UINTN TokenNumber, UINTN *SizeOfBuffer, const VOID *Buffer) {
  if (SizeOfBuffer == nullptr || (Buffer == nullptr && *SizeOfBuffer != 0)) return EFI_INVALID_PARAMETER;
  PCD_PROTOCOL *Pcd = GetPcdProtocol();
  // The protocol takes a non-const buffer but only reads it.
  return Pcd != nullptr ? Pcd->SetPtr(TokenNumber, SizeOfBuffer, const_cast<VOID *>(Buffer)) : EFI_NOT_FOUND;
}

UINTN LibPcdGetSku() {
  EFI_GET_PCD_INFO_PROTOCOL *Info = PcdInfo();
  return Info != nullptr ? Info->GetSku() : 0;
}
