// The boot and runtime services of the simulated platform: EFIAPI trampolines
// that forward to the active Platform, and the service behaviour itself.
#include <algorithm>
#include <cstring>

#include "sim/DevicePathText.h"
#include "sim/Platform.h"
#include "sim/Text.h"

namespace sim {

namespace {
constexpr UINT32 kValidEventTypes[] = {0,
                                       EVT_TIMER,
                                       EVT_NOTIFY_WAIT,
                                       EVT_NOTIFY_SIGNAL,
                                       EVT_TIMER | EVT_NOTIFY_WAIT,
                                       EVT_TIMER | EVT_NOTIFY_SIGNAL,
                                       EVT_SIGNAL_EXIT_BOOT_SERVICES,
                                       EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE};
// Longest device path the platform walks from a caller.
constexpr std::size_t kDevicePathLimit = 0x10000;
}  // namespace

UINT32 Crc32(const void *Data, std::size_t Size) {
  UINT32 Crc = 0xFFFFFFFF;
  auto Bytes = static_cast<const UINT8 *>(Data);
  for (std::size_t I = 0; I < Size; ++I) {
    Crc ^= Bytes[I];
    for (int K = 0; K < 8; ++K) Crc = (Crc >> 1) ^ (0xEDB88320 & (0 - (Crc & 1)));
  }
  return ~Crc;
}

struct Platform::Services {
  // The active platform, refusing boot services once they have ended.
  static Platform &Bs(const char *Slot) {
    Platform &P = Platform::Active();
    P.RequireBootServices(Slot);
    return P;
  }
  // The same, refusing a call above the highest TPL the service allows.
  static Platform &BsAtMost(const char *Slot, EFI_TPL Highest) {
    Platform &P = Bs(Slot);
    if (P.Tpl_ > Highest)
      Fault(std::string("BootServices.") + Slot + " called at TPL " + std::to_string(P.Tpl_) + ", above " +
            std::to_string(Highest));
    return P;
  }

  // ----- TPL ----------------------------------------------------------------
  // RaiseTPL: returns the old TPL; raising below the current one, or above TPL_HIGH_LEVEL, is a fault.
  static EFI_TPL EFIAPI RaiseTPL(EFI_TPL NewTpl) { return Bs("RaiseTPL").Raise(NewTpl); }
  // RestoreTPL: runs every queued notify function above OldTpl, highest first; restoring upwards is a fault.
  static VOID EFIAPI RestoreTPL(EFI_TPL OldTpl) { Bs("RestoreTPL").Restore(OldTpl); }

