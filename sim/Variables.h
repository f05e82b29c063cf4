// The variable store behind GetVariable, SetVariable, GetNextVariableName and
// QueryVariableInfo, with the EDK II variable driver's rules. Non-volatile
// variables survive a reset, volatile ones do not. Every SetVariable call made
// through the runtime services is logged in order, refusals included.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "uefi/Uefi.h"

namespace sim {

class VariableStore {
 public:
  struct Variable {
    std::u16string Name;
    EFI_GUID Guid;
    UINT32 Attributes;  // as stored: never EFI_VARIABLE_APPEND_WRITE
    std::vector<UINT8> Data;
  };

  // What a SetVariable call did to the store.
  enum class Effect { Created, Replaced, Appended, Deleted, Unchanged, Refused };

  struct Write {
    unsigned Boot;  // Platform boot index of the call
    std::u16string Name;
    EFI_GUID Guid;
    UINT32 Attributes;  // as passed by the caller
    std::vector<UINT8> Data;
    EFI_STATUS Status;
    Effect Result;
  };

  // The runtime-service operations, with the UEFI signatures' semantics.
  //
  // GetVariable: EFI_INVALID_PARAMETER for a NULL name, GUID or DataSize, or a
  // big enough *DataSize with NULL Data; EFI_NOT_FOUND (outputs untouched) for
  // an empty name or a missing variable, and after ExitBootServices for one
  // without runtime access; EFI_BUFFER_TOO_SMALL with *DataSize = the size and
  // *Attributes filled; EFI_SUCCESS with the data, exact size and attributes.
  EFI_STATUS GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize, VOID *Data) const;

