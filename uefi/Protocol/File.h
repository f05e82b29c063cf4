// The file protocol a simple file system hands out for each open file, and the
// file information record.
#pragma once

#include "uefi/Base.h"
#include "uefi/SystemTable.h"

inline constexpr UINT64 EFI_FILE_PROTOCOL_REVISION = 0x00010000;   // slots up to Flush
inline constexpr UINT64 EFI_FILE_PROTOCOL_REVISION2 = 0x00020000;  // adds the asynchronous ...Ex slots
inline constexpr UINT64 EFI_FILE_PROTOCOL_LATEST_REVISION = EFI_FILE_PROTOCOL_REVISION2;

// Open modes; the valid combinations are READ, READ|WRITE and READ|WRITE|CREATE.
inline constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ULL;
inline constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002ULL;
inline constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ULL;

// File attributes.
inline constexpr UINT64 EFI_FILE_READ_ONLY = 0x0000000000000001ULL;
inline constexpr UINT64 EFI_FILE_HIDDEN = 0x0000000000000002ULL;
inline constexpr UINT64 EFI_FILE_SYSTEM = 0x0000000000000004ULL;
inline constexpr UINT64 EFI_FILE_RESERVED = 0x0000000000000008ULL;
inline constexpr UINT64 EFI_FILE_DIRECTORY = 0x0000000000000010ULL;
inline constexpr UINT64 EFI_FILE_ARCHIVE = 0x0000000000000020ULL;
inline constexpr UINT64 EFI_FILE_VALID_ATTR = 0x0000000000000037ULL;

struct EFI_FILE_IO_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  UINTN BufferSize;
  VOID *Buffer;
};
static_assert(sizeof(EFI_FILE_IO_TOKEN) == 32 && __builtin_offsetof(EFI_FILE_IO_TOKEN, Buffer) == 24);

struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *Open)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                           UINT64 OpenMode, UINT64 Attributes);
  EFI_STATUS(EFIAPI *Close)(EFI_FILE_PROTOCOL *This);
  EFI_STATUS(EFIAPI *Delete)(EFI_FILE_PROTOCOL *This);
  EFI_STATUS(EFIAPI *Read)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
  EFI_STATUS(EFIAPI *Write)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const VOID *Buffer);
  EFI_STATUS(EFIAPI *GetPosition)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
  EFI_STATUS(EFIAPI *SetPosition)(EFI_FILE_PROTOCOL *This, UINT64 Position);
  // Too small a buffer gives EFI_BUFFER_TOO_SMALL with the needed size.
  EFI_STATUS(EFIAPI *GetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN *BufferSize, VOID *Buffer);
  EFI_STATUS(EFIAPI *SetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType, UINTN BufferSize,
                              const VOID *Buffer);
  EFI_STATUS(EFIAPI *Flush)(EFI_FILE_PROTOCOL *This);
  // Present only from EFI_FILE_PROTOCOL_REVISION2 on.
  EFI_STATUS(EFIAPI *OpenEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, const CHAR16 *FileName,
                             UINT64 OpenMode, UINT64 Attributes, EFI_FILE_IO_TOKEN *Token);
  EFI_STATUS(EFIAPI *ReadEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
  EFI_STATUS(EFIAPI *WriteEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
  EFI_STATUS(EFIAPI *FlushEx)(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);
};
static_assert(sizeof(EFI_FILE_PROTOCOL) == 120);
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Open) == 8 && __builtin_offsetof(EFI_FILE_PROTOCOL, Read) == 32 &&
              __builtin_offsetof(EFI_FILE_PROTOCOL, GetInfo) == 64 && __builtin_offsetof(EFI_FILE_PROTOCOL, Flush) == 80 &&
              __builtin_offsetof(EFI_FILE_PROTOCOL, OpenEx) == 88 && __builtin_offsetof(EFI_FILE_PROTOCOL, FlushEx) == 112);

// GetInfo / SetInfo information type of EFI_FILE_INFO.
inline constexpr EFI_GUID gEfiFileInfoGuid = EfiGuid("09576E92-6D3F-11D2-8E39-00A0C969723B");

// Variable length: Size covers the fixed part and the NUL-terminated name.
struct EFI_FILE_INFO {
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  CHAR16 FileName[1];
};
static_assert(__builtin_offsetof(EFI_FILE_INFO, CreateTime) == 24 &&
              __builtin_offsetof(EFI_FILE_INFO, LastAccessTime) == 40 &&
              __builtin_offsetof(EFI_FILE_INFO, ModificationTime) == 56 &&
              __builtin_offsetof(EFI_FILE_INFO, Attribute) == 72);

// The fixed part, without the name.
inline constexpr UINTN SIZE_OF_EFI_FILE_INFO = __builtin_offsetof(EFI_FILE_INFO, FileName);
static_assert(SIZE_OF_EFI_FILE_INFO == 80);
