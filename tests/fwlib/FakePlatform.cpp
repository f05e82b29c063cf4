/*
 * Provides an in-memory UEFI platform on which library code can run inside a host test. The
 * constructor fills the boot and runtime service tables, first with traps and then with working
 * services, and hands the system table to the library. Services are plain functions without a
 * context, so they reach their data through the single active FakePlatform. Variables, events,
 * pool blocks and console text live in that object, where tests preset and inspect them directly,
 * past the services. The destructor reports leaked pool blocks and clears the library's table
 * pointers.
 */
#include "FakePlatform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace fwlibtest {
namespace {

// Set by the constructor and cleared by the destructor; only one platform can be active at a time.
FakePlatform *gActive = nullptr;

// Lets a write with a null name still be logged, under an empty name.
std::u16string NameOf(const CHAR16 *Name) { return Name != nullptr ? std::u16string(Name) : std::u16string(); }

// An unexpected service: the slot's offset in its table tells which one.
template <UINTN Table, UINTN Offset>
UINTN EFIAPI Trap() {
  // Reports a test failure but returns, so the test goes on and the library sees an ordinary error
  // status.
  ADD_FAILURE() << (Table == 0 ? "boot" : "runtime") << " service at offset " << Offset
                << " called, which the library should not use here";
  return EFI_UNSUPPORTED;
}

// Fills the slots behind the table header with one trap each. With a 24-byte header, index 5 is
// the slot at offset 24 + 8 * 5 = 64. The step of 8 assumes 64-bit function pointers.
template <UINTN Table, std::size_t... Index>
void FillTraps(void *Services, std::index_sequence<Index...>) {
  using Fn = UINTN(EFIAPI *)();
  const Fn Traps[] = {&Trap<Table, sizeof(EFI_TABLE_HEADER) + 8 * Index>...};
  std::memcpy(static_cast<UINT8 *>(Services) + sizeof(EFI_TABLE_HEADER), Traps, sizeof(Traps));
}

}  // namespace

// Orders by name, then by the raw GUID bytes. The map needs only a consistent order, so the byte
// order inside the GUID fields does not matter.
bool VariableKey::operator<(const VariableKey &Other) const {
  if (Name != Other.Name) return Name < Other.Name;
  return std::memcmp(&Guid, &Other.Guid, sizeof(Guid)) < 0;
}

std::vector<UINT8> Utf16Bytes(const std::u16string &Text) {
  // One extra unit, already zero, becomes the terminator: the text K gives four bytes.
  std::vector<UINT8> Bytes((Text.size() + 1) * 2, 0);
  std::memcpy(Bytes.data(), Text.data(), Text.size() * 2);
  return Bytes;
}

