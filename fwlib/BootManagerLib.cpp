/*
 * Converts UEFI load options between their packed variable bytes and an in-memory structure, and
 * maintains the variables that hold them together with the order lists naming them. Reading goes
 * from variable name to type and number, then to bytes, which are checked as a whole before
 * anything is copied out. Writing sizes the option, encodes it into a pool buffer and stores it.
 * Adding an option updates the order first and undoes that if the option cannot be stored. Loaded
 * options own pool copies of their parts, to be released with the free functions at the end.
 */
#include "fwlib/BootManagerLib.h"

#include "fwlib/BaseMemory.h"
#include "fwlib/BaseString.h"
#include "fwlib/DevicePathLib.h"
#include "fwlib/MemoryAllocation.h"
#include "fwlib/Print.h"
#include "fwlib/ScopeGuard.h"
#include "fwlib/UefiLib.h"

namespace {

constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Indexed by EFI_BOOT_MANAGER_LOAD_OPTION_TYPE.
constexpr const CHAR16 *kOptionPrefix[LoadOptionTypeMax] = {u"Driver", u"SysPrep", u"Boot", u"PlatformRecovery"};
// Platform recovery options have no order list, so their entry is null. HasOrderVariable must be
// checked before ReadOrder or WriteOrder uses this table.
constexpr const CHAR16 *kOrderName[LoadOptionTypeMax] = {u"DriverOrder", u"SysPrepOrder", EFI_BOOT_ORDER_VARIABLE_NAME,
                                                         nullptr};

bool HasOrderVariable(EFI_BOOT_MANAGER_LOAD_OPTION_TYPE Type) {
  return Type == LoadOptionTypeDriver || Type == LoadOptionTypeSysPrep || Type == LoadOptionTypeBoot;
}

// The number list of an order variable; an absent variable is an empty
// list. A trailing odd byte is not a number and is ignored.
struct OptionOrder {
  UINT16 *Numbers = nullptr;
  UINTN Count = 0;
  // The structure owns the pool buffer and releases it on every return path. Pass it by reference:
  // a copy would make two destructors free the same buffer.
  ~OptionOrder() { FreePool(Numbers); }
};

// Succeeds with an empty list when the variable is absent, so callers need no special case for the
// first option. Other read errors are passed on, which keeps a caller from mistaking an unreadable
// order for an empty one and overwriting it.
EFI_STATUS ReadOrder(EFI_BOOT_MANAGER_LOAD_OPTION_TYPE Type, OptionOrder *Order) {
  VOID *Data = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = GetEfiGlobalVariable2(kOrderName[Type], &Data, &Size);
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  // The buffer now belongs to Order, whose destructor frees it.
  Order->Numbers = static_cast<UINT16 *>(Data);
  Order->Count = Size / sizeof(UINT16);
  return EFI_SUCCESS;
}

// Always with the order variable's own attributes: writing no numbers then
// deletes it, and a stored order with other attributes refuses the write.
EFI_STATUS WriteOrder(EFI_BOOT_MANAGER_LOAD_OPTION_TYPE Type, const UINT16 *Numbers, UINTN Count) {
  return gRT->SetVariable(kOrderName[Type], &gEfiGlobalVariableGuid, kNvBsRt, Count * sizeof(UINT16),
                          Count != 0 ? Numbers : nullptr);
}

bool Contains(const OptionOrder &Order, UINTN Number) {
  for (UINTN Index = 0; Index < Order.Count; ++Index)
    if (Order.Numbers[Index] == Number) return true;
  return false;
}

// Lowest number neither in the order nor (Boot options) BootNext; a bitmap
// keeps this linear even for a hostile order of 65536 entries.
EFI_STATUS FreeOptionNumber(EFI_BOOT_MANAGER_LOAD_OPTION_TYPE Type, const OptionOrder &Order, UINTN *Number) {
  UINT8 *Taken = static_cast<UINT8 *>(AllocateZeroPool(LoadOptionNumberMax / 8));
  if (Taken == nullptr) return EFI_OUT_OF_RESOURCES;
  fwlib::ScopeGuard FreeTaken([&] { FreePool(Taken); });
  // One bit stands for each option number: number 19 is bit 3 of byte 2.
  for (UINTN Index = 0; Index < Order.Count; ++Index) Taken[Order.Numbers[Index] / 8] |= static_cast<UINT8>(1U << (Order.Numbers[Index] % 8));
  // BootNext may name an option that is not in the order. Giving its number to a new option would
  // make the next boot start that new option instead.
  if (Type == LoadOptionTypeBoot) {
    VOID *BootNext = nullptr;
    UINTN Size = 0;
    if (!EFI_ERROR(GetEfiGlobalVariable2(EFI_BOOT_NEXT_VARIABLE_NAME, &BootNext, &Size))) {
      if (Size >= sizeof(UINT16)) {
        UINT16 Next = 0;
        // Only the first two bytes are used, and the size test above ensures that they exist. A
        // BootNext that cannot be read reserves nothing.
        CopyMem(&Next, BootNext, sizeof(Next));
        Taken[Next / 8] |= static_cast<UINT8>(1U << (Next % 8));
      }
      FreePool(BootNext);
    }
  }
  for (UINTN Candidate = 0; Candidate < LoadOptionNumberMax; ++Candidate) {
    if ((Taken[Candidate / 8] & (1U << (Candidate % 8))) == 0) {
      *Number = Candidate;
      return EFI_SUCCESS;
    }
  }
  return EFI_OUT_OF_RESOURCES;
}

EFI_STATUS DeleteOptionVariable(EFI_BOOT_MANAGER_LOAD_OPTION_TYPE Type, UINTN Number) {
  CHAR16 Name[fwlib::kLoadOptionVariableNameChars];
  EFI_STATUS Status = fwlib::LoadOptionVariableName(Type, Number, Name, sizeof(Name) / sizeof(Name[0]));
  if (EFI_ERROR(Status)) return Status;
  // Zero attributes with zero size ask for deletion whatever attributes the variable was stored
  // with, so this serves both the volatile recovery options and the non-volatile ones.
  return gRT->SetVariable(Name, &gEfiGlobalVariableGuid, 0, 0, nullptr);
}

// A missing description is encoded as a lone NUL, which takes two bytes. LoadOptionBytesSize and
// EncodeLoadOptionBytes both use this figure, so the computed size and the written bytes agree.
UINTN DescriptionBytes(const CHAR16 *Description) { return Description != nullptr ? StrSize(Description) : sizeof(CHAR16); }

}  // namespace

