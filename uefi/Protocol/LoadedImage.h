// The loaded-image protocol installed on every image handle.
#pragma once

#include "uefi/SystemTable.h"

// Lays out the record that describes a loaded image exactly as 64-bit firmware stores it, and ties
// the struct to its GUID.
inline constexpr EFI_GUID gEfiLoadedImageProtocolGuid = EfiGuid("5B1B31A1-9562-11D2-8E3F-00A0C969723B");
inline constexpr UINT32 EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_STATUS(EFIAPI *Unload)(EFI_HANDLE ImageHandle);
};
// UINT32 fields ahead of pointers leave four padding bytes, while the two 4-byte memory types
// share offsets 80 to 87.
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96 && __builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 88);
EFI_BIND_PROTOCOL_GUID(EFI_LOADED_IMAGE_PROTOCOL, gEfiLoadedImageProtocolGuid);
