// Pool allocation through the boot services (EDK II MemoryAllocationLib).
// Every buffer is EfiBootServicesData; every function returns NULL when the
// pool refuses (or when boot services are not available).
#pragma once

#include "uefi/Base.h"

// AllocationSize bytes, contents undefined.
VOID *AllocatePool(UINTN AllocationSize);

// AllocationSize bytes, zero-filled.
VOID *AllocateZeroPool(UINTN AllocationSize);

// AllocationSize bytes copied from Buffer; NULL also when Buffer is NULL.
VOID *AllocateCopyPool(UINTN AllocationSize, const VOID *Buffer);

// A new buffer of NewSize bytes holding the first min(OldSize, NewSize) bytes
// of OldBuffer (which may be NULL); the rest is zero. OldBuffer is freed only
// on success, so on NULL the caller still owns it.
VOID *ReallocatePool(UINTN OldSize, UINTN NewSize, VOID *OldBuffer);

// Returns a buffer to the pool; NULL is ignored.
VOID FreePool(VOID *Buffer);
