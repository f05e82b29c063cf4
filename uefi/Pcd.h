// The EDK II and PI PCD protocols and the PCD information protocols.
#pragma once

#include "uefi/Base.h"

// Lays out the firmware tables through which drivers read, write and describe dynamic PCDs: an
// access table and an information table, each in an EDK II form and a PI form. A caller looks a
// table up by its GUID and names a PCD by token number, adding a token-space GUID for the PI form
// and the EDK II Ex slots. Slot order is the binary contract with the firmware, so asserts pin the
// sizes of the access tables. The two forms are not interchangeable, even where slot names match.
inline constexpr EFI_GUID gPcdProtocolGuid = EfiGuid("11B34006-D85B-4D0A-A290-D5A571310EF7");
inline constexpr EFI_GUID gEfiPcdProtocolGuid = EfiGuid("13A3F0F6-264A-3EF0-F2E0-DEC512342F34");
inline constexpr EFI_GUID gGetPcdInfoProtocolGuid = EfiGuid("5BE40F57-FA68-4610-BBBF-E9C5FCDAD365");
inline constexpr EFI_GUID gEfiGetPcdInfoProtocolGuid = EfiGuid("FD0F4478-0EFD-461D-BA2D-E58C45FD5F5E");

// Zero does not name a PCD, which lets it serve as the starting value of a GetNextToken walk.
inline constexpr UINTN PCD_INVALID_TOKEN_NUMBER = 0;

// The handler gets TokenData as writable memory of TokenDataSize bytes and has no context
// argument, so state of its own must be reachable some other way.
typedef VOID(EFIAPI *PCD_PROTOCOL_CALLBACK)(const EFI_GUID *CallBackGuid, UINTN CallBackToken, VOID *TokenData, UINTN TokenDataSize);

// EDK II's dynamic PCD access by token number; no This parameter.
struct PCD_PROTOCOL {
  VOID(EFIAPI *SetSku)(UINTN SkuId);
  UINT8(EFIAPI *Get8)(UINTN TokenNumber);
  UINT16(EFIAPI *Get16)(UINTN TokenNumber);
  UINT32(EFIAPI *Get32)(UINTN TokenNumber);
  UINT64(EFIAPI *Get64)(UINTN TokenNumber);
  VOID *(EFIAPI *GetPtr)(UINTN TokenNumber);
  BOOLEAN(EFIAPI *GetBool)(UINTN TokenNumber);
  UINTN(EFIAPI *GetSize)(UINTN TokenNumber);
  UINT8(EFIAPI *Get8Ex)(const EFI_GUID *Guid, UINTN TokenNumber);
  UINT16(EFIAPI *Get16Ex)(const EFI_GUID *Guid, UINTN TokenNumber);
  UINT32(EFIAPI *Get32Ex)(const EFI_GUID *Guid, UINTN TokenNumber);
  UINT64(EFIAPI *Get64Ex)(const EFI_GUID *Guid, UINTN TokenNumber);
  VOID *(EFIAPI *GetPtrEx)(const EFI_GUID *Guid, UINTN TokenNumber);
  BOOLEAN(EFIAPI *GetBoolEx)(const EFI_GUID *Guid, UINTN TokenNumber);
  UINTN(EFIAPI *GetSizeEx)(const EFI_GUID *Guid, UINTN TokenNumber);
  EFI_STATUS(EFIAPI *Set8)(UINTN TokenNumber, UINT8 Value);
  EFI_STATUS(EFIAPI *Set16)(UINTN TokenNumber, UINT16 Value);
  EFI_STATUS(EFIAPI *Set32)(UINTN TokenNumber, UINT32 Value);
  EFI_STATUS(EFIAPI *Set64)(UINTN TokenNumber, UINT64 Value);
  // SizeOfBuffer is a pointer because it also carries a size back: when the buffer exceeds the
  // PCD's maximum size, the call fails and stores that maximum there.
  EFI_STATUS(EFIAPI *SetPtr)(UINTN TokenNumber, UINTN *SizeOfBuffer, VOID *Buffer);
  EFI_STATUS(EFIAPI *SetBool)(UINTN TokenNumber, BOOLEAN Value);
  EFI_STATUS(EFIAPI *Set8Ex)(const EFI_GUID *Guid, UINTN TokenNumber, UINT8 Value);
  EFI_STATUS(EFIAPI *Set16Ex)(const EFI_GUID *Guid, UINTN TokenNumber, UINT16 Value);
  EFI_STATUS(EFIAPI *Set32Ex)(const EFI_GUID *Guid, UINTN TokenNumber, UINT32 Value);
  EFI_STATUS(EFIAPI *Set64Ex)(const EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value);
  EFI_STATUS(EFIAPI *SetPtrEx)(const EFI_GUID *Guid, UINTN TokenNumber, UINTN *SizeOfBuffer, VOID *Buffer);
  EFI_STATUS(EFIAPI *SetBoolEx)(const EFI_GUID *Guid, UINTN TokenNumber, BOOLEAN Value);
  EFI_STATUS(EFIAPI *CallbackOnSet)(const EFI_GUID *Guid, UINTN TokenNumber, PCD_PROTOCOL_CALLBACK CallBackFunction);
  EFI_STATUS(EFIAPI *CancelCallback)(const EFI_GUID *Guid, UINTN TokenNumber, PCD_PROTOCOL_CALLBACK CallBackFunction);
  // TokenNumber is read and then overwritten, so a walk feeds each result into the next call.
  EFI_STATUS(EFIAPI *GetNextToken)(const EFI_GUID *Guid, UINTN *TokenNumber);
  EFI_STATUS(EFIAPI *GetNextTokenSpace)(const EFI_GUID **Guid);
};
static_assert(sizeof(PCD_PROTOCOL) == 31 * 8);
static_assert(__builtin_offsetof(PCD_PROTOCOL, Set8) == 120 && __builtin_offsetof(PCD_PROTOCOL, SetBool) == 160);
static_assert(__builtin_offsetof(PCD_PROTOCOL, GetNextTokenSpace) == 240);
EFI_BIND_PROTOCOL_GUID(PCD_PROTOCOL, gPcdProtocolGuid);

