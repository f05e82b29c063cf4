// A small, strict stand-in for the boot and runtime services, enough for the
// library's platform-facing parts: pool, variables, LocateProtocol, events,
// the console and configuration tables. Every other service slot records a
// test failure naming its offset and answers EFI_UNSUPPORTED, so a library
// call that reaches an unexpected service fails the test loudly.
//
// Constructing one points gST/gBS/gRT at it (fwlib::LibInitialize, which also
// drops the library caches); destroying it checks that no pool is left.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fwlib/Globals.h"

namespace fwlibtest {

struct VariableKey {
  std::u16string Name;
  EFI_GUID Guid;
  bool operator<(const VariableKey &Other) const;
};

struct Variable {
  UINT32 Attributes;
  std::vector<UINT8> Data;
};

// One SetVariable call as the fake saw it (whether or not it was applied).
struct VariableWrite {
  std::u16string Name;
  UINT32 Attributes;
  std::vector<UINT8> Data;
  EFI_STATUS Result;
};

struct FakeEvent {
  UINT32 Type;
  EFI_TPL Tpl;
  EFI_EVENT_NOTIFY Notify;
  VOID *Context;
  bool HasGroup;
  EFI_GUID Group;
  std::vector<EFI_GUID> NotifyProtocols;
};

class FakePlatform {
 public:
  FakePlatform();
  ~FakePlatform();
  FakePlatform(const FakePlatform &) = delete;
  FakePlatform &operator=(const FakePlatform &) = delete;

  static FakePlatform &Active();

  // ----- Variables ---------------------------------------------------------
  void SetVar(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes, std::vector<UINT8> Data);
  bool HasVar(const std::u16string &Name, const EFI_GUID &Guid = gEfiGlobalVariableGuid) const;
  std::vector<UINT8> Var(const std::u16string &Name, const EFI_GUID &Guid = gEfiGlobalVariableGuid) const;
  UINT32 VarAttributes(const std::u16string &Name, const EFI_GUID &Guid = gEfiGlobalVariableGuid) const;
  // UINT16 list helpers for BootOrder / BootNext.
  void SetBootOrder(const std::vector<UINT16> &Numbers);
  std::vector<UINT16> BootOrder() const;
  // SetVariable of Name answers Status (applied to nothing) from now on.
  void FailSetVariable(const std::u16string &Name, EFI_STATUS Status) { SetFailures_[Name] = Status; }
  // GetVariable of Name answers Status.
  void FailGetVariable(const std::u16string &Name, EFI_STATUS Status) { GetFailures_[Name] = Status; }
  const std::vector<VariableWrite> &Writes() const { return Writes_; }
  std::vector<std::u16string> WrittenNames() const;

  // ----- Pool ----------------------------------------------------------------
  // The Nth AllocatePool from now (1 = the next) fails with EFI_OUT_OF_RESOURCES.
  void FailAllocation(unsigned Nth) { FailAllocationAt_ = Allocations_ + Nth; }
  size_t LivePoolBlocks() const { return Live_.size(); }
  unsigned Allocations() const { return Allocations_; }

  // ----- Protocols, tables, console ------------------------------------------
  void AddProtocol(const EFI_GUID &Guid, void *Interface) { Protocols_.emplace_back(Guid, Interface); }
  void AddConfigurationTable(const EFI_GUID &Guid, void *Table);
  const std::u16string &ConsoleText() const { return Console_; }
  // OutputString answers Status from now on.
  void FailConsole(EFI_STATUS Status) { ConsoleStatus_ = Status; }

  // ----- Events ------------------------------------------------------------
  const std::map<EFI_EVENT, FakeEvent> &Events() const { return Events_; }
  std::vector<std::string> &Log() { return Log_; }

 private:
  friend struct Services;
  EFI_SYSTEM_TABLE St_{};
  EFI_BOOT_SERVICES Bs_{};
  EFI_RUNTIME_SERVICES Rt_{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut_{};
  std::vector<EFI_CONFIGURATION_TABLE> Tables_;

  std::map<VariableKey, Variable> Variables_;
  std::map<std::u16string, EFI_STATUS> SetFailures_;
  std::map<std::u16string, EFI_STATUS> GetFailures_;
  std::vector<VariableWrite> Writes_;

  std::set<void *> Live_;
  unsigned Allocations_ = 0;
  unsigned FailAllocationAt_ = 0;

  std::vector<std::pair<EFI_GUID, void *>> Protocols_;
  std::u16string Console_;
  EFI_STATUS ConsoleStatus_ = EFI_SUCCESS;

  std::map<EFI_EVENT, FakeEvent> Events_;
  uintptr_t NextEvent_ = 0x1000;
  std::vector<std::string> Log_;
};

// Bytes of a CHAR16 string with its NUL, for variable contents.
std::vector<UINT8> Utf16Bytes(const std::u16string &Text);

}  // namespace fwlibtest