namespace fwlib {

// Walks the packed format from front to back: fixed head, NUL-terminated description, device path
// list, then optional data up to the end. Each offset rests on the one before, so each part is
// checked before the next is located. With the 6-byte head, the description "Win" fills bytes 6 to
// 13 and the path list starts at 14. Layout is written only after the last check and holds offsets
// into Data, not copies.
EFI_STATUS ParseLoadOptionBytes(const VOID *Data, UINTN DataSize, LoadOptionLayout *Layout) {
  if (Data == nullptr || Layout == nullptr) return EFI_INVALID_PARAMETER;
  // Ensures that data remains after the head, so the unsigned subtraction in the loop below cannot
  // wrap.
  if (DataSize <= sizeof(EFI_LOAD_OPTION)) return EFI_INVALID_PARAMETER;
  const UINT8 *Bytes = static_cast<const UINT8 *>(Data);
  EFI_LOAD_OPTION Head;
  CopyMem(&Head, Bytes, sizeof(Head));

  // Byte pairs, since the description is only 2-byte aligned relative to a
  // start that may itself be anywhere.
  UINTN DescriptionSize = 0;
  for (UINTN Offset = EFI_LOAD_OPTION_DESCRIPTION_OFFSET; DataSize - Offset >= sizeof(CHAR16); Offset += sizeof(CHAR16)) {
    if (Bytes[Offset] == 0 && Bytes[Offset + 1] == 0) {
      DescriptionSize = Offset + sizeof(CHAR16) - EFI_LOAD_OPTION_DESCRIPTION_OFFSET;
      break;
    }
  }
  // Zero means that no terminator was found. An empty description is still valid, because its NUL
  // alone gives a size of 2.
  if (DescriptionSize == 0) return EFI_INVALID_PARAMETER;

  const UINTN FilePathOffset = EFI_LOAD_OPTION_DESCRIPTION_OFFSET + DescriptionSize;
  const UINTN FilePathListLength = Head.FilePathListLength;
  // The list must hold at least an end node and must fit in the remaining data. This has to come
  // before the path check, which is given this length as its bound. The subtraction cannot wrap
  // because the description ended inside the data.
  if (FilePathListLength < END_DEVICE_PATH_LENGTH || FilePathListLength > DataSize - FilePathOffset)
    return EFI_INVALID_PARAMETER;
  if (!IsDevicePathValid(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes + FilePathOffset), FilePathListLength))
    return EFI_INVALID_PARAMETER;

