// The block I/O protocol on disks and partitions, and its media description.
#pragma once

#include "uefi/Base.h"

// Describes the table a disk or partition handle carries for reading and writing whole blocks.
// Callers read geometry and state through Media, then pass its MediaId back with each transfer so
// the driver can detect a changed medium. Revision tells which trailing Media fields may be read.
inline constexpr EFI_GUID gEfiBlockIoProtocolGuid = EfiGuid("964E5B21-6459-11D2-8E39-00A0C969723B");

inline constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION = 0x00010000;
inline constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION2 = 0x00020001;  // LowestAlignedLba, LogicalBlocksPerPhysicalBlock valid
inline constexpr UINT64 EFI_BLOCK_IO_PROTOCOL_REVISION3 = 0x0002001F;  // OptimalTransferLengthGranularity valid

struct EFI_BLOCK_IO_MEDIA {
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  UINT32 BlockSize;
  // 0 or 1 means no buffer alignment is needed; otherwise a power of two that Buffer addresses
  // must be a multiple of.
  UINT32 IoAlign;
  // The last valid LBA, not a count: with BlockSize 512, a value of 2047 means 2048 blocks, or 1
  // MiB.
  EFI_LBA LastBlock;
  EFI_LBA LowestAlignedLba;
  UINT32 LogicalBlocksPerPhysicalBlock;
  UINT32 OptimalTransferLengthGranularity;
};
static_assert(sizeof(EFI_BLOCK_IO_MEDIA) == 48);
// Five BOOLEANs fill offsets 4 to 8, then three padding bytes bring BlockSize to 12.
static_assert(__builtin_offsetof(EFI_BLOCK_IO_MEDIA, ReadOnly) == 7 && __builtin_offsetof(EFI_BLOCK_IO_MEDIA, WriteCaching) == 8 &&
              __builtin_offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 12 && __builtin_offsetof(EFI_BLOCK_IO_MEDIA, IoAlign) == 16 &&
              __builtin_offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24 &&
              __builtin_offsetof(EFI_BLOCK_IO_MEDIA, LowestAlignedLba) == 32 &&
              __builtin_offsetof(EFI_BLOCK_IO_MEDIA, LogicalBlocksPerPhysicalBlock) == 40 &&
              __builtin_offsetof(EFI_BLOCK_IO_MEDIA, OptimalTransferLengthGranularity) == 44);

struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_BLOCK_IO_MEDIA *Media;
  EFI_STATUS(EFIAPI *Reset)(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification);
  // BufferSize is in bytes and must be a multiple of Media->BlockSize; a stale MediaId fails with
  // EFI_MEDIA_CHANGED.
  EFI_STATUS(EFIAPI *ReadBlocks)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID *Buffer);
  EFI_STATUS(EFIAPI *WriteBlocks)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                  const VOID *Buffer);
  EFI_STATUS(EFIAPI *FlushBlocks)(EFI_BLOCK_IO_PROTOCOL *This);
};
static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 48);
static_assert(__builtin_offsetof(EFI_BLOCK_IO_PROTOCOL, Media) == 8 && __builtin_offsetof(EFI_BLOCK_IO_PROTOCOL, Reset) == 16 &&
              __builtin_offsetof(EFI_BLOCK_IO_PROTOCOL, ReadBlocks) == 24 &&
              __builtin_offsetof(EFI_BLOCK_IO_PROTOCOL, FlushBlocks) == 40);
EFI_BIND_PROTOCOL_GUID(EFI_BLOCK_IO_PROTOCOL, gEfiBlockIoProtocolGuid);