  // ----- Memory ---------------------------------------------------------------
  // Slots the platform does not simulate fault with their name.
  static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS *) {
    Bs("AllocatePages");
    Fault("BootServices.AllocatePages is not simulated");
  }
  static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS, UINTN) {
    Bs("FreePages");
    Fault("BootServices.FreePages is not simulated");
  }
  static EFI_STATUS EFIAPI GetMemoryMap(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *) {
    Bs("GetMemoryMap");
    Fault("BootServices.GetMemoryMap is not simulated");
  }
  // AllocatePool and FreePool: the accounted pool (see PoolStore for the statuses).
  // Above TPL_NOTIFY either is a fault: the DXE core takes its memory lock at TPL_NOTIFY.
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
    return BsAtMost("AllocatePool", TPL_NOTIFY).Pool_.Allocate(Type, Size, Buffer);
  }
  static EFI_STATUS EFIAPI FreePool(VOID *Buffer) { return BsAtMost("FreePool", TPL_NOTIFY).Pool_.Free(Buffer); }

  // ----- Events ---------------------------------------------------------------
  // CreateEvent(Ex): EFI_INVALID_PARAMETER for a NULL Event, a type EDK II does not accept, the two
  // special types given with a group, or a notify type without a function or with a TPL outside
  // (TPL_APPLICATION, TPL_HIGH_LEVEL); the ExitBootServices and VirtualAddressChange groups turn
  // into their special types and back.
  static EFI_STATUS CreateEventCommon(Platform &P, UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                      const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event) {
    if (Event == nullptr) return EFI_INVALID_PARAMETER;
    // The type is checked as the caller gave it, before a group can turn it into a special one.
    if (std::find(std::begin(kValidEventTypes), std::end(kValidEventTypes), Type) == std::end(kValidEventTypes))
      return EFI_INVALID_PARAMETER;
    std::optional<EFI_GUID> Group;
    if (EventGroup != nullptr) {
      if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) return EFI_INVALID_PARAMETER;
      if (*EventGroup == gEfiEventExitBootServicesGuid) Type = EVT_SIGNAL_EXIT_BOOT_SERVICES;
      else if (*EventGroup == gEfiEventVirtualAddressChangeGuid) Type = EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
      Group = *EventGroup;
    } else if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
      Group = gEfiEventExitBootServicesGuid;
    } else if (Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
      Group = gEfiEventVirtualAddressChangeGuid;
    }
    if (Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) {
      if (NotifyFunction == nullptr) return EFI_INVALID_PARAMETER;
      if (NotifyTpl <= TPL_APPLICATION || NotifyTpl >= TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
    }
    P.EventStore_.push_back(EventRecord{++P.NextSerial_, Type, NotifyTpl, NotifyFunction, const_cast<VOID *>(NotifyContext),
                                        Group, 0, false, false});
    EventRecord *E = &P.EventStore_.back();
    P.EventSet_.insert(E);
    // The signal list is newest first, which is why same-TPL members run in
    // reverse creation order.
    if (Type & EVT_NOTIFY_SIGNAL) P.SignalList_.push_front(E);
    *Event = E;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI CreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                       EFI_EVENT *Event) {
    return CreateEventCommon(Bs("CreateEvent"), Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
  }
  static EFI_STATUS EFIAPI CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                         const VOID *NotifyContext, const EFI_GUID *EventGroup, EFI_EVENT *Event) {
    return CreateEventCommon(Bs("CreateEventEx"), Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
  }
  static EFI_STATUS EFIAPI SetTimer(EFI_EVENT, EFI_TIMER_DELAY, UINT64) {
    Bs("SetTimer");
    Fault("BootServices.SetTimer is not simulated");
  }
  static EFI_STATUS EFIAPI WaitForEvent(UINTN, EFI_EVENT *, UINTN *) {
    Bs("WaitForEvent");
    Fault("BootServices.WaitForEvent is not simulated");
  }

  // SignalEvent: a group member that is not already pending queues every notify-signal
  // member of its group; another event is queued once until its notify function runs.
  static EFI_STATUS Signal(Platform &P, EventRecord *E) {
    EFI_TPL Old = P.Raise(TPL_HIGH_LEVEL);
    if (E->SignalCount == 0) {
      ++E->SignalCount;
      if (E->Type & EVT_NOTIFY_SIGNAL) {
        if (E->Group) {
          // The signalled member stays pending until its own notify function runs, so
          // signalling it again meanwhile queues nobody a second time.
          P.SignalGroupMembers(*E->Group);
        } else {
          P.QueueNotify(E);
        }
      }
    }
    P.Restore(Old);
    return EFI_SUCCESS;
  }

  // SignalEvent: EFI_INVALID_PARAMETER for an unknown or closed event.
  static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT Event) {
    Platform &P = Bs("SignalEvent");
    EventRecord *E = P.ToEvent(Event);
    if (E == nullptr) return EFI_INVALID_PARAMETER;
    return Signal(P, E);
  }

  // CloseEvent: takes the event off every queue and drops its protocol-notify registrations;
  // EFI_INVALID_PARAMETER for an unknown or closed event.
  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT Event) {
    Platform &P = Bs("CloseEvent");
    EventRecord *E = P.ToEvent(Event);
    if (E == nullptr) return EFI_INVALID_PARAMETER;
    if (E->Queued) {
      auto &Queue = P.NotifyQueue_[E->NotifyTpl];
      Queue.erase(std::remove(Queue.begin(), Queue.end(), E), Queue.end());
      E->Queued = false;
    }
    P.SignalList_.remove(E);
    // Protocol-notify registrations of the event go with it.
    for (auto &R : P.Registrations_) {
      if (R.Live && R.Event == E) {
        R.Live = false;
        P.RegistrationSet_.erase(&R);
      }
    }
    E->Closed = true;
    P.EventSet_.erase(E);
    return EFI_SUCCESS;
  }

  // CheckEvent: EFI_INVALID_PARAMETER for notify-signal events; EFI_SUCCESS (and the signal
  // cleared) when signalled, after running a wait event's notify function; else EFI_NOT_READY.
  static EFI_STATUS EFIAPI CheckEvent(EFI_EVENT Event) {
    Platform &P = Bs("CheckEvent");
    EventRecord *E = P.ToEvent(Event);
    if (E == nullptr || (E->Type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
    if (E->SignalCount == 0 && (E->Type & EVT_NOTIFY_WAIT)) {
      EFI_TPL Old = P.Raise(TPL_HIGH_LEVEL);
      if (E->SignalCount == 0) P.QueueNotify(E);
      P.Restore(Old);
    }
    if (E->SignalCount != 0) {
      E->SignalCount = 0;
      return EFI_SUCCESS;
    }
    return EFI_NOT_READY;
  }

  // ----- Protocol handler -------------------------------------------------------
  // InstallProtocolInterface: EFI_INVALID_PARAMETER for NULL arguments, a non-native interface,
  // an unknown handle, or a protocol the handle already carries; notifications run after the
  // database is consistent (at the caller's TPL).
  static EFI_STATUS Install(Platform &P, EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type,
                            VOID *Interface) {
    if (Handle == nullptr || Protocol == nullptr || Type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
    HandleRecord *H = nullptr;
    if (*Handle != nullptr) {
      H = P.ToHandle(*Handle);
      if (H == nullptr || P.FindOn(H, *Protocol)) return EFI_INVALID_PARAMETER;
    }
    EFI_TPL Old = P.Raise(TPL_NOTIFY);
    if (H == nullptr) {
      P.Handles_.push_back(HandleRecord{++P.NextSerial_, true, {}});
      H = &P.Handles_.back();
      P.HandleSet_.insert(H);
    }
    H->Interfaces.push_back(InterfaceRecord{*Protocol, Interface, H, ++P.NextSequence_, {}});
    *Handle = H;
    P.Log(ProtocolEvent::Kind::Installed, *Protocol, H, Interface);
    P.NotifyRegistrations(*Protocol);
    P.Restore(Old);
    return EFI_SUCCESS;
  }

  // UninstallProtocolInterface: EFI_INVALID_PARAMETER for an unknown handle or NULL protocol,
  // EFI_NOT_FOUND when that interface is not on the handle; a handle dies with its last protocol.
  static EFI_STATUS Uninstall(Platform &P, EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface) {
    if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
    HandleRecord *H = P.ToHandle(Handle);
    if (H == nullptr) return EFI_INVALID_PARAMETER;
    auto It = std::find_if(H->Interfaces.begin(), H->Interfaces.end(),
                           [&](const InterfaceRecord &I) { return I.Protocol == *Protocol && I.Interface == Interface; });
    if (It == H->Interfaces.end()) return EFI_NOT_FOUND;
    H->Interfaces.erase(It);
    P.Log(ProtocolEvent::Kind::Uninstalled, *Protocol, H, Interface);
    if (H->Interfaces.empty()) {
      H->Live = false;
      P.HandleSet_.erase(H);
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type,
                                                    VOID *Interface) {
    return Install(Bs("InstallProtocolInterface"), Handle, Protocol, Type, Interface);
  }

  // ReinstallProtocolInterface: the interface moves to the end of the protocol's list, so
  // registrations see it as new; EFI_NOT_FOUND when OldInterface is not on the handle.
  static EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *OldInterface,
                                                      VOID *NewInterface) {
    Platform &P = Bs("ReinstallProtocolInterface");
    if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
    HandleRecord *H = P.ToHandle(Handle);
    if (H == nullptr) return EFI_INVALID_PARAMETER;
    InterfaceRecord *I = P.FindOn(H, *Protocol);
    if (I == nullptr || I->Interface != OldInterface) return EFI_NOT_FOUND;
    EFI_TPL Old = P.Raise(TPL_NOTIFY);
    I->Interface = NewInterface;
    // A reinstalled interface counts as new for notify registrations.
    I->Sequence = ++P.NextSequence_;
    P.Log(ProtocolEvent::Kind::Reinstalled, *Protocol, H, NewInterface);
    P.NotifyRegistrations(*Protocol);
    P.Restore(Old);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface) {
    return Uninstall(Bs("UninstallProtocolInterface"), Handle, Protocol, Interface);
  }

  // OpenProtocol as far as BY_HANDLE_PROTOCOL, GET_PROTOCOL and TEST_PROTOCOL: EFI_UNSUPPORTED
  // (and *Interface NULL) when the handle lacks the protocol; the driver-model attributes are a fault.
  static EFI_STATUS Open(Platform &P, EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE Agent,
                         EFI_HANDLE Controller, UINT32 Attributes) {
    if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
    if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL && Interface == nullptr) return EFI_INVALID_PARAMETER;
    HandleRecord *H = P.ToHandle(Handle);
    if (H == nullptr) return EFI_INVALID_PARAMETER;
    switch (Attributes) {
      case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
      case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
      case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
        break;
      case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      case EFI_OPEN_PROTOCOL_BY_DRIVER:
      case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      case EFI_OPEN_PROTOCOL_EXCLUSIVE:
        Fault("BootServices.OpenProtocol: driver-model attributes (0x" + HexBytes({static_cast<UINT8>(Attributes)}) +
              ") are not simulated");
      default:
        return EFI_INVALID_PARAMETER;
    }
    InterfaceRecord *I = P.FindOn(H, *Protocol);
    if (I == nullptr) {
      if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *Interface = nullptr;
      return EFI_UNSUPPORTED;
    }
    if (Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_SUCCESS;
    auto Same = std::find_if(I->Opens.begin(), I->Opens.end(), [&](const OpenRecord &O) {
      return O.Agent == Agent && O.Controller == Controller && O.Attributes == Attributes;
    });
    if (Same != I->Opens.end()) ++Same->OpenCount;
    else I->Opens.push_back(OpenRecord{Agent, Controller, Attributes, 1});
    *Interface = I->Interface;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
    Platform &P = Bs("HandleProtocol");
    return Open(P, Handle, Protocol, Interface, P.CoreImage_, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
  }

  static EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE Agent,
                                        EFI_HANDLE Controller, UINT32 Attributes) {
    return Open(Bs("OpenProtocol"), Handle, Protocol, Interface, Agent, Controller, Attributes);
  }

  // CloseProtocol: removes the opens of Agent and Controller; EFI_NOT_FOUND when there are none.
  static EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE Agent, EFI_HANDLE Controller) {
    Platform &P = Bs("CloseProtocol");
    HandleRecord *H = P.ToHandle(Handle);
    if (H == nullptr || P.ToHandle(Agent) == nullptr) return EFI_INVALID_PARAMETER;
    if (Controller != nullptr && P.ToHandle(Controller) == nullptr) return EFI_INVALID_PARAMETER;
    if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
    InterfaceRecord *I = P.FindOn(H, *Protocol);
    if (I == nullptr) return EFI_NOT_FOUND;
    auto Before = I->Opens.size();
    std::erase_if(I->Opens, [&](const OpenRecord &O) { return O.Agent == Agent && O.Controller == Controller; });
    return I->Opens.size() == Before ? EFI_NOT_FOUND : EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI OpenProtocolInformation(EFI_HANDLE, const EFI_GUID *, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **, UINTN *) {
    Bs("OpenProtocolInformation");
    Fault("BootServices.OpenProtocolInformation is not simulated");
  }

  // RegisterProtocolNotify: the event is signalled at every later install or reinstall of the protocol.
  static EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Key) {
    Platform &P = Bs("RegisterProtocolNotify");
    if (Protocol == nullptr || Event == nullptr || Key == nullptr) return EFI_INVALID_PARAMETER;
    EventRecord *E = P.ToEvent(Event);
    if (E == nullptr) return EFI_INVALID_PARAMETER;
    // The registration starts at the end: only interfaces installed from now on are new to it.
    P.Registrations_.push_back(Registration{*Protocol, E, P.NextSequence_, true});
    P.RegistrationSet_.insert(&P.Registrations_.back());
    *Key = &P.Registrations_.back();
    return EFI_SUCCESS;
  }

  // The handles a search finds, in the order the DXE core returns them.
  static EFI_STATUS Search(Platform &P, EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol, VOID *SearchKey,
                           std::vector<EFI_HANDLE> &Found, InterfaceRecord *&Next, Registration *&Reg) {
    Next = nullptr;
    Reg = nullptr;
    switch (Type) {
      case ::AllHandles:
        Found = P.AllHandles();
        return EFI_SUCCESS;
      case ::ByRegisterNotify:
        Reg = P.ToRegistration(SearchKey);
        if (Reg == nullptr) return EFI_INVALID_PARAMETER;
        Next = P.NextForRegistration(Reg);
        if (Next) Found.push_back(Next->Handle);
        return EFI_SUCCESS;
      case ::ByProtocol:
        if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
        for (InterfaceRecord *I : P.InterfacesOf(*Protocol)) Found.push_back(I->Handle);
        return EFI_SUCCESS;
    }
    return EFI_INVALID_PARAMETER;
  }

  // LocateHandle: EFI_BUFFER_TOO_SMALL with the needed size, EFI_NOT_FOUND for no match; a
  // registration search returns one new handle and moves past it only when it was delivered.
  static EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol, VOID *SearchKey,
                                        UINTN *BufferSize, EFI_HANDLE *Buffer) {
    Platform &P = Bs("LocateHandle");
    if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
    if (*BufferSize > 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
    std::vector<EFI_HANDLE> Found;
    InterfaceRecord *Next;
    Registration *Reg;
    EFI_STATUS Status = Search(P, Type, Protocol, SearchKey, Found, Next, Reg);
    if (EFI_ERROR(Status)) return Status;
    if (Found.empty()) return EFI_NOT_FOUND;
    UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
    if (*BufferSize < Needed) {
      *BufferSize = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(Buffer, Found.data(), Needed);
    *BufferSize = Needed;
    if (Reg) Reg->Cursor = Next->Sequence;
    return EFI_SUCCESS;
  }

  // LocateHandleBuffer: the handles in a pool buffer the caller frees; EFI_OUT_OF_RESOURCES when
  // the pool refuses it.
  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol, VOID *SearchKey,
                                              UINTN *NoHandles, EFI_HANDLE **Buffer) {
    Platform &P = Bs("LocateHandleBuffer");
    if (NoHandles == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
    *NoHandles = 0;
    *Buffer = nullptr;
    std::vector<EFI_HANDLE> Found;
    InterfaceRecord *Next;
    Registration *Reg;
    EFI_STATUS Status = Search(P, Type, Protocol, SearchKey, Found, Next, Reg);
    if (EFI_ERROR(Status)) return Status;
    if (Found.empty()) return EFI_NOT_FOUND;
    VOID *Memory = nullptr;
    if (EFI_ERROR(P.Pool_.Allocate(EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE), &Memory)))
      return EFI_OUT_OF_RESOURCES;
    std::memcpy(Memory, Found.data(), Found.size() * sizeof(EFI_HANDLE));
    *Buffer = static_cast<EFI_HANDLE *>(Memory);
    *NoHandles = Found.size();
    if (Reg) Reg->Cursor = Next->Sequence;
    return EFI_SUCCESS;
  }

  // LocateProtocol: the first interface in install order, or with a registration the next one
  // installed since the last call; EFI_NOT_FOUND with *Interface NULL otherwise.
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Protocol, VOID *RegistrationKey, VOID **Interface) {
    Platform &P = Bs("LocateProtocol");
    if (Interface == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
    *Interface = nullptr;
    if (RegistrationKey != nullptr) {
      Registration *Reg = P.ToRegistration(RegistrationKey);
      if (Reg == nullptr) return EFI_INVALID_PARAMETER;
      InterfaceRecord *Next = P.NextForRegistration(Reg);
      if (Next == nullptr) return EFI_NOT_FOUND;
      Reg->Cursor = Next->Sequence;
      *Interface = Next->Interface;
      return EFI_SUCCESS;
    }
    auto List = P.InterfacesOf(*Protocol);
    if (List.empty()) return EFI_NOT_FOUND;
    *Interface = List.front()->Interface;
    return EFI_SUCCESS;
  }

  // LocateDevicePath: the handle whose device path is the longest byte prefix of the first
  // instance of *DevicePath, which is advanced past it; EFI_NOT_FOUND for none; a malformed
  // source path is EFI_INVALID_PARAMETER instead of an endless walk.
  static EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device) {
    Platform &P = Bs("LocateDevicePath");
    if (Protocol == nullptr || DevicePath == nullptr || *DevicePath == nullptr) return EFI_INVALID_PARAMETER;
    auto Source = reinterpret_cast<const UINT8 *>(*DevicePath);
    // Only the first instance of the source path takes part.
    std::size_t SourceSize = 0;
    for (;;) {
      if (SourceSize + sizeof(EFI_DEVICE_PATH_PROTOCOL) > kDevicePathLimit) return EFI_INVALID_PARAMETER;
      const UINT8 *Node = Source + SourceSize;
      UINTN Length = Node[2] | Node[3] << 8;
      if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return EFI_INVALID_PARAMETER;
      if (Node[0] == END_DEVICE_PATH_TYPE) break;
      SourceSize += Length;
    }
    std::optional<std::size_t> Best;
    EFI_HANDLE BestHandle = nullptr;
    for (InterfaceRecord *I : P.InterfacesOf(*Protocol)) {
      InterfaceRecord *Path = P.FindOn(I->Handle, gEfiDevicePathProtocolGuid);
      if (Path == nullptr || Path->Interface == nullptr) continue;
      std::size_t Size = DevicePathSize(Path->Interface, kDevicePathLimit);
      if (Size < sizeof(EFI_DEVICE_PATH_PROTOCOL)) continue;
      Size -= sizeof(EFI_DEVICE_PATH_PROTOCOL);
      // A byte prefix, as the DXE core compares.
      if (Size <= SourceSize && std::memcmp(Source, Path->Interface, Size) == 0 && (!Best || Size > *Best)) {
        Best = Size;
        BestHandle = I->Handle;
      }
    }
    if (!Best) return EFI_NOT_FOUND;
    if (Device == nullptr) return EFI_INVALID_PARAMETER;
    *Device = BestHandle;
    *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(Source) + *Best);
    return EFI_SUCCESS;
  }

  // InstallConfigurationTable: add, replace, or remove (Table NULL; EFI_NOT_FOUND if absent).
  static EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *Guid, VOID *Table) {
    Platform &P = Bs("InstallConfigurationTable");
    if (Guid == nullptr) return EFI_INVALID_PARAMETER;
    return P.SetConfigurationTable(*Guid, Table);
  }

  // ProtocolsPerHandle: a pool array of GUID pointers the caller frees.
  static EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *Count) {
    Platform &P = Bs("ProtocolsPerHandle");
    HandleRecord *H = P.ToHandle(Handle);
    if (H == nullptr || ProtocolBuffer == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
    if (H->Interfaces.empty()) return EFI_INVALID_PARAMETER;
    VOID *Memory = nullptr;
    if (EFI_ERROR(P.Pool_.Allocate(EfiBootServicesData, H->Interfaces.size() * sizeof(EFI_GUID *), &Memory)))
      return EFI_OUT_OF_RESOURCES;
    auto Guids = static_cast<EFI_GUID **>(Memory);
    UINTN N = 0;
    for (auto &I : H->Interfaces) Guids[N++] = &I.Protocol;
    *ProtocolBuffer = Guids;
    *Count = N;
    return EFI_SUCCESS;
  }

  // Pairs of (GUID pointer, interface) up to a NULL GUID pointer.
  static std::vector<std::pair<const EFI_GUID *, VOID *>> Pairs(__builtin_ms_va_list &Args) {
    std::vector<std::pair<const EFI_GUID *, VOID *>> List;
    for (;;) {
      auto *Guid = __builtin_va_arg(Args, const EFI_GUID *);
      if (Guid == nullptr) break;
      auto *Interface = __builtin_va_arg(Args, VOID *);
      List.emplace_back(Guid, Interface);
      if (List.size() > 1024) Fault("BootServices.(Un)InstallMultipleProtocolInterfaces: no NULL ends the list");
    }
    return List;
  }

  // InstallMultipleProtocolInterfaces: all or nothing; a device path some handle already
  // carries whole is EFI_ALREADY_STARTED.
  static EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...) {
    Platform &P = Bs("InstallMultipleProtocolInterfaces");
    if (Handle == nullptr) return EFI_INVALID_PARAMETER;
    __builtin_ms_va_list Args;
    __builtin_ms_va_start(Args, Handle);
    auto List = Pairs(Args);
    __builtin_ms_va_end(Args);
    EFI_HANDLE OldHandle = *Handle;
    // Notifications run after the whole set is in place.
    EFI_TPL Old = P.Raise(TPL_NOTIFY);
    EFI_STATUS Status = EFI_SUCCESS;
    std::size_t Installed = 0;
    for (auto &[Guid, Interface] : List) {
      if (*Guid == gEfiDevicePathProtocolGuid) {
        // A device path that some handle already carries in full is refused.
        EFI_DEVICE_PATH_PROTOCOL *Remaining = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface);
        EFI_HANDLE Existing = nullptr;
        if (Remaining && !EFI_ERROR(LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Existing)) && Existing &&
            Remaining->Type == END_DEVICE_PATH_TYPE && Remaining->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
          Status = EFI_ALREADY_STARTED;
          break;
        }
      }
      Status = Install(P, Handle, Guid, EFI_NATIVE_INTERFACE, Interface);
      if (EFI_ERROR(Status)) break;
      ++Installed;
    }
    if (EFI_ERROR(Status)) {
      for (std::size_t I = Installed; I-- > 0;) Uninstall(P, *Handle, List[I].first, List[I].second);
      *Handle = OldHandle;
    }
    P.Restore(Old);
    return Status;
  }

  // UninstallMultipleProtocolInterfaces: all or nothing; EFI_INVALID_PARAMETER when one is missing.
  static EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
    Platform &P = Bs("UninstallMultipleProtocolInterfaces");
    __builtin_ms_va_list Args;
    __builtin_ms_va_start(Args, Handle);
    auto List = Pairs(Args);
    __builtin_ms_va_end(Args);
    std::size_t Removed = 0;
    EFI_STATUS Status = EFI_SUCCESS;
    for (auto &[Guid, Interface] : List) {
      Status = Uninstall(P, Handle, Guid, Interface);
      if (EFI_ERROR(Status)) break;
      ++Removed;
    }
    if (EFI_ERROR(Status)) {
      // Put back what was removed; the handle may have died with its last protocol.
      EFI_HANDLE Again = P.ToHandle(Handle) ? Handle : nullptr;
      for (std::size_t I = 0; I < Removed; ++I) Install(P, &Again, List[I].first, EFI_NATIVE_INTERFACE, List[I].second);
      return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
  }

  // ----- Images -----------------------------------------------------------------
  static EFI_STATUS EFIAPI LoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN, EFI_HANDLE *) {
    Bs("LoadImage");
    Fault("BootServices.LoadImage is not simulated");
  }
  static EFI_STATUS EFIAPI StartImage(EFI_HANDLE, UINTN *, CHAR16 **) {
    Bs("StartImage");
    Fault("BootServices.StartImage is not simulated");
  }
  static EFI_STATUS EFIAPI Exit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *) {
    Bs("Exit");
    Fault("BootServices.Exit is not simulated");
  }
  static EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE) {
    Bs("UnloadImage");
    Fault("BootServices.UnloadImage is not simulated");
  }

  // ExitBootServices: EFI_INVALID_PARAMETER for a stale map key; otherwise the group runs and
  // boot services end (every later boot service is a fault, non-runtime variables are closed).
  static EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE, UINTN MapKey) {
    Platform &P = Bs("ExitBootServices");
    if (MapKey != P.MapKey_) return EFI_INVALID_PARAMETER;
    EFI_TPL Old = P.Raise(TPL_HIGH_LEVEL);
    P.SignalGroupMembers(gEfiEventExitBootServicesGuid);
    P.Restore(Old);
    P.Ended_ = true;
    P.Variables_.EnterRuntime();
    P.Console_.SetEnded(true);
    return EFI_SUCCESS;
  }

  // ----- Miscellaneous ------------------------------------------------------------
  // GetNextMonotonicCount, Stall, SetWatchdogTimer, CalculateCrc32, CopyMem, SetMem: what the
  // names say; Stall only adds to StalledMicroseconds (nothing waits in the simulation).
  static EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *Count) {
    Platform &P = Bs("GetNextMonotonicCount");
    if (Count == nullptr) return EFI_INVALID_PARAMETER;
    *Count = ++P.MonotonicCount_;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
    Bs("Stall").StalledMicroseconds_ += Microseconds;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetWatchdogTimer(UINTN Timeout, UINT64, UINTN DataSize, CHAR16 *WatchdogData) {
    Bs("SetWatchdogTimer");
    if (DataSize != 0 && WatchdogData == nullptr) return EFI_INVALID_PARAMETER;
    // Nothing in the simulation takes long enough for the watchdog to matter.
    (void)Timeout;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI ConnectController(EFI_HANDLE, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN) {
    Bs("ConnectController");
    Fault("BootServices.ConnectController is not simulated");
  }
  static EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) {
    Bs("DisconnectController");
    Fault("BootServices.DisconnectController is not simulated");
  }
  static EFI_STATUS EFIAPI CalculateCrc32(VOID *Data, UINTN DataSize, UINT32 *Crc) {
    Bs("CalculateCrc32");
    if (Data == nullptr || DataSize == 0 || Crc == nullptr) return EFI_INVALID_PARAMETER;
    *Crc = Crc32(Data, DataSize);
    return EFI_SUCCESS;
  }
  static VOID EFIAPI CopyMem(VOID *Destination, VOID *Source, UINTN Length) {
    Bs("CopyMem");
    if (Length) std::memmove(Destination, Source, Length);
  }
  static VOID EFIAPI SetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
    Bs("SetMem");
    if (Size) std::memset(Buffer, Value, Size);
  }
  static VOID EFIAPI ReservedSlot() {
    Bs("Reserved");
    Fault("BootServices.Reserved (slot 17) was called");
  }

  // ----- Runtime services ---------------------------------------------------------
  // GetTime: a fixed clock; the other time services are not simulated.
  static EFI_STATUS EFIAPI GetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
    Platform::Active();
    if (Time == nullptr) return EFI_INVALID_PARAMETER;
    // A fixed clock, so that runs repeat exactly.
    *Time = EFI_TIME{2024, 1, 1, 12, 0, 0, 0, 0, 0x07FF, 0, 0};
    if (Capabilities) *Capabilities = EFI_TIME_CAPABILITIES{1, 50000000, FALSE};
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetTime(EFI_TIME *) { Fault("RuntimeServices.SetTime is not simulated"); }
  static EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) { Fault("RuntimeServices.GetWakeupTime is not simulated"); }
  static EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN, EFI_TIME *) { Fault("RuntimeServices.SetWakeupTime is not simulated"); }
  static EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) {
    Fault("RuntimeServices.SetVirtualAddressMap is not simulated");
  }
  static EFI_STATUS EFIAPI ConvertPointer(UINTN, VOID **) { Fault("RuntimeServices.ConvertPointer is not simulated"); }
  // The variable services (see VariableStore for the statuses).
  static EFI_STATUS EFIAPI GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
    return Platform::Active().Variables_.GetVariable(Name, Guid, Attributes, DataSize, Data);
  }
  static EFI_STATUS EFIAPI GetNextVariableName(UINTN *Size, CHAR16 *Name, EFI_GUID *Guid) {
    return Platform::Active().Variables_.GetNextVariableName(Size, Name, Guid);
  }
  static EFI_STATUS EFIAPI SetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize, const VOID *Data) {
    return Platform::Active().Variables_.SetVariable(Name, Guid, Attributes, DataSize, Data);
  }
  static EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32 *) {
    Fault("RuntimeServices.GetNextHighMonotonicCount is not simulated");
  }
  // ResetSystem: recorded, then a ResetException that the boot loop catches.
  static VOID EFIAPI ResetSystem(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN DataSize, VOID *ResetData) {
    Platform &P = Platform::Active();
    std::vector<UINT8> Data;
    if (ResetData && DataSize) {
      if (DataSize > 0x10000) Fault("RuntimeServices.ResetSystem: reset data of " + std::to_string(DataSize) + " bytes");
      Data.assign(static_cast<UINT8 *>(ResetData), static_cast<UINT8 *>(ResetData) + DataSize);
    }
    P.Resets_.push_back(ResetRecord{P.BootIndex_, Type, Status, Data});
    throw ResetException(Type, Status, std::move(Data));
  }
  static EFI_STATUS EFIAPI UpdateCapsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) {
    Fault("RuntimeServices.UpdateCapsule is not simulated");
  }
  static EFI_STATUS EFIAPI QueryCapsuleCapabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *, EFI_RESET_TYPE *) {
    Fault("RuntimeServices.QueryCapsuleCapabilities is not simulated");
  }
  static EFI_STATUS EFIAPI QueryVariableInfo(UINT32 Attributes, UINT64 *Maximum, UINT64 *Remaining, UINT64 *MaximumVariable) {
    return Platform::Active().Variables_.QueryVariableInfo(Attributes, Maximum, Remaining, MaximumVariable);
  }

  // Every slot gets its trampoline: none is left NULL.
  static void Fill(EFI_BOOT_SERVICES &B, EFI_RUNTIME_SERVICES &R) {
    B = EFI_BOOT_SERVICES{};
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

void Platform::FillServiceTables() { Services::Fill(BootServices_, RuntimeServices_); }

EFI_STATUS Platform::SignalInternal(EventRecord *Event) { return Services::Signal(*this, Event); }

}  // namespace sim