  const UINTN OptionalDataOffset = FilePathOffset + FilePathListLength;
  const UINTN OptionalDataSize = DataSize - OptionalDataOffset;
  // The option structure stores this size in 32 bits; the limit lets LoadOptionFromBytes narrow it
  // without loss.
  if (OptionalDataSize > MAX_UINT32) return EFI_INVALID_PARAMETER;

  Layout->Attributes = Head.Attributes;
  Layout->DescriptionOffset = EFI_LOAD_OPTION_DESCRIPTION_OFFSET;
  Layout->DescriptionSize = DescriptionSize;
  Layout->FilePathOffset = FilePathOffset;
  Layout->FilePathListLength = FilePathListLength;
  Layout->OptionalDataOffset = OptionalDataOffset;
  Layout->OptionalDataSize = OptionalDataSize;
  return EFI_SUCCESS;
}

// Returns 0 for an option that cannot be encoded. No valid option gives 0, since the head and the
// description's NUL already take space.
UINTN LoadOptionBytesSize(const EFI_BOOT_MANAGER_LOAD_OPTION *Option) {
  if (Option == nullptr) return 0;
  const UINTN PathSize = GetDevicePathSize(Option->FilePath);
  // The path length is stored in a 16-bit field, so a longer path has no encoding.
  if (PathSize == 0 || PathSize > MAX_UINT16) return 0;
  if (Option->OptionalDataSize != 0 && Option->OptionalData == nullptr) return 0;
  return sizeof(EFI_LOAD_OPTION) + DescriptionBytes(Option->Description) + PathSize + Option->OptionalDataSize;
}

EFI_STATUS EncodeLoadOptionBytes(const EFI_BOOT_MANAGER_LOAD_OPTION *Option, VOID *Buffer, UINTN *BufferSize) {
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN Needed = LoadOptionBytesSize(Option);
  if (Needed == 0) return EFI_INVALID_PARAMETER;
  // A caller may ask for the size alone: with *BufferSize 0 this reports the bytes needed, and
  // Buffer may be null because it is checked only afterwards.
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 *Bytes = static_cast<UINT8 *>(Buffer);
  const UINTN PathSize = GetDevicePathSize(Option->FilePath);
  // The cast loses nothing, because LoadOptionBytesSize has already refused paths above 0xFFFF
  // bytes.
  const EFI_LOAD_OPTION Head = {Option->Attributes, static_cast<UINT16>(PathSize)};
  CopyMem(Bytes, &Head, sizeof(Head));
  UINTN Offset = sizeof(Head);
  const UINTN DescriptionSize = DescriptionBytes(Option->Description);
  if (Option->Description != nullptr) {
    CopyMem(Bytes + Offset, Option->Description, DescriptionSize);
  } else {
    ZeroMem(Bytes + Offset, DescriptionSize);
  }
  Offset += DescriptionSize;
  CopyMem(Bytes + Offset, Option->FilePath, PathSize);
  Offset += PathSize;
  // Without optional data the length is 0, and CopyMem returns before using the pointer.
  CopyMem(Bytes + Offset, Option->OptionalData, Option->OptionalDataSize);
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

// Builds an option that owns copies of its parts, so the caller may free Data afterwards. Option
// is assigned only on success and keeps its old contents otherwise; those are not freed here, so
// pass one that owns nothing.
EFI_STATUS LoadOptionFromBytes(const VOID *Data, UINTN DataSize, UINTN OptionNumber,
                               EFI_BOOT_MANAGER_LOAD_OPTION_TYPE OptionType, EFI_BOOT_MANAGER_LOAD_OPTION *Option) {
  if (Option == nullptr) return EFI_INVALID_PARAMETER;
  LoadOptionLayout Layout;
  EFI_STATUS Status = ParseLoadOptionBytes(Data, DataSize, &Layout);
  if (EFI_ERROR(Status)) return Status;
  const UINT8 *Bytes = static_cast<const UINT8 *>(Data);

  EFI_BOOT_MANAGER_LOAD_OPTION Result;
  // Zeroing first means that cleanup after a failed allocation finds null, not garbage, in
  // pointers that were not filled.
  ZeroMem(&Result, sizeof(Result));
  Result.OptionNumber = OptionNumber;
  Result.OptionType = OptionType;
  Result.Attributes = Layout.Attributes;
  Result.VendorGuid = gEfiGlobalVariableGuid;
  Result.Description = static_cast<CHAR16 *>(AllocateCopyPool(Layout.DescriptionSize, Bytes + Layout.DescriptionOffset));
  Result.FilePath =
      static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateCopyPool(Layout.FilePathListLength, Bytes + Layout.FilePathOffset));
  if (Layout.OptionalDataSize != 0) {
    Result.OptionalData = static_cast<UINT8 *>(AllocateCopyPool(Layout.OptionalDataSize, Bytes + Layout.OptionalDataOffset));
    Result.OptionalDataSize = static_cast<UINT32>(Layout.OptionalDataSize);
  }
  if (Result.Description == nullptr || Result.FilePath == nullptr ||
      (Layout.OptionalDataSize != 0 && Result.OptionalData == nullptr)) {
    EfiBootManagerFreeLoadOption(&Result);
    return EFI_OUT_OF_RESOURCES;
  }
  *Option = Result;
  return EFI_SUCCESS;
}

