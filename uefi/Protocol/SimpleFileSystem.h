// The simple file-system protocol: opens the root directory of a volume.
#pragma once

#include "uefi/Base.h"
#include "uefi/Protocol/File.h"

// Declares the entry point to a volume's files: OpenVolume yields the root directory, from which
// further files are opened.
inline constexpr EFI_GUID gEfiSimpleFileSystemProtocolGuid = EfiGuid("964E5B22-6459-11D2-8E39-00A0C969723B");
inline constexpr UINT64 EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION = 0x00010000;

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  // Root is written on success, and the caller then owns that handle and must close it through the
  // file protocol.
  EFI_STATUS(EFIAPI *OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
};
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16 &&
              __builtin_offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);
EFI_BIND_PROTOCOL_GUID(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, gEfiSimpleFileSystemProtocolGuid);
