// The boot and runtime services of the simulated platform: EFIAPI trampolines
// that log the call, let a script answer it, and forward it to the active
// Platform's component (events, protocol database, pool, variables).
#include <cstring>

#include "sim/Platform.h"
#include "sim/Text.h"

namespace sim {

// Bitwise reflected CRC-32, the checksum UEFI tables use. The register starts as all ones and is
// inverted at the end, so a size of 0 gives 0 without reading Data, and the nine ASCII bytes
// "123456789" give 0xCBF43926.
UINT32 Crc32(const void *Data, std::size_t Size) {
  UINT32 Crc = 0xFFFFFFFF;
  auto Bytes = static_cast<const UINT8 *>(Data);
  for (std::size_t I = 0; I < Size; ++I) {
    Crc ^= Bytes[I];
    // 0 - (Crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // mixed in only when the bit shifted out was 1. This avoids a branch per bit.
    for (int K = 0; K < 8; ++K) Crc = (Crc >> 1) ^ (0xEDB88320 & (0 - (Crc & 1)));
  }
  return ~Crc;
}

namespace {

// Copies the GUID, so the log entry does not depend on the caller's memory after the call. A null
// pointer is logged as no GUID.
std::optional<EFI_GUID> Key(const EFI_GUID *Guid) { return Guid ? std::optional<EFI_GUID>(*Guid) : std::nullopt; }

// A variable name for the log; the store itself answers for a missing terminator.
std::u16string NameKey(const CHAR16 *Name) {
  // Only the log gets the empty name; the service body still receives the caller's null pointer
  // and decides the status itself.
  if (Name == nullptr) return {};
  // The scan is bounded: without a terminator in the first 0x8000 characters, the logged name is
  // those 32768 characters.
  std::size_t N = 0;
  while (N < 0x8000 && Name[N] != 0) ++N;
  return std::u16string(Name, N);
}

}  // namespace

// The functions behind the service tables. Table slots are plain function pointers with no context
// argument, so everything here is static and finds its machine through Platform::Active(). Being
// nested in Platform gives access to its private components. A slot normally wraps its work in
// Boot, BootVoid or Runtime, which fix the order of logging, refusal, scripting and execution.
struct Platform::Services {
  // A boot service call: logged, refused loudly once boot services have
  // ended, answered by a script when one applies, else by Run.
  template <class Body>
  static EFI_STATUS Boot(const char *Slot, std::optional<EFI_GUID> Guid, Body &&Run) {
    Platform &P = Platform::Active();
    // Logged before the check below, so a refused call still appears in the log, with Returned
    // false. A position is kept instead of a pointer because the body may make nested calls that
    // move the log's entries, or clear it.
    std::size_t At = P.Calls_.Begin(Slot, P.BootIndex_, P.Agent_, Guid);
    P.RequireBootServices(Slot);
    // Scripted has already finished the entry. Since Run is skipped, a script can also answer a
    // slot whose body would fault: after FailNext("SetTimer", 1, EFI_DEVICE_ERROR), the next
    // SetTimer returns that status.
    if (auto Answer = P.Calls_.Scripted(At)) return *Answer;
    // Run completes before Finish is entered. If Run throws, Finish is not reached and the entry
    // stays unreturned; Finish itself may throw for an armed power loss, after the work is done.
    return P.Calls_.Finish(At, Run(P));
  }
  // A boot service without a status: logged and refused the same way.
  template <class Body>
  static void BootVoid(const char *Slot, Body &&Run) {
    // No script is asked, because there is no status to hand back; results must leave through
    // variables the body captures.
    Platform &P = Platform::Active();
    std::size_t At = P.Calls_.Begin(Slot, P.BootIndex_, P.Agent_);
    P.RequireBootServices(Slot);
    Run(P);
    P.Calls_.Finish(At, EFI_SUCCESS);
  }
  // A runtime service call: available after ExitBootServices too.
  template <class Body>
  static EFI_STATUS Runtime(const char *Slot, std::optional<EFI_GUID> Guid, std::u16string Name, Body &&Run) {
    // There is no RequireBootServices here, which is the difference from Boot. The variable name
    // goes into the log entry, so a hook can pick out one variable by it.
    Platform &P = Platform::Active();
    std::size_t At = P.Calls_.Begin(Slot, P.BootIndex_, P.Agent_, Guid, std::move(Name));
    if (auto Answer = P.Calls_.Scripted(At)) return *Answer;
    return P.Calls_.Finish(At, Run(P));
  }
  // The noreturn mark lets lambdas that promise an EFI_STATUS consist of this call alone. They
  // must still spell out that return type: deduced, it would be void, and Finish could not take
  // the result.
  [[noreturn]] static void NotSimulated(const char *Table, const char *Slot) {
    Fault(std::string(Table) + "." + Slot + " is not simulated");
  }