  // SetVariable: create, replace, delete (DataSize 0 without APPEND_WRITE,
  // Attributes 0, or no access bit), append (APPEND_WRITE). EFI_INVALID_PARAMETER
  // for a NULL or empty name, NULL GUID, DataSize with NULL Data, reserved or
  // invalid attribute bits (RT without BS, NV alone, hardware error records),
  // a rewrite or delete with other non-zero attributes than stored (variable
  // unchanged), or name + data above the maximum; EFI_NOT_FOUND for deleting a
  // missing variable; EFI_OUT_OF_RESOURCES when the store's capacity is
  // exceeded. At runtime (after the variable driver's ExitBootServices
  // handler): an existing variable without runtime access, and an existing
  // volatile one, is EFI_WRITE_PROTECTED; creating a variable that is not
  // both non-volatile and runtime (a volatile one, say) is
  // EFI_INVALID_PARAMETER, as in OVMF. Authenticated writes are a PlatformFault.
  // After EndOfDxe, a write (not a delete) in the EFI_GLOBAL_VARIABLE namespace
  // is checked as EDK II's UefiVarCheckLib does: a name the UEFI specification
  // does not define, other attributes than the defined ones (APPEND_WRITE
  // aside), a size outside the defined range, or bad content (a Boot#### load
  // option that is not whole, a BootOrder of odd size, ...) is
  // EFI_INVALID_PARAMETER; read-only ones (SecureBoot, SetupMode,
  // BootOptionSupport) are EFI_WRITE_PROTECTED. An append is checked on the
  // bytes appended, as EDK II does.
  EFI_STATUS SetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize, const VOID *Data);

  // GetNextVariableName: EFI_INVALID_PARAMETER for NULL arguments, a name not
  // terminated within *VariableNameSize, or a name/GUID pair that does not
  // exist; EFI_NOT_FOUND after the last; EFI_BUFFER_TOO_SMALL with the needed
  // size. Volatile variables come first, then non-volatile, each in the order
  // of their last write (as the EDK II stores keep them).
  EFI_STATUS GetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid) const;

  // QueryVariableInfo: EFI_INVALID_PARAMETER for NULL outputs or attributes
  // without an access bit; otherwise the capacity and what is left of it for
  // the non-volatile or the volatile store.
  EFI_STATUS QueryVariableInfo(UINT32 Attributes, UINT64 *MaximumStorage, UINT64 *Remaining, UINT64 *MaximumVariableSize) const;

  // Test and platform access, not logged as driver writes.
  void Preset(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes, std::vector<UINT8> Data);
  std::optional<Variable> Get(const std::u16string &Name, const EFI_GUID &Guid) const;
  bool Remove(const std::u16string &Name, const EFI_GUID &Guid);
  std::vector<Variable> All() const;  // in GetNextVariableName order

  const std::vector<Write> &Log() const { return Log_; }
  void ClearLog() { Log_.clear(); }

  // The largest variable, counted as the variable driver does: its header
  // (60 bytes, the authenticated format), the name with its terminator and
  // the data; so name + data of a non-volatile variable may take 0x8400 - 60
  // bytes. 0x8400 is the limit of OVMF's 4 MiB build (OVMF_CODE_4M.fd), the
  // firmware the OVMF tests boot (the 2 MiB build, OVMF_CODE.fd, has 0x2000);
  // a volatile variable has a limit of its own there, 0x40000.
  static constexpr UINTN kDefaultMaximumVariableSize = 0x8400;
  static constexpr UINTN kDefaultMaximumVolatileVariableSize = 0x40000;
  static constexpr UINTN kVariableHeaderSize = 60;

  // Size limits: the largest variable of each store (as above), and each
  // store's capacity (0 = unlimited, the default).
  void SetMaximumVariableSize(UINTN Bytes) { MaxVariableSize_ = Bytes; }
  void SetMaximumVolatileVariableSize(UINTN Bytes) { MaxVolatileVariableSize_ = Bytes; }
  void SetCapacity(UINTN NonVolatileBytes, UINTN VolatileBytes) { NvCapacity_ = NonVolatileBytes; VolatileCapacity_ = VolatileBytes; }

  // A platform component's own rule for writes (an authenticated-variable
  // property such as "SecureBootEnable"'s): called for every SetVariable
  // after the store's own checks and before the store changes; an error it
  // returns refuses the write with that status. Kept across boots until
  // removed by the number AddWriteCheck returned.
  using WriteCheck = std::function<EFI_STATUS(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes,
                                              UINTN DataSize, const UINT8 *Data, bool AfterEndOfDxe)>;
  unsigned AddWriteCheck(WriteCheck Check);
  void RemoveWriteCheck(unsigned Id);

  // A new boot: volatile variables are gone, runtime restrictions lifted.
  void Reset();
  // EndOfDxe: from now on the global-variable checks apply (until the next boot).
  void EnterEndOfDxe() { EndOfDxe_ = true; }
  bool AfterEndOfDxe() const { return EndOfDxe_; }
  // The variable driver's ExitBootServices handler: from now on the runtime
  // rules apply (the platform calls it from its own member of the group).
  void EnterRuntime() { AtRuntime_ = true; }
  bool AtRuntime() const { return AtRuntime_; }
  // The boot index stamped on logged writes.
  void SetBoot(unsigned Boot) { Boot_ = Boot; }

 private:
  struct Entry {
    Variable Var;
    UINT64 Sequence;  // last write
  };
  const Entry *Lookup(const CHAR16 *Name, const EFI_GUID &Guid) const;
  Entry *Lookup(const CHAR16 *Name, const EFI_GUID &Guid);
  std::vector<const Entry *> Ordered() const;
  UINTN StoreBytes(bool NonVolatile) const;
  EFI_STATUS Apply(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize, const VOID *Data, Effect &Result);

  std::vector<std::pair<unsigned, WriteCheck>> WriteChecks_;
  unsigned NextWriteCheck_ = 1;
  std::vector<Entry> Entries_;
  std::vector<Write> Log_;
  UINT64 Sequence_ = 0;
  UINTN MaxVariableSize_ = kDefaultMaximumVariableSize;
  UINTN MaxVolatileVariableSize_ = kDefaultMaximumVolatileVariableSize;
  UINTN MaximumSizeFor(UINT32 Attributes) const;
  UINTN NvCapacity_ = 0;
  UINTN VolatileCapacity_ = 0;
  bool AtRuntime_ = false;
  bool EndOfDxe_ = false;
  unsigned Boot_ = 0;
};

}  // namespace sim