EFI_STATUS LoadOptionVariableName(EFI_BOOT_MANAGER_LOAD_OPTION_TYPE OptionType, UINTN OptionNumber, CHAR16 *Name,
                                  UINTN NameChars) {
  if (Name == nullptr || OptionType >= LoadOptionTypeMax || OptionNumber >= LoadOptionNumberMax)
    return EFI_INVALID_PARAMETER;
  // Counts four hexadecimal digits and the NUL: "Boot" needs 9 characters and "PlatformRecovery"
  // needs 21.
  if (StrLen(kOptionPrefix[OptionType]) + 4 + 1 > NameChars) return EFI_BUFFER_TOO_SMALL;
  // The print function takes its limit in bytes, hence the multiplication. Type Boot with number
  // 26 becomes "Boot001A".
  UnicodeSPrint(Name, NameChars * sizeof(CHAR16), u"%s%04X", kOptionPrefix[OptionType], static_cast<UINT32>(OptionNumber));
  return EFI_SUCCESS;
}

}  // namespace fwlib

// Accepts exactly the names that LoadOptionVariableName makes: a known prefix, four upper-case
// hexadecimal digits and the end of the string. "Boot001A" gives number 26, while "Boot001a",
// "Boot00012" and "BootOrder" are refused. The outputs are optional and are written only on a
// match.
BOOLEAN EfiBootManagerIsValidLoadOptionVariableName(const CHAR16 *VariableName,
                                                    EFI_BOOT_MANAGER_LOAD_OPTION_TYPE *OptionType,
                                                    UINTN *OptionNumber) {
  if (VariableName == nullptr) return FALSE;
  for (UINT32 Type = 0; Type < LoadOptionTypeMax; ++Type) {
    const UINTN PrefixLength = StrLen(kOptionPrefix[Type]);
    if (StrnCmp(VariableName, kOptionPrefix[Type], PrefixLength) != 0) continue;
    UINTN Number = 0;
    UINTN Index = 0;
    for (; Index < 4; ++Index) {
      // The loop leaves at the first character that is not a digit, the NUL included, so a short
      // name is not read past its end.
      const CHAR16 C = VariableName[PrefixLength + Index];
      if (C >= '0' && C <= '9') {
        Number = Number * 16 + (C - '0');
      } else if (C >= 'A' && C <= 'F') {
        Number = Number * 16 + (C - 'A' + 10);
      } else {
        break;
      }
    }
    // The digit count is tested first, so the fifth position is read only when four digits precede
    // it.
    if (Index != 4 || VariableName[PrefixLength + 4] != 0) continue;
    if (OptionType != nullptr) *OptionType = static_cast<EFI_BOOT_MANAGER_LOAD_OPTION_TYPE>(Type);
    if (OptionNumber != nullptr) *OptionNumber = Number;
    return TRUE;
  }
  return FALSE;
}

