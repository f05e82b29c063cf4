// Load options and the Boot#### / BootOrder variables (EDK II UefiBootManagerLib).
//
// Variable names carry the option number as exactly four upper-case hex
// digits ("Boot%04X"); all variables live in EFI_GLOBAL_VARIABLE and are
// written non-volatile with boot-service and runtime access, except
// PlatformRecovery#### (boot-service and runtime access only).
#pragma once

#include "uefi/Base.h"
#include "uefi/DevicePath.h"
#include "uefi/Protocol/LoadOption.h"

// ---------------------------------------------------------------------------
// EFI_BOOT_MANAGER_LOAD_OPTION
// ---------------------------------------------------------------------------
enum EFI_BOOT_MANAGER_LOAD_OPTION_TYPE : UINT32 {
  LoadOptionTypeDriver,
  LoadOptionTypeSysPrep,
  LoadOptionTypeBoot,
  LoadOptionTypePlatformRecovery,
  LoadOptionTypeMax
};

inline constexpr UINTN LoadOptionNumberMax = 0x10000;
inline constexpr UINTN LoadOptionNumberUnassigned = LoadOptionNumberMax;

struct EFI_BOOT_MANAGER_LOAD_OPTION {
  UINTN OptionNumber;  // #### of the variable, or LoadOptionNumberUnassigned
  EFI_BOOT_MANAGER_LOAD_OPTION_TYPE OptionType;
  UINT32 Attributes;  // LOAD_OPTION_* (uefi/Protocol/LoadOption.h)
  CHAR16 *Description;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  UINT8 *OptionalData;
  UINT32 OptionalDataSize;
  EFI_GUID VendorGuid;
  EFI_STATUS Status;  // result of the last boot attempt
  CHAR16 *ExitData;
  UINTN ExitDataSize;
};
static_assert(sizeof(EFI_BOOT_MANAGER_LOAD_OPTION) == 88);
static_assert(__builtin_offsetof(EFI_BOOT_MANAGER_LOAD_OPTION, OptionType) == 8);
static_assert(__builtin_offsetof(EFI_BOOT_MANAGER_LOAD_OPTION, Attributes) == 12);
static_assert(__builtin_offsetof(EFI_BOOT_MANAGER_LOAD_OPTION, Description) == 16);
static_assert(__builtin_offsetof(EFI_BOOT_MANAGER_LOAD_OPTION, FilePath) == 24);
static_assert(__builtin_offsetof(EFI_BOOT_MANAGER_LOAD_OPTION, OptionalData) == 32);
static_assert(__builtin_offsetof(EFI_BOOT_MANAGER_LOAD_OPTION, OptionalDataSize) == 40);
static_assert(__builtin_offsetof(EFI_BOOT_MANAGER_LOAD_OPTION, VendorGuid) == 44);
static_assert(__builtin_offsetof(EFI_BOOT_MANAGER_LOAD_OPTION, Status) == 64);
static_assert(__builtin_offsetof(EFI_BOOT_MANAGER_LOAD_OPTION, ExitData) == 72);
static_assert(__builtin_offsetof(EFI_BOOT_MANAGER_LOAD_OPTION, ExitDataSize) == 80);

