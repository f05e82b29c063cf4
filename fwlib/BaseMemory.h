// Memory copy, fill and compare over raw buffers (EDK II BaseMemoryLib).
#pragma once

#include "uefi/Base.h"

// Copies Length bytes from Source to Destination; the regions may overlap.
// Returns Destination.
VOID *CopyMem(VOID *Destination, const VOID *Source, UINTN Length);

// Fills Length bytes of Buffer with Value. Returns Buffer.
VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value);

// Fills Length bytes of Buffer with zero. Returns Buffer.
VOID *ZeroMem(VOID *Buffer, UINTN Length);

// Compares Length bytes: 0 when equal, else the first differing byte of
// DestinationBuffer minus the one of SourceBuffer.
INTN CompareMem(const VOID *DestinationBuffer, const VOID *SourceBuffer, UINTN Length);

// TRUE when the two GUIDs are the same 16 bytes.
BOOLEAN CompareGuid(const EFI_GUID *Guid1, const EFI_GUID *Guid2);

// Copies a GUID and returns DestinationGuid.
EFI_GUID *CopyGuid(EFI_GUID *DestinationGuid, const EFI_GUID *SourceGuid);