EFI_STATUS EfiBootManagerInitializeLoadOption(EFI_BOOT_MANAGER_LOAD_OPTION *Option, UINTN OptionNumber,
                                              EFI_BOOT_MANAGER_LOAD_OPTION_TYPE OptionType, UINT32 Attributes,
                                              const CHAR16 *Description, const EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                              const UINT8 *OptionalData, UINT32 OptionalDataSize) {
  if (Option == nullptr || Description == nullptr || FilePath == nullptr) return EFI_INVALID_PARAMETER;
  // LoadOptionNumberUnassigned itself is accepted: it asks EfiBootManagerAddLoadOptionVariable to
  // choose a number later.
  if (OptionNumber > LoadOptionNumberUnassigned || OptionType >= LoadOptionTypeMax) return EFI_INVALID_PARAMETER;
  // Optional data and its size must be given together or both left out.
  if ((OptionalData == nullptr) != (OptionalDataSize == 0)) return EFI_INVALID_PARAMETER;
  // A path with size 0 is refused now, since LoadOptionBytesSize would refuse the option when it
  // is stored.
  if (GetDevicePathSize(FilePath) == 0) return EFI_INVALID_PARAMETER;

  EFI_BOOT_MANAGER_LOAD_OPTION Result;
  ZeroMem(&Result, sizeof(Result));
  Result.OptionNumber = OptionNumber;
  Result.OptionType = OptionType;
  Result.Attributes = Attributes;
  Result.VendorGuid = gEfiGlobalVariableGuid;
  Result.Description = static_cast<CHAR16 *>(AllocateCopyPool(StrSize(Description), Description));
  Result.FilePath = DuplicateDevicePath(FilePath);
  if (OptionalDataSize != 0) {
    Result.OptionalData = static_cast<UINT8 *>(AllocateCopyPool(OptionalDataSize, OptionalData));
    Result.OptionalDataSize = OptionalDataSize;
  }
  if (Result.Description == nullptr || Result.FilePath == nullptr || (OptionalDataSize != 0 && Result.OptionalData == nullptr)) {
    EfiBootManagerFreeLoadOption(&Result);
    return EFI_OUT_OF_RESOURCES;
  }
  *Option = Result;
  return EFI_SUCCESS;
}

// A malformed name and malformed contents both give EFI_INVALID_PARAMETER, while a failed read
// keeps its own status. EfiBootManagerGetLoadOptions relies on this difference when deciding
// whether to delete an option.
EFI_STATUS EfiBootManagerVariableToLoadOption(const CHAR16 *VariableName, EFI_BOOT_MANAGER_LOAD_OPTION *Option) {
  if (VariableName == nullptr || Option == nullptr) return EFI_INVALID_PARAMETER;
  EFI_BOOT_MANAGER_LOAD_OPTION_TYPE Type = LoadOptionTypeMax;
  UINTN Number = 0;
  if (!EfiBootManagerIsValidLoadOptionVariableName(VariableName, &Type, &Number)) return EFI_INVALID_PARAMETER;
  VOID *Data = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = GetEfiGlobalVariable2(VariableName, &Data, &Size);
  if (EFI_ERROR(Status)) return Status;
  Status = fwlib::LoadOptionFromBytes(Data, Size, Number, Type, Option);
  // The raw bytes can go on success as well, because the option holds its own copies.
  FreePool(Data);
  return Status;
}

