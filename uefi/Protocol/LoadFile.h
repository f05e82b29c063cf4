// The load-file protocol: a device that produces a boot image on request (the
// HTTP-boot child handle downloads it).
#pragma once

#include "uefi/Base.h"
#include "uefi/DevicePath.h"

inline constexpr EFI_GUID gEfiLoadFileProtocolGuid = EfiGuid("56EC3091-954C-11D2-8E3F-00A0C969723B");

// Called first with Buffer NULL to learn the size (EFI_BUFFER_TOO_SMALL, or
// EFI_WARN_FILE_SYSTEM for a RAM-disk image), then with a buffer that large.
struct EFI_LOAD_FILE_PROTOCOL {
  EFI_STATUS(EFIAPI *LoadFile)(EFI_LOAD_FILE_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                               UINTN *BufferSize, VOID *Buffer);
};
static_assert(sizeof(EFI_LOAD_FILE_PROTOCOL) == 8);
EFI_BIND_PROTOCOL_GUID(EFI_LOAD_FILE_PROTOCOL, gEfiLoadFileProtocolGuid);
