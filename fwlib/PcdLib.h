// Dynamic PCDs by token number through the EDK II PCD_PROTOCOL (PcdLib).
//
// The protocol is located on first use and kept until the next image entry
// (LibInitialize). When the platform has none, nothing crashes: gets return
// 0, FALSE, NULL or size 0, sets return EFI_NOT_FOUND, and
// PcdProtocolAvailable() says FALSE, so a driver can detect the situation.
//
// Typed tokens keep a token and its type together:
//   constexpr fwlib::PcdToken8 kPcdBoardFamily{279};
//   UINT8 Family = fwlib::PcdGet(kPcdBoardFamily);
//   fwlib::PcdSet(kPcdBoardFamily, 2);
#pragma once

#include "uefi/Base.h"
#include "uefi/Pcd.h"

// Get by token number through PCD_PROTOCOL (0/FALSE/NULL without it).
UINT8 LibPcdGet8(UINTN TokenNumber);
UINT16 LibPcdGet16(UINTN TokenNumber);
UINT32 LibPcdGet32(UINTN TokenNumber);
UINT64 LibPcdGet64(UINTN TokenNumber);
BOOLEAN LibPcdGetBool(UINTN TokenNumber);
VOID *LibPcdGetPtr(UINTN TokenNumber);
UINTN LibPcdGetSize(UINTN TokenNumber);

// Set by token number; the protocol's status, or EFI_NOT_FOUND without it.
EFI_STATUS LibPcdSet8S(UINTN TokenNumber, UINT8 Value);
EFI_STATUS LibPcdSet16S(UINTN TokenNumber, UINT16 Value);
EFI_STATUS LibPcdSet32S(UINTN TokenNumber, UINT32 Value);
EFI_STATUS LibPcdSet64S(UINTN TokenNumber, UINT64 Value);
EFI_STATUS LibPcdSetBoolS(UINTN TokenNumber, BOOLEAN Value);
// *SizeOfBuffer in: bytes of Buffer; out (on EFI_INVALID_PARAMETER from the
// protocol): the token's maximum size. EFI_INVALID_PARAMETER also for NULL
// SizeOfBuffer, or NULL Buffer with a size.
EFI_STATUS LibPcdSetPtrS(UINTN TokenNumber, UINTN *SizeOfBuffer, const VOID *Buffer);

// The current SKU id from EFI_GET_PCD_INFO_PROTOCOL; 0 when it is absent.
UINTN LibPcdGetSku();

namespace fwlib {

// TRUE when PCD_PROTOCOL could be located (locating it if not yet done).
BOOLEAN PcdProtocolAvailable();

// The located protocol, or NULL.
PCD_PROTOCOL *GetPcdProtocol();

template <class T>
struct PcdToken {
  UINTN Number;
};
using PcdToken8 = PcdToken<UINT8>;
using PcdToken16 = PcdToken<UINT16>;
using PcdToken32 = PcdToken<UINT32>;
using PcdToken64 = PcdToken<UINT64>;
using PcdTokenBool = PcdToken<bool>;   // a BOOLEAN PCD (BOOLEAN itself is UINT8)
using PcdTokenPtr = PcdToken<VOID *>;  // a VOID* (buffer) PCD

inline UINT8 PcdGet(PcdToken8 Token) { return LibPcdGet8(Token.Number); }
inline UINT16 PcdGet(PcdToken16 Token) { return LibPcdGet16(Token.Number); }
inline UINT32 PcdGet(PcdToken32 Token) { return LibPcdGet32(Token.Number); }
inline UINT64 PcdGet(PcdToken64 Token) { return LibPcdGet64(Token.Number); }
inline BOOLEAN PcdGet(PcdTokenBool Token) { return LibPcdGetBool(Token.Number); }
inline VOID *PcdGet(PcdTokenPtr Token) { return LibPcdGetPtr(Token.Number); }

// The value is passed as the token's own type; a wider value must be cast
// explicitly by the caller. Returns the protocol's status or EFI_NOT_FOUND.
inline EFI_STATUS PcdSet(PcdToken8 Token, UINT8 Value) { return LibPcdSet8S(Token.Number, Value); }
inline EFI_STATUS PcdSet(PcdToken16 Token, UINT16 Value) { return LibPcdSet16S(Token.Number, Value); }
inline EFI_STATUS PcdSet(PcdToken32 Token, UINT32 Value) { return LibPcdSet32S(Token.Number, Value); }
inline EFI_STATUS PcdSet(PcdToken64 Token, UINT64 Value) { return LibPcdSet64S(Token.Number, Value); }
inline EFI_STATUS PcdSet(PcdTokenBool Token, BOOLEAN Value) { return LibPcdSetBoolS(Token.Number, Value); }
inline EFI_STATUS PcdSet(PcdTokenPtr Token, UINTN *SizeOfBuffer, const VOID *Buffer) {
  return LibPcdSetPtrS(Token.Number, SizeOfBuffer, Buffer);
}

// The current size of a token's datum (0 without the protocol).
template <class T>
UINTN PcdGetSize(PcdToken<T> Token) {
  return LibPcdGetSize(Token.Number);
}

}  // namespace fwlib