// ---------------------------------------------------------------------------
// The EFI_LOAD_OPTION codec: pure functions over bytes, no platform.
// ---------------------------------------------------------------------------
namespace fwlib {

// Where the parts of a checked EFI_LOAD_OPTION lie, as offsets into its bytes.
struct LoadOptionLayout {
  UINT32 Attributes;
  UINTN DescriptionOffset;  // always EFI_LOAD_OPTION_DESCRIPTION_OFFSET (6)
  UINTN DescriptionSize;    // bytes including the NUL, >= 2
  UINTN FilePathOffset;
  UINTN FilePathListLength;  // >= 4; the first path ends inside it
  UINTN OptionalDataOffset;
  UINTN OptionalDataSize;
};

// Checks the bytes of a Boot#### variable and finds its parts. Refused with
// EFI_INVALID_PARAMETER (and nothing read past DataSize): NULL data or layout;
// DataSize <= 6; a description without its NUL inside the data; a
// FilePathListLength below 4 or running past the data; a first device path
// that is not a valid path inside FilePathListLength; optional data above
// 0xFFFFFFFF bytes.
EFI_STATUS ParseLoadOptionBytes(const VOID *Data, UINTN DataSize, LoadOptionLayout *Layout);

// Bytes EncodeLoadOptionBytes writes for Option (NULL description: empty);
// 0 when the option cannot be encoded (NULL option, broken or missing file
// path, path above 0xFFFF bytes, optional data with a NULL pointer).
UINTN LoadOptionBytesSize(const EFI_BOOT_MANAGER_LOAD_OPTION *Option);

// Serialises Option as EFI_LOAD_OPTION into Buffer. *BufferSize in: bytes of
// Buffer; out: bytes needed/written. Statuses: EFI_SUCCESS;
// EFI_BUFFER_TOO_SMALL (nothing written, *BufferSize the needed size);
// EFI_INVALID_PARAMETER for what LoadOptionBytesSize refuses or NULL BufferSize.
EFI_STATUS EncodeLoadOptionBytes(const EFI_BOOT_MANAGER_LOAD_OPTION *Option, VOID *Buffer, UINTN *BufferSize);

// Fills Option from checked bytes: pool copies of the description, the whole
// FilePathList and the optional data; OptionNumber and OptionType as given,
// VendorGuid EFI_GLOBAL_VARIABLE. Statuses: EFI_SUCCESS; those of
// ParseLoadOptionBytes; EFI_OUT_OF_RESOURCES. On failure Option is unchanged
// and nothing is left allocated.
EFI_STATUS LoadOptionFromBytes(const VOID *Data, UINTN DataSize, UINTN OptionNumber,
                               EFI_BOOT_MANAGER_LOAD_OPTION_TYPE OptionType, EFI_BOOT_MANAGER_LOAD_OPTION *Option);

// The variable name for an option: "Boot####", "Driver####", "SysPrep####"
// or "PlatformRecovery####" with four upper-case hex digits, into Name of
// NameChars characters. Statuses: EFI_SUCCESS; EFI_INVALID_PARAMETER (type or
// number out of range); EFI_BUFFER_TOO_SMALL.
EFI_STATUS LoadOptionVariableName(EFI_BOOT_MANAGER_LOAD_OPTION_TYPE OptionType, UINTN OptionNumber, CHAR16 *Name,
                                  UINTN NameChars);

// Characters LoadOptionVariableName needs at most, with the NUL.
inline constexpr UINTN kLoadOptionVariableNameChars = sizeof("PlatformRecovery####");

}  // namespace fwlib

// TRUE when VariableName is a load-option name (the prefix of a type and
// exactly four hex digits 0-9/A-F); *OptionType and *OptionNumber (optional)
// get what it names.
BOOLEAN EfiBootManagerIsValidLoadOptionVariableName(const CHAR16 *VariableName,
                                                    EFI_BOOT_MANAGER_LOAD_OPTION_TYPE *OptionType,
                                                    UINTN *OptionNumber);

// ---------------------------------------------------------------------------
// Operations over the platform's variables (gRT) and pool (gBS)
// ---------------------------------------------------------------------------

// Fills Option with pool copies of Description and FilePath (and of
// OptionalData when OptionalDataSize is not 0); VendorGuid becomes
// EFI_GLOBAL_VARIABLE, Status 0, no exit data.
// Statuses: EFI_SUCCESS; EFI_INVALID_PARAMETER (NULL Option, FilePath or
// Description; a broken FilePath; OptionalData NULL with a size or given
// with size 0; number above LoadOptionNumberMax; type out of range);
// EFI_OUT_OF_RESOURCES (nothing left allocated).
EFI_STATUS EfiBootManagerInitializeLoadOption(EFI_BOOT_MANAGER_LOAD_OPTION *Option, UINTN OptionNumber,
                                              EFI_BOOT_MANAGER_LOAD_OPTION_TYPE OptionType, UINT32 Attributes,
                                              const CHAR16 *Description, const EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                              const UINT8 *OptionalData, UINT32 OptionalDataSize);

