// The EFI_LOAD_OPTION layout (the content of Boot####, Driver####, SysPrep####)
// and the global boot variables' names.
#pragma once

#include "uefi/Base.h"

// Fixed head of a load option; the rest is variable length and packed:
//   Description    NUL-terminated CHAR16 string at offset 6 (only 2-byte aligned)
//   FilePathList   FilePathListLength bytes of device paths, the first the target
//   OptionalData   whatever remains of the variable, handed to the image
#pragma pack(push, 1)
struct EFI_LOAD_OPTION {
  UINT32 Attributes;
  UINT16 FilePathListLength;
};
#pragma pack(pop)
static_assert(sizeof(EFI_LOAD_OPTION) == 6);
static_assert(__builtin_offsetof(EFI_LOAD_OPTION, FilePathListLength) == 4);

// Offset of the description, where the variable-length part begins.
inline constexpr UINTN EFI_LOAD_OPTION_DESCRIPTION_OFFSET = sizeof(EFI_LOAD_OPTION);

inline constexpr UINT32 LOAD_OPTION_ACTIVE = 0x00000001;
inline constexpr UINT32 LOAD_OPTION_FORCE_RECONNECT = 0x00000002;
inline constexpr UINT32 LOAD_OPTION_HIDDEN = 0x00000008;
inline constexpr UINT32 LOAD_OPTION_CATEGORY = 0x00001F00;
inline constexpr UINT32 LOAD_OPTION_CATEGORY_BOOT = 0x00000000;
inline constexpr UINT32 LOAD_OPTION_CATEGORY_APP = 0x00000100;

// Global variables under gEfiGlobalVariableGuid. Boot#### takes exactly four
// upper-case hexadecimal digits.
inline constexpr CHAR16 EFI_BOOT_ORDER_VARIABLE_NAME[] = u"BootOrder";
inline constexpr CHAR16 EFI_BOOT_NEXT_VARIABLE_NAME[] = u"BootNext";
inline constexpr CHAR16 EFI_BOOT_CURRENT_VARIABLE_NAME[] = u"BootCurrent";
inline constexpr CHAR16 EFI_BOOT_OPTION_SUPPORT_VARIABLE_NAME[] = u"BootOptionSupport";
