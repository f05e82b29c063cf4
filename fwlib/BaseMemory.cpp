/*
 * Provides raw memory and GUID helpers: copies and fills go to compiler builtins, comparison is a
 * plain byte loop, and the GUID functions reuse these over 16 bytes.
 */
#include "fwlib/BaseMemory.h"

// The builtins become calls to memmove/memset: libc's on the host, the
// image's own (fwlib/image/Intrinsics.cpp) in firmware.
VOID *CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  // A zero length ends here, so the builtin is not reached with pointers that may be null when
  // there is nothing to copy.
  if (Length == 0 || Destination == Source) return Destination;
  return __builtin_memmove(Destination, Source, Length);
}

VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  if (Length == 0) return Buffer;
  return __builtin_memset(Buffer, Value, Length);
}

VOID *ZeroMem(VOID *Buffer, UINTN Length) { return SetMem(Buffer, Length, 0); }

INTN CompareMem(const VOID *DestinationBuffer, const VOID *SourceBuffer, UINTN Length) {
  const UINT8 *Destination = static_cast<const UINT8 *>(DestinationBuffer);
  const UINT8 *Source = static_cast<const UINT8 *>(SourceBuffer);
  for (UINTN Index = 0; Index < Length; ++Index) {
    // Both bytes are widened before subtracting, so the sign survives: 0x01 against 0xFF gives
    // -254.
    if (Destination[Index] != Source[Index]) return static_cast<INTN>(Destination[Index]) - static_cast<INTN>(Source[Index]);
  }
  return 0;
}

BOOLEAN CompareGuid(const EFI_GUID *Guid1, const EFI_GUID *Guid2) {
  return CompareMem(Guid1, Guid2, sizeof(EFI_GUID)) == 0 ? TRUE : FALSE;
}

EFI_GUID *CopyGuid(EFI_GUID *DestinationGuid, const EFI_GUID *SourceGuid) {
  CopyMem(DestinationGuid, SourceGuid, sizeof(EFI_GUID));
  return DestinationGuid;
}