// Stores the option alone and leaves the order list untouched. The number must already be
// assigned, because the variable's name is built from it.
EFI_STATUS EfiBootManagerLoadOptionToVariable(const EFI_BOOT_MANAGER_LOAD_OPTION *Option) {
  if (Option == nullptr || Option->OptionNumber >= LoadOptionNumberMax || Option->OptionType >= LoadOptionTypeMax)
    return EFI_INVALID_PARAMETER;
  UINTN Size = fwlib::LoadOptionBytesSize(Option);
  if (Size == 0) return EFI_INVALID_PARAMETER;
  CHAR16 Name[fwlib::kLoadOptionVariableNameChars];
  EFI_STATUS Status = fwlib::LoadOptionVariableName(Option->OptionType, Option->OptionNumber, Name, sizeof(Name) / sizeof(Name[0]));
  if (EFI_ERROR(Status)) return Status;
  VOID *Data = AllocatePool(Size);
  if (Data == nullptr) return EFI_OUT_OF_RESOURCES;
  fwlib::ScopeGuard FreeData([&] { FreePool(Data); });
  Status = fwlib::EncodeLoadOptionBytes(Option, Data, &Size);
  if (EFI_ERROR(Status)) return Status;
  // Recovery options are stored without the non-volatile attribute, so they do not outlast a
  // reset.
  const UINT32 Attributes = Option->OptionType == LoadOptionTypePlatformRecovery ? kBsRt : kNvBsRt;
  return gRT->SetVariable(Name, &gEfiGlobalVariableGuid, Attributes, Size, Data);
}

EFI_STATUS EfiBootManagerAddLoadOptionVariable(EFI_BOOT_MANAGER_LOAD_OPTION *Option, UINTN Position) {
  if (Option == nullptr || !HasOrderVariable(Option->OptionType) || Option->OptionNumber > LoadOptionNumberUnassigned)
    return EFI_INVALID_PARAMETER;
  const EFI_BOOT_MANAGER_LOAD_OPTION_TYPE Type = Option->OptionType;
  OptionOrder Order;
  EFI_STATUS Status = ReadOrder(Type, &Order);
  if (EFI_ERROR(Status)) return Status;

  UINTN Number = Option->OptionNumber;
  if (Number == LoadOptionNumberUnassigned) {
    Status = FreeOptionNumber(Type, Order, &Number);
    if (EFI_ERROR(Status)) return Status;
  }
  // A number that is already listed is refused before anything is written, so the existing option
  // and its place in the order stay as they are.
  if (Contains(Order, Number)) return EFI_ALREADY_STARTED;
  if (Order.Count >= LoadOptionNumberMax) return EFI_OUT_OF_RESOURCES;

  UINT16 *NewNumbers = static_cast<UINT16 *>(AllocatePool((Order.Count + 1) * sizeof(UINT16)));
  if (NewNumbers == nullptr) return EFI_OUT_OF_RESOURCES;
  fwlib::ScopeGuard FreeNewNumbers([&] { FreePool(NewNumbers); });
  // A position beyond the end appends. Adding number 5 at position 1 to {3, 1, 7} copies {3},
  // writes 5 and copies {1, 7}, giving {3, 5, 1, 7}.
  const UINTN At = Position < Order.Count ? Position : Order.Count;
  CopyMem(NewNumbers, Order.Numbers, At * sizeof(UINT16));
  NewNumbers[At] = static_cast<UINT16>(Number);
  CopyMem(NewNumbers + At + 1, Order.Numbers + At, (Order.Count - At) * sizeof(UINT16));
  Status = WriteOrder(Type, NewNumbers, Order.Count + 1);
  if (EFI_ERROR(Status)) return Status;

  // Remembered so that a failed call hands the option back with the number it came with, possibly
  // the unassigned one. The new number must be set before the store, which derives the variable
  // name from it.
  const UINTN RequestedNumber = Option->OptionNumber;
  Option->OptionNumber = Number;
  Status = EfiBootManagerLoadOptionToVariable(Option);
  if (EFI_ERROR(Status)) {
    // Undo: the order as it was, and no half-written option variable.
    WriteOrder(Type, Order.Numbers, Order.Count);
    DeleteOptionVariable(Type, Number);
    Option->OptionNumber = RequestedNumber;
  }
  return Status;
}