// Guid is not const here, so this type differs from PCD_PROTOCOL_CALLBACK and a handler written
// for one does not convert to the other without a cast.
typedef VOID(EFIAPI *EFI_PCD_PROTOCOL_CALLBACK)(EFI_GUID *Guid, UINTN CallBackToken, VOID *TokenData, UINTN TokenDataSize);

// The PI form: every access is qualified by a token-space GUID.
struct EFI_PCD_PROTOCOL {
  VOID(EFIAPI *SetSku)(UINTN SkuId);
  UINT8(EFIAPI *Get8)(const EFI_GUID *Guid, UINTN TokenNumber);
  UINT16(EFIAPI *Get16)(const EFI_GUID *Guid, UINTN TokenNumber);
  UINT32(EFIAPI *Get32)(const EFI_GUID *Guid, UINTN TokenNumber);
  UINT64(EFIAPI *Get64)(const EFI_GUID *Guid, UINTN TokenNumber);
  VOID *(EFIAPI *GetPtr)(const EFI_GUID *Guid, UINTN TokenNumber);
  BOOLEAN(EFIAPI *GetBool)(const EFI_GUID *Guid, UINTN TokenNumber);
  UINTN(EFIAPI *GetSize)(const EFI_GUID *Guid, UINTN TokenNumber);
  // Slot 8, offset 64. The same offset in PCD_PROTOCOL holds Get8Ex, so a table reached through
  // the wrong type would read where a write was meant.
  EFI_STATUS(EFIAPI *Set8)(const EFI_GUID *Guid, UINTN TokenNumber, UINT8 Value);
  EFI_STATUS(EFIAPI *Set16)(const EFI_GUID *Guid, UINTN TokenNumber, UINT16 Value);
  EFI_STATUS(EFIAPI *Set32)(const EFI_GUID *Guid, UINTN TokenNumber, UINT32 Value);
  EFI_STATUS(EFIAPI *Set64)(const EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value);
  EFI_STATUS(EFIAPI *SetPtr)(const EFI_GUID *Guid, UINTN TokenNumber, UINTN *SizeOfValue, VOID *Buffer);
  EFI_STATUS(EFIAPI *SetBool)(const EFI_GUID *Guid, UINTN TokenNumber, BOOLEAN Value);
  EFI_STATUS(EFIAPI *CallbackOnSet)(const EFI_GUID *Guid, UINTN CallBackToken, EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
  EFI_STATUS(EFIAPI *CancelCallback)(const EFI_GUID *Guid, UINTN CallBackToken, EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
  EFI_STATUS(EFIAPI *GetNextToken)(const EFI_GUID *Guid, UINTN *TokenNumber);
  EFI_STATUS(EFIAPI *GetNextTokenSpace)(const EFI_GUID **Guid);
};
static_assert(sizeof(EFI_PCD_PROTOCOL) == 18 * 8);
EFI_BIND_PROTOCOL_GUID(EFI_PCD_PROTOCOL, gEfiPcdProtocolGuid);

// The values do not follow the getter order: BOOL is 4 and PTR is 5, while GetPtr comes before
// GetBool in both access tables, so a type cannot be used as a slot index.
enum EFI_PCD_TYPE : UINT32 { EFI_PCD_TYPE_8, EFI_PCD_TYPE_16, EFI_PCD_TYPE_32, EFI_PCD_TYPE_64, EFI_PCD_TYPE_BOOL, EFI_PCD_TYPE_PTR };

struct EFI_PCD_INFO {
  EFI_PCD_TYPE PcdType;
  UINTN PcdSize;
  // May be NULL, since a platform can be built without PCD names.
  CHAR8 *PcdName;
};
static_assert(sizeof(EFI_PCD_INFO) == 24);

// PI: GetSku returns the current SKU id, 0 when none was set.
struct EFI_GET_PCD_INFO_PROTOCOL {
  EFI_STATUS(EFIAPI *GetInfo)(const EFI_GUID *Guid, UINTN TokenNumber, EFI_PCD_INFO *PcdInfo);
  UINTN(EFIAPI *GetSku)(VOID);
};
EFI_BIND_PROTOCOL_GUID(EFI_GET_PCD_INFO_PROTOCOL, gEfiGetPcdInfoProtocolGuid);

struct GET_PCD_INFO_PROTOCOL {
  EFI_STATUS(EFIAPI *GetInfo)(UINTN TokenNumber, EFI_PCD_INFO *PcdInfo);
  EFI_STATUS(EFIAPI *GetInfoEx)(const EFI_GUID *Guid, UINTN TokenNumber, EFI_PCD_INFO *PcdInfo);
  // Third slot, offset 16; in EFI_GET_PCD_INFO_PROTOCOL GetSku is second, at offset 8, where this
  // table has GetInfoEx.
  UINTN(EFIAPI *GetSku)(VOID);
};
EFI_BIND_PROTOCOL_GUID(GET_PCD_INFO_PROTOCOL, gGetPcdInfoProtocolGuid);