  // ----- TPL ----------------------------------------------------------------
  // RaiseTPL / RestoreTPL: see EventEngine (raising below the current TPL,
  // above TPL_HIGH_LEVEL, or restoring upwards is a fault).
  static EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl) {
    EFI_TPL Old = 0;
    // BootVoid passes no result on, so the previous TPL comes out through the captured local.
    BootVoid("RaiseTPL", [&](Platform &P) { Old = P.Events_.Raise(NewTpl); });
    return Old;
  }
  static VOID EFIAPI RestoreTPL(EFI_TPL OldTpl) {
    BootVoid("RestoreTPL", [&](Platform &P) { P.Events_.Restore(OldTpl); });
  }

  // ----- Memory ---------------------------------------------------------------
  // Slots the platform does not simulate fault with their name.
  static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS *) {
    // The body runs only when no script answered, so a test that needs this slot can script it.
    // The fault comes after logging, so the call can still be found in the log.
    return Boot("AllocatePages", {}, [](Platform &) -> EFI_STATUS { NotSimulated("BootServices", "AllocatePages"); });
  }
  static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS, UINTN) {
    return Boot("FreePages", {}, [](Platform &) -> EFI_STATUS { NotSimulated("BootServices", "FreePages"); });
  }
  static EFI_STATUS EFIAPI GetMemoryMap(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *) {
    return Boot("GetMemoryMap", {}, [](Platform &) -> EFI_STATUS { NotSimulated("BootServices", "GetMemoryMap"); });
  }
  // Above TPL_NOTIFY the pool services are a fault: the DXE core takes its memory lock at TPL_NOTIFY.
  static void RequirePoolTpl(Platform &P, const char *Slot) {
    // TPL_NOTIFY itself is allowed: a caller at 16 passes, one at TPL_HIGH_LEVEL (31) faults.
    if (P.CurrentTpl() > TPL_NOTIFY)
      Fault(std::string("BootServices.") + Slot + " called at TPL " + std::to_string(P.CurrentTpl()) + ", above " +
            std::to_string(TPL_NOTIFY));
  }
  // AllocatePool and FreePool: the accounted pool (see PoolStore for the statuses).
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
    return Boot("AllocatePool", {}, [&](Platform &P) {
      // Checked inside the body, so a scripted answer comes first and a scripted call is not held
      // to the TPL rule.
      RequirePoolTpl(P, "AllocatePool");
      return P.Pool_.Allocate(Type, Size, Buffer);
    });
  }
  static EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
    return Boot("FreePool", {}, [&](Platform &P) {
      RequirePoolTpl(P, "FreePool");
      return P.Pool_.Free(Buffer);
    });
  }

  // ----- Events ---------------------------------------------------------------
  // CreateEvent(Ex), SignalEvent, CloseEvent, CheckEvent: see EventEngine for the statuses.
  static EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                       EFI_EVENT *Event) {
    // Shares Events_.Create with CreateEventEx; the null argument before Event says that the event
    // belongs to no group.
    return Boot("CreateEvent", {},
                [&](Platform &P) { return P.Events_.Create(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event); });
  }
  static EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                         const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event) {
    // The event group is logged as the call's GUID, so a hook can answer for one group only. A
    // null group is logged as no GUID.
    return Boot("CreateEventEx", Key(EventGroup), [&](Platform &P) {
      return P.Events_.Create(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
    });
  }
  static EFI_STATUS EFIAPI SetTimer(EFI_EVENT, EFI_TIMER_DELAY, UINT64) {
    return Boot("SetTimer", {}, [](Platform &) -> EFI_STATUS { NotSimulated("BootServices", "SetTimer"); });
  }
  static EFI_STATUS EFIAPI WaitForEvent(UINTN, EFI_EVENT *, UINTN *) {
    return Boot("WaitForEvent", {}, [](Platform &) -> EFI_STATUS { NotSimulated("BootServices", "WaitForEvent"); });
  }
  static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) {
    return Boot("SignalEvent", {}, [&](Platform &P) { return P.Events_.Signal(Event); });
  }
  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) {
    return Boot("CloseEvent", {}, [&](Platform &P) { return P.Events_.Close(Event); });
  }
  static EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Event) {
    return Boot("CheckEvent", {}, [&](Platform &P) { return P.Events_.Check(Event); });
  }

  // ----- Protocol handler -------------------------------------------------------
  // See ProtocolDatabase for the statuses.
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type,
                                                    VOID *Interface) {
    return Boot("InstallProtocolInterface", Key(Protocol),
                [&](Platform &P) { return P.Protocols_.Install(Handle, Protocol, Type, Interface); });
  }
  static EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *OldInterface,
                                                      VOID *NewInterface) {
    return Boot("ReinstallProtocolInterface", Key(Protocol),
                [&](Platform &P) { return P.Protocols_.Reinstall(Handle, Protocol, OldInterface, NewInterface); });
  }
  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface) {
    return Boot("UninstallProtocolInterface", Key(Protocol),
                [&](Platform &P) { return P.Protocols_.Uninstall(Handle, Protocol, Interface); });
  }
  // HandleProtocol: OpenProtocol BY_HANDLE_PROTOCOL with the DXE core's image as the agent.
  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
    return Boot("HandleProtocol", Key(Protocol), [&](Platform &P) {
      // Goes to the database directly and not through the OpenProtocol slot. The log therefore
      // shows one HandleProtocol call, and scripts for OpenProtocol do not touch it.
      return P.Protocols_.Open(Handle, Protocol, Interface, P.CoreImage_, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
    });
  }
  static EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE Agent,
                                        EFI_HANDLE Controller, UINT32 Attributes) {
    return Boot("OpenProtocol", Key(Protocol),
                [&](Platform &P) { return P.Protocols_.Open(Handle, Protocol, Interface, Agent, Controller, Attributes); });
  }
  static EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE Agent, EFI_HANDLE Controller) {
    return Boot("CloseProtocol", Key(Protocol),
                [&](Platform &P) { return P.Protocols_.Close(Handle, Protocol, Agent, Controller); });
  }
  static EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE, const EFI_GUID *Protocol, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **,
                                                   UINTN *) {
    // The GUID is logged although the body only faults, so a hook can answer for one protocol and
    // leave others to the fault.
    return Boot("OpenProtocolInformation", Key(Protocol),
                [](Platform &) -> EFI_STATUS { NotSimulated("BootServices", "OpenProtocolInformation"); });
  }
  static EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
    return Boot("RegisterProtocolNotify", Key(Protocol),
                [&](Platform &P) { return P.Protocols_.RegisterNotify(Protocol, Event, Registration); });
  }
  static EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol, VOID *SearchKey,
                                        UINTN *BufferSize, EFI_HANDLE *Buffer) {
    // Searches that do not go by protocol may pass a null GUID. Key accepts that, and the database
    // gets the pointer unchanged.
    return Boot("LocateHandle", Key(Protocol),
                [&](Platform &P) { return P.Protocols_.LocateHandle(Type, Protocol, SearchKey, BufferSize, Buffer); });
  }
  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol, VOID *SearchKey,
                                              UINTN *NoHandles, EFI_HANDLE **Buffer) {
    return Boot("LocateHandleBuffer", Key(Protocol),
                [&](Platform &P) { return P.Protocols_.LocateHandleBuffer(Type, Protocol, SearchKey, NoHandles, Buffer); });
  }
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
    return Boot("LocateProtocol", Key(Protocol),
                [&](Platform &P) { return P.Protocols_.LocateProtocol(Protocol, Registration, Interface); });
  }
  static EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device) {
    return Boot("LocateDevicePath", Key(Protocol),
                [&](Platform &P) { return P.Protocols_.LocateDevicePath(Protocol, DevicePath, Device); });
  }
  static EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *Count) {
    // The call names a handle and no protocol, so its log entry has no GUID and a hook cannot tell
    // one handle's call from another's.
    return Boot("ProtocolsPerHandle", {},
                [&](Platform &P) { return P.Protocols_.ProtocolsPerHandle(Handle, ProtocolBuffer, Count); });
  }

  // Pairs of (GUID pointer, interface) up to a NULL GUID pointer.
  static ProtocolDatabase::InterfaceList Pairs(__builtin_ms_va_list &Args) {
    // The argument list is of the Microsoft kind because the EFIAPI variadic functions below use
    // that calling convention; the ordinary va_list of a System V build lays its arguments out
    // differently.
    ProtocolDatabase::InterfaceList List;
    for (;;) {
      auto *Guid = __builtin_va_arg(Args, const EFI_GUID *);
      // Tested before the interface is read, because the terminator has no partner. For (&A, IA,
      // &B, IB, NULL), five arguments are read and two pairs result; reading in twos would run
      // past the last argument.
      if (Guid == nullptr) break;
      auto *Interface = __builtin_va_arg(Args, VOID *);
      List.emplace_back(Guid, Interface);
      // Bounds the walk when the terminator was forgotten: 1024 pairs are accepted and the 1025th
      // faults.
      if (List.size() > 1024) Fault("BootServices.(Un)InstallMultipleProtocolInterfaces: no NULL ends the list");
    }
    return List;
  }
  static std::optional<EFI_GUID> FirstGuid(const ProtocolDatabase::InterfaceList &List) {
    // Only the first GUID reaches the log, so a hook that filters by GUID does not see the later
    // pairs of the same call. An empty list has none to give.
    return List.empty() ? std::nullopt : Key(List.front().first);
  }
  static EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...) {
    __builtin_ms_va_list Args;
    __builtin_ms_va_start(Args, Handle);
    // The arguments are collected before Boot is entered, for two reasons: va_start works only in
    // the variadic function itself, not in the lambda, and the log entry needs the first GUID. A
    // list that overruns the limit therefore faults without leaving a log entry.
    auto List = Pairs(Args);
    __builtin_ms_va_end(Args);
    return Boot("InstallMultipleProtocolInterfaces", FirstGuid(List),
                [&](Platform &P) { return P.Protocols_.InstallMultiple(Handle, List); });
  }
  static EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
    __builtin_ms_va_list Args;
    __builtin_ms_va_start(Args, Handle);
    // Read ahead of Boot as in the install above, so even a call that a script answers has its
    // whole list walked.
    auto List = Pairs(Args);
    __builtin_ms_va_end(Args);
    return Boot("UninstallMultipleProtocolInterfaces", FirstGuid(List),
                [&](Platform &P) { return P.Protocols_.UninstallMultiple(Handle, List); });
  }

  // InstallConfigurationTable: add, replace, or remove (Table NULL; EFI_NOT_FOUND if absent).
  static EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *Guid, VOID *Table) {
    return Boot("InstallConfigurationTable", Key(Guid), [&](Platform &P) {
      // Must precede the dereference below; Key has already coped with the null pointer for the
      // log.
      if (Guid == nullptr) return EFI_INVALID_PARAMETER;
      return P.SetConfigurationTable(*Guid, Table);
    });
  }

  // ----- Images -----------------------------------------------------------------
  // LoadImage, StartImage, UnloadImage: the boot-option image loader when one is installed (see
  // Platform::SetImageServices); the boot loop's drivers are loaded by Platform::LoadImage instead.
  static EFI_STATUS EFIAPI LoadImage(BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path, VOID *Source,
                                     UINTN SourceSize, EFI_HANDLE *Image) {
    return Boot("LoadImage", {}, [&](Platform &P) -> EFI_STATUS {
      // The loader is looked up at each call, so setting or changing it does not require filling
      // the tables again.
      if (P.ImageServices_ == nullptr) NotSimulated("BootServices", "LoadImage");
      return P.ImageServices_->LoadImage(BootPolicy, Parent, Path, Source, SourceSize, Image);
    });
  }
  static EFI_STATUS EFIAPI StartImage(EFI_HANDLE Image, UINTN *ExitDataSize, CHAR16 **ExitData) {
    return Boot("StartImage", {}, [&](Platform &P) -> EFI_STATUS {
      if (P.ImageServices_ == nullptr) NotSimulated("BootServices", "StartImage");
      // Service calls made while the image runs are logged after this entry, which stays
      // unreturned until the image services come back. An exception that leaves them passes
      // through here and keeps it so.
      return P.ImageServices_->StartImage(Image, ExitDataSize, ExitData);
    });
  }
  static EFI_STATUS EFIAPI Exit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *) {
    return Boot("Exit", {}, [](Platform &) -> EFI_STATUS { NotSimulated("BootServices", "Exit"); });
  }
  static EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE Image) {
    return Boot("UnloadImage", {}, [&](Platform &P) -> EFI_STATUS {
      if (P.ImageServices_ == nullptr) NotSimulated("BootServices", "UnloadImage");
      return P.ImageServices_->UnloadImage(Image);
    });
  }

  // ExitBootServices: EFI_INVALID_PARAMETER for a stale map key; otherwise the group runs (see
  // Platform::ExitBootServices for its order) and boot services end.
  static EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE, UINTN MapKey) {
    return Boot("ExitBootServices", {}, [&](Platform &P) {
      // Returns before anything is signalled or ended, so after a stale key boot services remain
      // usable and the caller can try again with the current key.
      if (MapKey != P.MapKey_) return EFI_INVALID_PARAMETER;
      // Signalled while boot services are still available, because the group's notify functions
      // may call them. Ending boot services first would turn those calls into faults.
      P.Events_.SignalGroup(gEfiEventExitBootServicesGuid);
      // Later boot service calls are refused from here on. This call still completes normally,
      // since its own check was made on entry and Finish does not repeat it.
      P.EndBootServices();
      return EFI_SUCCESS;
    });
  }

  // ----- Miscellaneous ------------------------------------------------------------
  // GetNextMonotonicCount, Stall, SetWatchdogTimer, CalculateCrc32, CopyMem, SetMem: what the
  // names say; Stall only adds to StalledMicroseconds (nothing waits in the simulation).
  static EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *Count) {
    return Boot("GetNextMonotonicCount", {}, [&](Platform &P) {
      // Tested before the increment, so a rejected call uses up no number. With the counter at 7,
      // the next good call stores and returns 8.
      if (Count == nullptr) return EFI_INVALID_PARAMETER;
      *Count = ++P.MonotonicCount_;
      return EFI_SUCCESS;
    });
  }
  static EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
    return Boot("Stall", {}, [&](Platform &P) {
      // A call answered by a script skips this line, so its microseconds are not added to the
      // total.
      P.StalledMicroseconds_ += Microseconds;
      return EFI_SUCCESS;
    });
  }
  static EFI_STATUS EFIAPI SetWatchdogTimer(UINTN, UINT64, UINTN DataSize, CHAR16 *WatchdogData) {
    // Nothing in the simulation takes long enough for the watchdog to matter.
    return Boot("SetWatchdogTimer", {}, [&](Platform &) {
      // Data is required only when a size is given: size 0 with a null pointer succeeds, size 8
      // with a null pointer does not. The timeout and the code are ignored.
      return DataSize != 0 && WatchdogData == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
    });
  }
  // ConnectController: the platform parts' connect handlers start what they have for the controller
  // (see Platform::OnConnectController); a driver list or a remaining path is not simulated.
  static EFI_STATUS EFIAPI ConnectController(EFI_HANDLE Controller, EFI_HANDLE *DriverImages, EFI_DEVICE_PATH_PROTOCOL *Remaining,
                                             BOOLEAN Recursive) {
    return Boot("ConnectController", {}, [&](Platform &P) {
      if (DriverImages != nullptr || Remaining != nullptr) NotSimulated("BootServices", "ConnectController with drivers or a remaining path");
      // An unknown controller is turned away before any handler sees it, so handlers can rely on a
      // handle the database knows.
      if (!P.Protocols_.IsHandle(Controller)) return EFI_INVALID_PARAMETER;
      bool Started = false;
      // Loops over a copy, because a handler may register further handlers; those are first asked
      // at the next connect. The handler call stands left of || on purpose: with Started first,
      // short-circuiting would skip the remaining handlers once one had started something.
      for (auto &Handler : std::vector<ConnectHandler>(P.ConnectHandlers_)) Started = Handler(P, Controller, Recursive != 0) || Started;
      // One handler that started something is enough for success; EFI_NOT_FOUND means that none
      // did, or that none is registered.
      return Started ? EFI_SUCCESS : EFI_NOT_FOUND;
    });
  }
  static EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) {
    return Boot("DisconnectController", {},
                [](Platform &) -> EFI_STATUS { NotSimulated("BootServices", "DisconnectController"); });
  }
  static EFI_STATUS EFIAPI CalculateCrc32(VOID *Data, UINTN DataSize, UINT32 *Crc) {
    return Boot("CalculateCrc32", {}, [&](Platform &) {
      // A size of 0 is an error for the service, although Crc32 itself would accept it and give 0.
      if (Data == nullptr || DataSize == 0 || Crc == nullptr) return EFI_INVALID_PARAMETER;
      *Crc = Crc32(Data, DataSize);
      return EFI_SUCCESS;
    });
  }
  static VOID EFIAPI CopyMem(VOID *Destination, VOID *Source, UINTN Length) {
    BootVoid("CopyMem", [&](Platform &) {
      // memmove, because UEFI lets the two buffers of CopyMem overlap. The length test keeps null
      // pointers away from it when there is nothing to copy, since C does not allow them even
      // then.
      if (Length) std::memmove(Destination, Source, Length);
    });
  }
  static VOID EFIAPI SetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
    BootVoid("SetMem", [&](Platform &) {
      // The argument order changes here: the UEFI service takes size before value, memset takes
      // value before size.
      if (Size) std::memset(Buffer, Value, Size);
    });
  }
  static VOID EFIAPI ReservedSlot() {
    // The fault is raised inside BootVoid, so the stray call is logged as "Reserved" first.
    // RequireScriptable does not know that name, so no script can answer for it.
    BootVoid("Reserved", [](Platform &) { Fault("BootServices.Reserved (slot 17) was called"); });
  }

  // ----- Runtime services ---------------------------------------------------------
  // GetTime: a fixed clock, so that runs repeat exactly; the other time services are not simulated.
  static EFI_STATUS EFIAPI GetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
    return Runtime("GetTime", {}, {}, [&](Platform &) {
      // The time below is a constant, so two calls give the same value, and code that polls until
      // the time advances does not finish.
      if (Time == nullptr) return EFI_INVALID_PARAMETER;
      *Time = EFI_TIME{2024, 1, 1, 12, 0, 0, 0, 0, 0x07FF, 0, 0};
      // Capabilities is optional. In UEFI's units this is a resolution of one count per second and
      // an accuracy of 50 parts per million (50000000 millionths), and setting the time does not
      // clear the part below that resolution.
      if (Capabilities) *Capabilities = EFI_TIME_CAPABILITIES{1, 50000000, FALSE};
      return EFI_SUCCESS;
    });
  }
  static EFI_STATUS EFIAPI SetTime(EFI_TIME *) {
    return Runtime("SetTime", {}, {}, [](Platform &) -> EFI_STATUS { NotSimulated("RuntimeServices", "SetTime"); });
  }
  static EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) {
    return Runtime("GetWakeupTime", {}, {}, [](Platform &) -> EFI_STATUS { NotSimulated("RuntimeServices", "GetWakeupTime"); });
  }
  static EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN, EFI_TIME *) {
    return Runtime("SetWakeupTime", {}, {}, [](Platform &) -> EFI_STATUS { NotSimulated("RuntimeServices", "SetWakeupTime"); });
  }
  static EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) {
    return Runtime("SetVirtualAddressMap", {}, {},
                   [](Platform &) -> EFI_STATUS { NotSimulated("RuntimeServices", "SetVirtualAddressMap"); });
  }
  static EFI_STATUS EFIAPI ConvertPointer(UINTN, VOID **) {
    return Runtime("ConvertPointer", {}, {}, [](Platform &) -> EFI_STATUS { NotSimulated("RuntimeServices", "ConvertPointer"); });
  }
  // The variable services (see VariableStore for the statuses).
  static EFI_STATUS EFIAPI GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
    // Name and GUID are logged in copied form for hooks, while the store receives the caller's own
    // pointers, nulls included, and chooses the status.
    return Runtime("GetVariable", Key(Guid), NameKey(Name),
                   [&](Platform &P) { return P.Variables_.GetVariable(Name, Guid, Attributes, DataSize, Data); });
  }
  static EFI_STATUS EFIAPI GetNextVariableName(UINTN *Size, CHAR16 *Name, EFI_GUID *Guid) {
    // Name and Guid are both input and output here and are not logged, so a hook sees only that
    // the call was made.
    return Runtime("GetNextVariableName", {}, {},
                   [&](Platform &P) { return P.Variables_.GetNextVariableName(Size, Name, Guid); });
  }
  static EFI_STATUS EFIAPI SetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize, const VOID *Data) {
    // The store has finished the write before Finish runs. With PowerLossAfter armed on
    // SetVariable, the new value is therefore in the store when the exception ends the boot,
    // though the caller never learns the status.
    return Runtime("SetVariable", Key(Guid), NameKey(Name),
                   [&](Platform &P) { return P.Variables_.SetVariable(Name, Guid, Attributes, DataSize, Data); });
  }
  static EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32 *) {
    return Runtime("GetNextHighMonotonicCount", {}, {},
                   [](Platform &) -> EFI_STATUS { NotSimulated("RuntimeServices", "GetNextHighMonotonicCount"); });
  }
  // ResetSystem: recorded, then a ResetException that the boot loop catches (the call never returns).
  static VOID EFIAPI ResetSystem(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN DataSize, VOID *ResetData) {
    // Does not go through Runtime: no script is asked, and the log entry is never finished, so it
    // keeps Returned false. Nor is there a boot-services check, so a reset also works after
    // ExitBootServices.
    Platform &P = Platform::Active();
    P.Calls_.Begin("ResetSystem", P.BootIndex_, P.Agent_);
    std::vector<UINT8> Data;
    // A null pointer or a size of 0 means no reset data, and the record and the exception then
    // carry an empty vector.
    if (ResetData && DataSize) {
      // Checked before the copy, so an absurd size is reported and not read. 0x10000 bytes are
      // still accepted. The fault leaves the call in the log but adds no reset record.
      if (DataSize > 0x10000) Fault("RuntimeServices.ResetSystem: reset data of " + std::to_string(DataSize) + " bytes");
      // Copied now because the data may lie on the caller's stack, which the exception unwinds
      // before the catcher looks at it.
      Data.assign(static_cast<UINT8 *>(ResetData), static_cast<UINT8 *>(ResetData) + DataSize);
    }
    // The record takes a copy and must be stored before the next line moves Data into the
    // exception; the other way round, it would hold no data. A power loss thrown by
    // ServiceLog::Finish has no such line and so adds no record here.
    P.Resets_.push_back(ResetRecord{P.BootIndex_, Type, Status, Data});
    throw ResetException(Type, Status, std::move(Data));
  }
  static EFI_STATUS EFIAPI UpdateCapsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) {
    return Runtime("UpdateCapsule", {}, {}, [](Platform &) -> EFI_STATUS { NotSimulated("RuntimeServices", "UpdateCapsule"); });
  }
  static EFI_STATUS EFIAPI QueryCapsuleCapabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *, EFI_RESET_TYPE *) {
    return Runtime("QueryCapsuleCapabilities", {}, {},
                   [](Platform &) -> EFI_STATUS { NotSimulated("RuntimeServices", "QueryCapsuleCapabilities"); });
  }
  static EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64 *Maximum, UINT64 *Remaining, UINT64 *MaximumVariable) {
    return Runtime("QueryVariableInfo", {}, {}, [&](Platform &P) {
      return P.Variables_.QueryVariableInfo(Attributes, Maximum, Remaining, MaximumVariable);
    });
  }

  // Every slot gets its trampoline: none is left NULL.
  static void Fill(EFI_BOOT_SERVICES &B, EFI_RUNTIME_SERVICES &R) {
    // Assigning a fresh table also wipes slots that code under test has replaced, so filling again
    // restores every trampoline.
    B = EFI_BOOT_SERVICES{};
    // The header size covers the whole table, as UEFI defines it. The two zeros are the CRC32 and
    // reserved fields; no checksum is computed here.
    B.Hdr = EFI_TABLE_HEADER{EFI_BOOT_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof(EFI_BOOT_SERVICES), 0, 0};
    B.RaiseTPL = RaiseTPL;
    B.RestoreTPL = RestoreTPL;
    B.AllocatePages = AllocatePages;
    B.FreePages = FreePages;
    B.GetMemoryMap = GetMemoryMap;
    B.AllocatePool = AllocatePool;
    B.FreePool = FreePool;
    B.CreateEvent = CreateEvent;
    B.SetTimer = SetTimer;
    B.WaitForEvent = WaitForEvent;
    B.SignalEvent = SignalEvent;
    B.CloseEvent = CloseEvent;
    B.CheckEvent = CheckEvent;
    B.InstallProtocolInterface = InstallProtocolInterface;
    B.ReinstallProtocolInterface = ReinstallProtocolInterface;
    B.UninstallProtocolInterface = UninstallProtocolInterface;
    B.HandleProtocol = HandleProtocol;
    // The slot has a data pointer type, so the function's address needs the cast. Filling it makes
    // a call through the reserved slot fault with a name instead of jumping to null.
    B.Reserved = reinterpret_cast<VOID *>(&ReservedSlot);
    B.RegisterProtocolNotify = RegisterProtocolNotify;
    B.LocateHandle = LocateHandle;
    B.LocateDevicePath = LocateDevicePath;
    B.InstallConfigurationTable = InstallConfigurationTable;
    B.LoadImage = LoadImage;
    B.StartImage = StartImage;
    B.Exit = Exit;
    B.UnloadImage = UnloadImage;
    B.ExitBootServices = ExitBootServices;
    B.GetNextMonotonicCount = GetNextMonotonicCount;
    B.Stall = Stall;
    B.SetWatchdogTimer = SetWatchdogTimer;
    B.ConnectController = ConnectController;
    B.DisconnectController = DisconnectController;
    B.OpenProtocol = OpenProtocol;
    B.CloseProtocol = CloseProtocol;
    B.OpenProtocolInformation = OpenProtocolInformation;
    B.ProtocolsPerHandle = ProtocolsPerHandle;
    B.LocateHandleBuffer = LocateHandleBuffer;
    B.LocateProtocol = LocateProtocol;
    B.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
    B.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
    B.CalculateCrc32 = CalculateCrc32;
    B.CopyMem = CopyMem;
    B.SetMem = SetMem;
    B.CreateEventEx = CreateEventEx;

    // Reset in the same way as the boot table, so both tables start over together whenever Fill
    // runs.
    R = EFI_RUNTIME_SERVICES{};
    R.Hdr = EFI_TABLE_HEADER{EFI_RUNTIME_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
    R.GetTime = GetTime;
    R.SetTime = SetTime;
    R.GetWakeupTime = GetWakeupTime;
    R.SetWakeupTime = SetWakeupTime;
    R.SetVirtualAddressMap = SetVirtualAddressMap;
    R.ConvertPointer = ConvertPointer;
    R.GetVariable = GetVariable;
    R.GetNextVariableName = GetNextVariableName;
    R.SetVariable = SetVariable;
    R.GetNextHighMonotonicCount = GetNextHighMonotonicCount;
    R.ResetSystem = ResetSystem;
    R.UpdateCapsule = UpdateCapsule;
    R.QueryCapsuleCapabilities = QueryCapsuleCapabilities;
    R.QueryVariableInfo = QueryVariableInfo;
  }
};

// Services is defined only in this source file, so this member is the way for the rest of Platform
// to fill its two tables. The tables are rewritten in place, and pointers to them stay valid.
void Platform::FillServiceTables() { Services::Fill(BootServices_, RuntimeServices_); }

}  // namespace sim