// The service functions that go into the tables. They are static because a table slot holds an
// ordinary function pointer with no room for an object.
struct Services {
  static FakePlatform &P() { return FakePlatform::Active(); }

  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
    EXPECT_EQ(Type, EfiBootServicesData);
    if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
    // Counted before the failure check, so a failing request counts too. With FailAllocationAt_ at
    // 2, the second request fails and the third succeeds; 0 turns this off.
    ++P().Allocations_;
    if (P().FailAllocationAt_ != 0 && P().Allocations_ == P().FailAllocationAt_) return EFI_OUT_OF_RESOURCES;
    *Buffer = std::malloc(Size != 0 ? Size : 1);
    // Remembered until freed. This set is what the destructor uses to find leaks and FreePool to
    // recognise its own blocks.
    P().Live_.insert(*Buffer);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
    // Removing the block from the set first catches a second free, a foreign pointer and null, and
    // none of them reaches std::free.
    if (P().Live_.erase(Buffer) == 0) {
      ADD_FAILURE() << "FreePool of a block the pool did not hand out";
      return EFI_INVALID_PARAMETER;
    }
    std::free(Buffer);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                                       VOID *Data) {
    if (Name == nullptr || Guid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
    // Preset failures are matched by name alone, whatever the GUID, and come before the lookup, so
    // they also apply to a variable that does not exist.
    auto Failure = P().GetFailures_.find(Name);
    if (Failure != P().GetFailures_.end()) return Failure->second;
    auto Found = P().Variables_.find({Name, *Guid});
    if (Found == P().Variables_.end()) return EFI_NOT_FOUND;
    const auto &Bytes = Found->second.Data;
    // Supports the usual two calls: for a six-byte variable, a first call with size 0 sets the
    // size to 6 and returns EFI_BUFFER_TOO_SMALL, and the second call fetches the data. Null data
    // is an error only once the stated size is large enough.
    if (*DataSize < Bytes.size()) {
      *DataSize = Bytes.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    if (Data == nullptr) return EFI_INVALID_PARAMETER;
    std::memcpy(Data, Bytes.data(), Bytes.size());
    *DataSize = Bytes.size();
    if (Attributes != nullptr) *Attributes = Found->second.Attributes;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                                       const VOID *Data) {
    // The record is made whatever the outcome, so refused writes appear in the log with their
    // status.
    VariableWrite Write{NameOf(Name), Attributes, {}, EFI_SUCCESS};
    if (Data != nullptr) Write.Data.assign(static_cast<const UINT8 *>(Data), static_cast<const UINT8 *>(Data) + DataSize);
    Write.Result = Apply(Name, Guid, Attributes, DataSize, Data);
    P().Writes_.push_back(Write);
    return Write.Result;
  }

  // Carries out the write for SetVariable, which does the logging. Preset failures are checked
  // before the delete branch, so they block deletes as well.
  static EFI_STATUS Apply(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize, const VOID *Data) {
    if (Name == nullptr || Name[0] == 0 || Guid == nullptr) return EFI_INVALID_PARAMETER;
    if (DataSize != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
    auto Failure = P().SetFailures_.find(Name);
    if (Failure != P().SetFailures_.end()) return Failure->second;
    auto Found = P().Variables_.find({Name, *Guid});
    // Either no data or no attributes means delete. The attributes of the stored variable are not
    // compared in this case.
    if (DataSize == 0 || Attributes == 0) {
      if (Found == P().Variables_.end()) return EFI_NOT_FOUND;
      P().Variables_.erase(Found);
      return EFI_SUCCESS;
    }
    // An existing variable can be overwritten only with the attributes it already has; to change
    // them, it must be deleted first.
    if (Found != P().Variables_.end() && Found->second.Attributes != Attributes) return EFI_INVALID_PARAMETER;
    const UINT8 *Bytes = static_cast<const UINT8 *>(Data);
    P().Variables_[{Name, *Guid}] = {Attributes, std::vector<UINT8>(Bytes, Bytes + DataSize)};
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Protocol, VOID *, VOID **Interface) {
    if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
    for (auto &[Guid, Instance] : P().Protocols_) {
      if (Guid == *Protocol) {
        *Interface = Instance;
        return EFI_SUCCESS;
      }
    }
    *Interface = nullptr;
    return EFI_NOT_FOUND;
  }

  static EFI_STATUS NewEvent(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, const VOID *Context,
                             const EFI_GUID *Group, EFI_EVENT *Event) {
    if (Event == nullptr) return EFI_INVALID_PARAMETER;
    // Only notify-signal events are checked: they need a function and a level strictly between
    // TPL_APPLICATION and TPL_HIGH_LEVEL.
    if ((Type & EVT_NOTIFY_SIGNAL) != 0 && (Notify == nullptr || Tpl <= TPL_APPLICATION || Tpl >= TPL_HIGH_LEVEL))
      return EFI_INVALID_PARAMETER;
    *Event = reinterpret_cast<EFI_EVENT>(P().NextEvent_++);
    // Handles come from a rising counter, so the order of the map is the order of creation.
    // SignalEvent depends on this to run a group newest first.
    P().Events_[*Event] = {Type, Tpl, Notify, const_cast<VOID *>(Context), Group != nullptr, Group ? *Group : EFI_GUID{}, {}};
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, VOID *Context, EFI_EVENT *Event) {
    // Logged before the arguments are checked, so the log holds rejected calls too.
    P().Log_.push_back("CreateEvent");
    return NewEvent(Type, Tpl, Notify, Context, nullptr, Event);
  }

  static EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, const VOID *Context,
                                         const EFI_GUID *Group, EFI_EVENT *Event) {
    P().Log_.push_back("CreateEventEx");
    return NewEvent(Type, Tpl, Notify, Context, Group, Event);
  }

  static EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
    P().Log_.push_back("RegisterProtocolNotify");
    auto Found = P().Events_.find(Event);
    if (Protocol == nullptr || Registration == nullptr || Found == P().Events_.end()) return EFI_INVALID_PARAMETER;
    Found->second.NotifyProtocols.push_back(*Protocol);
    *Registration = Event;
    return EFI_SUCCESS;
  }

  // Group members are notified newest first, as EDK II queues them; the
  // notify functions run at once, as for a caller at TPL_APPLICATION.
  static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) {
    P().Log_.push_back("SignalEvent");
    auto Found = P().Events_.find(Event);
    if (Found == P().Events_.end()) return EFI_INVALID_PARAMETER;
    // The events are copied before the first function runs, because a notify function may close or
    // create events and so change the map during the loop.
    std::vector<std::pair<EFI_EVENT, FakeEvent>> ToRun;
    if (Found->second.HasGroup) {
      // Signalling one member runs the whole group, the signalled event included. An event without
      // a group runs alone.
      for (auto It = P().Events_.rbegin(); It != P().Events_.rend(); ++It)
        if (It->second.HasGroup && It->second.Group == Found->second.Group) ToRun.push_back(*It);
    } else {
      ToRun.push_back(*Found);
    }
    for (auto &[Handle, Member] : ToRun)
      if (Member.Notify != nullptr) Member.Notify(Handle, Member.Context);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) {
    P().Log_.push_back("CloseEvent");
    return P().Events_.erase(Event) != 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }

  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *Text) {
    // With an error status set, the text is dropped, so Console_ holds only what was printed
    // successfully.
    if (EFI_ERROR(P().ConsoleStatus_)) return P().ConsoleStatus_;
    P().Console_ += Text;
    return EFI_SUCCESS;
  }
};