// Reads the load-option variable VariableName and fills Option from it.
// Statuses: EFI_SUCCESS; EFI_INVALID_PARAMETER (NULL argument, a name that is
// not a load-option name, or variable bytes that fail the checks of
// ParseLoadOptionBytes); EFI_NOT_FOUND (no such variable); EFI_OUT_OF_RESOURCES.
EFI_STATUS EfiBootManagerVariableToLoadOption(const CHAR16 *VariableName, EFI_BOOT_MANAGER_LOAD_OPTION *Option);

// Writes Option as its #### variable. Statuses: EFI_SUCCESS; EFI_INVALID_PARAMETER
// (NULL, unassigned or out-of-range number, type out of range, an option that
// cannot be encoded); EFI_OUT_OF_RESOURCES; those of gRT->SetVariable.
EFI_STATUS EfiBootManagerLoadOptionToVariable(const EFI_BOOT_MANAGER_LOAD_OPTION *Option);

// Adds Option: with an unassigned number it takes the lowest number that is
// neither in the order variable nor (Boot options) BootNext; inserts the number
// into the order variable at min(Position, count); then writes the ####
// variable, and if that fails removes the number again and deletes the
// variable. Option->OptionNumber holds the number used on success.
// Statuses: EFI_SUCCESS; EFI_INVALID_PARAMETER (NULL, type not
// Driver/SysPrep/Boot, number above the maximum); EFI_ALREADY_STARTED (the
// number is already in the order variable; nothing written);
// EFI_OUT_OF_RESOURCES (all 65536 numbers taken, or no memory); those of
// gRT->SetVariable.
EFI_STATUS EfiBootManagerAddLoadOptionVariable(EFI_BOOT_MANAGER_LOAD_OPTION *Option, UINTN Position);

// The options listed in the order variable of LoadOptionType (BootOrder for
// Boot), in that order, as a pool array of *OptionCount entries to free with
// EfiBootManagerFreeLoadOptions. An entry whose variable is missing or fails
// the checks is removed from the order variable and its variable deleted; one
// that cannot be read for another reason (no memory, a device error) is only
// skipped, so a passing shortage never costs the user a boot option.
// Returns NULL with *OptionCount 0 for a type without an order variable
// (PlatformRecovery), when the order variable is absent, or when no
// entry is valid (or memory ran out).
EFI_BOOT_MANAGER_LOAD_OPTION *EfiBootManagerGetLoadOptions(UINTN *OptionCount,
                                                           EFI_BOOT_MANAGER_LOAD_OPTION_TYPE LoadOptionType);

// Removes the first occurrence of OptionNumber from the order variable
// (rewriting it) and deletes the #### variable. Statuses: the status of the
// delete (EFI_SUCCESS, EFI_NOT_FOUND...); EFI_INVALID_PARAMETER for a type or
// number out of range.
EFI_STATUS EfiBootManagerDeleteLoadOptionVariable(UINTN OptionNumber, EFI_BOOT_MANAGER_LOAD_OPTION_TYPE OptionType);

// Frees what an option owns (description, file path, optional data, exit
// data) and zeroes it. Statuses: EFI_SUCCESS; EFI_INVALID_PARAMETER for NULL.
EFI_STATUS EfiBootManagerFreeLoadOption(EFI_BOOT_MANAGER_LOAD_OPTION *LoadOption);

// Frees each of Count options and the array. Statuses: EFI_SUCCESS;
// EFI_INVALID_PARAMETER for NULL.
EFI_STATUS EfiBootManagerFreeLoadOptions(EFI_BOOT_MANAGER_LOAD_OPTION *LoadOptions, UINTN LoadOptionCount);