// Returns the readable options in the sequence of the order variable, or null with a count of 0.
// Loading also tidies the stored state, because entries whose variable is missing or malformed are
// deleted. The caller releases the array with EfiBootManagerFreeLoadOptions and the returned
// count.
EFI_BOOT_MANAGER_LOAD_OPTION *EfiBootManagerGetLoadOptions(UINTN *OptionCount,
                                                           EFI_BOOT_MANAGER_LOAD_OPTION_TYPE LoadOptionType) {
  if (OptionCount == nullptr) return nullptr;
  *OptionCount = 0;
  if (!HasOrderVariable(LoadOptionType)) return nullptr;
  OptionOrder Order;
  if (EFI_ERROR(ReadOrder(LoadOptionType, &Order)) || Order.Count == 0) return nullptr;
  auto *Options = static_cast<EFI_BOOT_MANAGER_LOAD_OPTION *>(AllocateZeroPool(Order.Count * sizeof(EFI_BOOT_MANAGER_LOAD_OPTION)));
  if (Options == nullptr) return nullptr;

  UINTN Found = 0;
  // Deleting an option below rewrites the stored order, but this loop walks its own copy, so the
  // indexes stay valid.
  for (UINTN Index = 0; Index < Order.Count; ++Index) {
    CHAR16 Name[fwlib::kLoadOptionVariableNameChars];
    fwlib::LoadOptionVariableName(LoadOptionType, Order.Numbers[Index], Name, sizeof(Name) / sizeof(Name[0]));
    // The next free slot is filled, so skipped entries leave no gap. With order {2, 9, 4} and 9
    // missing, options 2 and 4 land in slots 0 and 1. A failed load leaves the slot as it was,
    // ready for the next try.
    const EFI_STATUS Status = EfiBootManagerVariableToLoadOption(Name, &Options[Found]);
    if (!EFI_ERROR(Status)) {
      ++Found;
    } else if (Status == EFI_NOT_FOUND || Status == EFI_INVALID_PARAMETER) {
      // Only a missing or malformed option is removed: a transient failure
      // (no memory) must not cost the user a boot option.
      EfiBootManagerDeleteLoadOptionVariable(Order.Numbers[Index], LoadOptionType);
    }
  }
  if (Found == 0) {
    FreePool(Options);
    return nullptr;
  }
  *OptionCount = Found;
  return Options;
}

// Takes the number out of the order first, then deletes the option's variable. Trouble with the
// order does not stop the deletion, and the returned status is that of the deletion alone.
EFI_STATUS EfiBootManagerDeleteLoadOptionVariable(UINTN OptionNumber, EFI_BOOT_MANAGER_LOAD_OPTION_TYPE OptionType) {
  if (OptionType >= LoadOptionTypeMax || OptionNumber >= LoadOptionNumberMax) return EFI_INVALID_PARAMETER;
  if (HasOrderVariable(OptionType)) {
    OptionOrder Order;
    if (!EFI_ERROR(ReadOrder(OptionType, &Order))) {
      for (UINTN Index = 0; Index < Order.Count; ++Index) {
        if (Order.Numbers[Index] != OptionNumber) continue;
        // The regions overlap, which CopyMem allows. Removing 5 from {3, 5, 1} moves 1 down, and
        // the first two numbers are written back. When the last number goes, the count becomes 0
        // and WriteOrder deletes the variable.
        CopyMem(Order.Numbers + Index, Order.Numbers + Index + 1, (Order.Count - Index - 1) * sizeof(UINT16));
        WriteOrder(OptionType, Order.Numbers, Order.Count - 1);
        break;
      }
    }
  }
  return DeleteOptionVariable(OptionType, OptionNumber);
}

// Frees the parts the option owns but not the structure itself, which may be a local variable or
// an array element. Zeroing it afterwards leaves no pointers to freed memory behind.
EFI_STATUS EfiBootManagerFreeLoadOption(EFI_BOOT_MANAGER_LOAD_OPTION *LoadOption) {
  if (LoadOption == nullptr) return EFI_INVALID_PARAMETER;
  FreePool(LoadOption->Description);
  FreePool(LoadOption->FilePath);
  FreePool(LoadOption->OptionalData);
  FreePool(LoadOption->ExitData);
  ZeroMem(LoadOption, sizeof(*LoadOption));
  return EFI_SUCCESS;
}

// Frees the contents of each option before the array, since their pointers are stored in it. The
// count must not exceed the number of elements in the array.
EFI_STATUS EfiBootManagerFreeLoadOptions(EFI_BOOT_MANAGER_LOAD_OPTION *LoadOptions, UINTN LoadOptionCount) {
  if (LoadOptions == nullptr) return EFI_INVALID_PARAMETER;
  for (UINTN Index = 0; Index < LoadOptionCount; ++Index) EfiBootManagerFreeLoadOption(&LoadOptions[Index]);
  FreePool(LoadOptions);
  return EFI_SUCCESS;
}