FakePlatform::FakePlatform() {
  if (gActive != nullptr) ADD_FAILURE() << "two FakePlatforms at once";
  gActive = this;
  // Traps go in first and the working services replace some of them below; the other way round,
  // the traps would overwrite the services. The slot counts must fit the tables, as the copy does
  // no check of its own.
  FillTraps<0>(&Bs_, std::make_index_sequence<44>());
  FillTraps<1>(&Rt_, std::make_index_sequence<14>());
  Bs_.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  Bs_.AllocatePool = Services::AllocatePool;
  Bs_.FreePool = Services::FreePool;
  Bs_.LocateProtocol = Services::LocateProtocol;
  Bs_.CreateEvent = Services::CreateEvent;
  Bs_.CreateEventEx = Services::CreateEventEx;
  Bs_.RegisterProtocolNotify = Services::RegisterProtocolNotify;
  Bs_.SignalEvent = Services::SignalEvent;
  Bs_.CloseEvent = Services::CloseEvent;
  Rt_.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  Rt_.GetVariable = Services::GetVariable;
  Rt_.SetVariable = Services::SetVariable;
  ConOut_.OutputString = Services::OutputString;
  St_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  St_.Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  St_.ConOut = &ConOut_;
  St_.BootServices = &Bs_;
  St_.RuntimeServices = &Rt_;
  // Comes last, because the library takes its table pointers from a system table that must be
  // complete by then.
  fwlib::LibInitialize(reinterpret_cast<EFI_HANDLE>(0x10), &St_);
}

FakePlatform::~FakePlatform() {
  EXPECT_EQ(Live_.size(), 0u) << "pool blocks leaked";
  // The leak has been reported above; the blocks are still released so that one failing test does
  // not leave memory behind for the next.
  for (void *Block : Live_) std::free(Block);
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
  gActive = nullptr;
}

FakePlatform &FakePlatform::Active() {
  if (gActive == nullptr) {
    ADD_FAILURE() << "a service was called with no FakePlatform";
    // The function returns a reference, so without an active platform there is nothing valid to
    // return.
    std::abort();
  }
  return *gActive;
}

// Writes to the store directly: no log entry, no preset failure and no attribute check. An
// existing variable is replaced, attributes included.
void FakePlatform::SetVar(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes, std::vector<UINT8> Data) {
  Variables_[{Name, Guid}] = {Attributes, std::move(Data)};
}

bool FakePlatform::HasVar(const std::u16string &Name, const EFI_GUID &Guid) const {
  return Variables_.count({Name, Guid}) != 0;
}

// A missing variable and an empty one both give an empty vector; HasVar tells them apart.
std::vector<UINT8> FakePlatform::Var(const std::u16string &Name, const EFI_GUID &Guid) const {
  auto Found = Variables_.find({Name, Guid});
  return Found != Variables_.end() ? Found->second.Data : std::vector<UINT8>{};
}

UINT32 FakePlatform::VarAttributes(const std::u16string &Name, const EFI_GUID &Guid) const {
  auto Found = Variables_.find({Name, Guid});
  return Found != Variables_.end() ? Found->second.Attributes : 0;
}

// An empty list stores a BootOrder with no data and does not remove the variable.
void FakePlatform::SetBootOrder(const std::vector<UINT16> &Numbers) {
  std::vector<UINT8> Bytes(Numbers.size() * 2);
  std::memcpy(Bytes.data(), Numbers.data(), Bytes.size());
  SetVar(u"BootOrder", gEfiGlobalVariableGuid, 7, Bytes);
}

std::vector<UINT16> FakePlatform::BootOrder() const {
  const auto Bytes = Var(u"BootOrder");
  // A missing BootOrder gives an empty list, and an odd last byte is dropped: three bytes give one
  // number.
  std::vector<UINT16> Numbers(Bytes.size() / 2);
  std::memcpy(Numbers.data(), Bytes.data(), Numbers.size() * 2);
  return Numbers;
}

// Keeps call order and includes refused writes, so a test can compare the whole sequence of
// attempts.
std::vector<std::u16string> FakePlatform::WrittenNames() const {
  std::vector<std::u16string> Names;
  for (const auto &Write : Writes_) Names.push_back(Write.Name);
  return Names;
}

void FakePlatform::AddConfigurationTable(const EFI_GUID &Guid, void *Table) {
  Tables_.push_back({Guid, Table});
  // Count and pointer are set again after each addition, since a growing vector may move its
  // entries and leave the old pointer dangling.
  St_.NumberOfTableEntries = Tables_.size();
  St_.ConfigurationTable = Tables_.data();
}

}  // namespace fwlibtest
