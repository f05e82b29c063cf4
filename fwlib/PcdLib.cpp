/*
 * Forwards PCD reads and writes to a protocol that is looked up on demand and then remembered.
 * Each LibPcd getter or setter by token names a protocol member and a fallback value, and CallPcd
 * either calls that member or returns the fallback. The SKU query uses a second protocol with its
 * own cached pointer, so either can be present without the other. ResetPcdLibCache clears both
 * pointers together.
 */
#include "fwlib/PcdLib.h"

#include "fwlib/LibraryCaches.h"
#include "fwlib/UefiLib.h"

namespace {

constinit PCD_PROTOCOL *mPcd = nullptr;
constinit EFI_GET_PCD_INFO_PROTOCOL *mPcdInfo = nullptr;

EFI_GET_PCD_INFO_PROTOCOL *PcdInfo() {
  // Without boot services no search is made, but a pointer found earlier is still returned.
  if (mPcdInfo == nullptr && gBS != nullptr) {
    EFI_GET_PCD_INFO_PROTOCOL *Found = nullptr;
    // A failure leaves mPcdInfo null, so the next call searches again.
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

namespace {

// Calls one PCD_PROTOCOL member, or answers Absent when the platform has no
// PCD database.
template <class Slot, class Result, class... Args>
Result CallPcd(Slot PCD_PROTOCOL::*Member, Result Absent, Args... Arguments) {
  // Member selects which function pointer to call. Result takes its type from Absent, which is why
  // the callers spell out typed zeros.
  PCD_PROTOCOL *Pcd = fwlib::GetPcdProtocol();
  return Pcd != nullptr ? (Pcd->*Member)(Arguments...) : Absent;
}

}  // namespace

UINT8 LibPcdGet8(UINTN TokenNumber) { return CallPcd(&PCD_PROTOCOL::Get8, UINT8{0}, TokenNumber); }
UINT16 LibPcdGet16(UINTN TokenNumber) { return CallPcd(&PCD_PROTOCOL::Get16, UINT16{0}, TokenNumber); }
UINT32 LibPcdGet32(UINTN TokenNumber) { return CallPcd(&PCD_PROTOCOL::Get32, UINT32{0}, TokenNumber); }
UINT64 LibPcdGet64(UINTN TokenNumber) { return CallPcd(&PCD_PROTOCOL::Get64, UINT64{0}, TokenNumber); }
BOOLEAN LibPcdGetBool(UINTN TokenNumber) { return CallPcd(&PCD_PROTOCOL::GetBool, FALSE, TokenNumber); }
// A bare nullptr would make Result nullptr_t, which cannot carry the pointer that GetPtr returns.
VOID *LibPcdGetPtr(UINTN TokenNumber) { return CallPcd(&PCD_PROTOCOL::GetPtr, static_cast<VOID *>(nullptr), TokenNumber); }
UINTN LibPcdGetSize(UINTN TokenNumber) { return CallPcd(&PCD_PROTOCOL::GetSize, UINTN{0}, TokenNumber); }

EFI_STATUS LibPcdSet8S(UINTN TokenNumber, UINT8 Value) { return CallPcd(&PCD_PROTOCOL::Set8, EFI_NOT_FOUND, TokenNumber, Value); }
EFI_STATUS LibPcdSet16S(UINTN TokenNumber, UINT16 Value) { return CallPcd(&PCD_PROTOCOL::Set16, EFI_NOT_FOUND, TokenNumber, Value); }
EFI_STATUS LibPcdSet32S(UINTN TokenNumber, UINT32 Value) { return CallPcd(&PCD_PROTOCOL::Set32, EFI_NOT_FOUND, TokenNumber, Value); }
EFI_STATUS LibPcdSet64S(UINTN TokenNumber, UINT64 Value) { return CallPcd(&PCD_PROTOCOL::Set64, EFI_NOT_FOUND, TokenNumber, Value); }
EFI_STATUS LibPcdSetBoolS(UINTN TokenNumber, BOOLEAN Value) {
  return CallPcd(&PCD_PROTOCOL::SetBool, EFI_NOT_FOUND, TokenNumber, Value);
}
EFI_STATUS LibPcdSetPtrS(UINTN TokenNumber, UINTN *SizeOfBuffer, const VOID *Buffer) {
  // Tested before the protocol lookup, so bad arguments give EFI_INVALID_PARAMETER even when there
  // is no PCD protocol. A null Buffer may go with a size of 0.
  if (SizeOfBuffer == nullptr || (Buffer == nullptr && *SizeOfBuffer != 0)) return EFI_INVALID_PARAMETER;
  // The protocol takes a non-const buffer but only reads it.
  return CallPcd(&PCD_PROTOCOL::SetPtr, EFI_NOT_FOUND, TokenNumber, SizeOfBuffer, const_cast<VOID *>(Buffer));
}

UINTN LibPcdGetSku() {
  EFI_GET_PCD_INFO_PROTOCOL *Info = PcdInfo();
  return Info != nullptr ? Info->GetSku() : 0;
}
