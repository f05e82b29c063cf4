/*
 * Wraps the boot services pool calls so that a failure shows as a null pointer. The zeroing,
 * copying and resizing variants build on AllocatePool, and ReallocatePool gives the old buffer
 * back through FreePool.
 */
#include "fwlib/MemoryAllocation.h"

#include "fwlib/BaseMemory.h"
#include "fwlib/Globals.h"

VOID *AllocatePool(UINTN AllocationSize) {
  if (gBS == nullptr) return nullptr;
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, AllocationSize, &Buffer))) return nullptr;
  return Buffer;
}

VOID *AllocateZeroPool(UINTN AllocationSize) {
  VOID *Buffer = AllocatePool(AllocationSize);
  if (Buffer != nullptr) ZeroMem(Buffer, AllocationSize);
  return Buffer;
}

VOID *AllocateCopyPool(UINTN AllocationSize, const VOID *Buffer) {
  // A null Buffer is accepted with size 0, as there is nothing to copy.
  if (Buffer == nullptr && AllocationSize != 0) return nullptr;
  VOID *Copy = AllocatePool(AllocationSize);
  if (Copy != nullptr) CopyMem(Copy, Buffer, AllocationSize);
  return Copy;
}

VOID *ReallocatePool(UINTN OldSize, UINTN NewSize, VOID *OldBuffer) {
  VOID *NewBuffer = AllocateZeroPool(NewSize);
  if (NewBuffer != nullptr && OldBuffer != nullptr) {
    // Shrinking from 64 to 16 bytes copies 16; growing from 16 to 64 copies 16 and leaves 48 zero.
    CopyMem(NewBuffer, OldBuffer, OldSize < NewSize ? OldSize : NewSize);
    FreePool(OldBuffer);
  }
  return NewBuffer;
}

VOID FreePool(VOID *Buffer) {
  if (Buffer == nullptr || gBS == nullptr) return;
  gBS->FreePool(Buffer);
}
