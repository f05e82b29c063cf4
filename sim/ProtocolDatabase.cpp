/*
 * Keeps handles, the interfaces on them and the notify registrations, and answers the locate
 * services from them. Handles and registration keys are the addresses of records in deques that
 * grow only at the end, so they stay fixed until Reset; two sets tell which addresses are
 * currently valid. A global sequence number orders interfaces across handles, and a registration's
 * cursor is a position in that order. Install and Reinstall change the records, tell the observer,
 * then signal the registered events under a raised TPL. The multiple-interface calls are built on
 * the single ones and undo their work on failure.
 */
#include "sim/ProtocolDatabase.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "sim/DevicePathText.h"
#include "sim/Faults.h"
#include "sim/Text.h"

namespace sim {

namespace {
// Longest device path the platform walks from a caller.
constexpr std::size_t kDevicePathLimit = 0x10000;
}  // namespace

// Looks the address up in the set before casting, so a stale or made-up handle yields null without
// being dereferenced. Methods taking a handle from a caller go through here first.
ProtocolDatabase::HandleRecord *ProtocolDatabase::ToHandle(EFI_HANDLE Handle) const {
  if (Handle == nullptr || HandleSet_.count(Handle) == 0) return nullptr;
  return static_cast<HandleRecord *>(Handle);
}

// Returning the first match is enough, because Install refuses a protocol the handle already
// carries.
ProtocolDatabase::InterfaceRecord *ProtocolDatabase::FindOn(HandleRecord *Handle, const EFI_GUID &Protocol) const {
  for (auto &I : Handle->Interfaces)
    if (I.Protocol == Protocol) return &I;
  return nullptr;
}

std::vector<ProtocolDatabase::InterfaceRecord *> ProtocolDatabase::InterfacesOf(const EFI_GUID &Protocol) const {
  std::vector<InterfaceRecord *> List;
  for (auto &H : Handles_) {
    if (!H.Live) continue;
    for (auto &I : H.Interfaces)
      if (I.Protocol == Protocol) List.push_back(const_cast<InterfaceRecord *>(&I));
  }
  // Handles_ is in creation order, which differs from sequence order after a reinstall or a late
  // install. With A at 1 and B at 2, reinstalling A gives it 3, and the list becomes B, A.
  std::sort(List.begin(), List.end(), [](InterfaceRecord *A, InterfaceRecord *B) { return A->Sequence < B->Sequence; });
  return List;
}

ProtocolDatabase::Registration *ProtocolDatabase::ToRegistration(void *Key) const {
  if (Key == nullptr || RegistrationSet_.count(Key) == 0) return nullptr;
  return static_cast<Registration *>(Key);
}

// Compares by greater-than rather than counting places, so numbers left unused by uninstalled
// interfaces do no harm: with sequences 2, 5 and 7 and a cursor of 5, the answer is 7. It leaves
// the cursor alone; the caller moves it once the result is delivered.
ProtocolDatabase::InterfaceRecord *ProtocolDatabase::NextForRegistration(const Registration *Reg) const {
  for (InterfaceRecord *I : InterfacesOf(Reg->Protocol))
    if (I->Sequence > Reg->Cursor) return I;
  return nullptr;
}

void ProtocolDatabase::NotifyRegistrations(const EFI_GUID &Protocol) {
  // Indexes, not iterators: a notify function may register more.
  for (std::size_t I = 0; I < Registrations_.size(); ++I) {
    // The reference stays good if the deque grows at its end during Signal, whereas iterators
    // would not. Dropped registrations keep their slot, hence the Live test.
    Registration &R = Registrations_[I];
    if (R.Live && R.Protocol == Protocol) Events_.Signal(R.Event);
  }
}

void ProtocolDatabase::Changed(ProtocolEvent::Kind What, const EFI_GUID &Protocol, EFI_HANDLE Handle, void *Interface) {
  if (ChangeObserver_) ChangeObserver_(What, Protocol, Handle, Interface);
}

EFI_STATUS ProtocolDatabase::Install(EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type, VOID *Interface) {
  // All the checks come before Raise, so the early returns have no TPL to restore.
  if (Handle == nullptr || Protocol == nullptr || Type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  HandleRecord *H = nullptr;
  if (*Handle != nullptr) {
    H = ToHandle(*Handle);
    if (H == nullptr || FindOn(H, *Protocol)) return EFI_INVALID_PARAMETER;
  }
  EFI_TPL Old = Events_.Raise(TPL_NOTIFY);
  if (H == nullptr) {
    // A null *Handle asks for a new handle. The record's address becomes the handle value, and it
    // must enter HandleSet_ or later calls would reject it.
    Handles_.push_back(HandleRecord{++NextSerial_, true, {}});
    H = &Handles_.back();
    HandleSet_.insert(H);
  }
  // Sequences start at 1, which leaves 0 free as the cursor of a registration that has handed out
  // nothing.
  H->Interfaces.push_back(InterfaceRecord{*Protocol, Interface, H, ++NextSequence_, {}});
  *Handle = H;
  Changed(ProtocolEvent::Kind::Installed, *Protocol, H, Interface);
  // Signalled while still at TPL_NOTIFY: the notify functions wait for Restore, when the record
  // and the caller's *Handle are both set.
  NotifyRegistrations(*Protocol);
  Events_.Restore(Old);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Uninstall(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface) {
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord *H = ToHandle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  // Both the GUID and the interface pointer must match; the right protocol with another pointer is
  // EFI_NOT_FOUND. A null interface is an ordinary value here and matches a null one that was
  // installed.
  auto It = std::find_if(H->Interfaces.begin(), H->Interfaces.end(),
                         [&](const InterfaceRecord &I) { return I.Protocol == *Protocol && I.Interface == Interface; });
  if (It == H->Interfaces.end()) return EFI_NOT_FOUND;
  // The open records live inside the interface record and disappear with it.
  H->Interfaces.erase(It);
  Changed(ProtocolEvent::Kind::Uninstalled, *Protocol, H, Interface);
  if (H->Interfaces.empty()) {
    // The record stays in Handles_ marked dead, so its address is not given to a new handle during
    // this boot. Leaving HandleSet_ is what makes ToHandle reject it from now on.
    H->Live = false;
    HandleSet_.erase(H);
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Reinstall(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *OldInterface, VOID *NewInterface) {
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord *H = ToHandle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  InterfaceRecord *I = FindOn(H, *Protocol);
  if (I == nullptr || I->Interface != OldInterface) return EFI_NOT_FOUND;
  EFI_TPL Old = Events_.Raise(TPL_NOTIFY);
  // The record is changed in place, so its place on the handle and its open records survive the
  // reinstall.
  I->Interface = NewInterface;
  // To the end of the protocol's list: a registration that handed out the old
  // interface hands out the new one, after the ones it has not reached yet.
  I->Sequence = ++NextSequence_;
  Changed(ProtocolEvent::Kind::Reinstalled, *Protocol, H, NewInterface);
  NotifyRegistrations(*Protocol);
  Events_.Restore(Old);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::InstallMultiple(EFI_HANDLE *Handle, const InterfaceList &List) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_HANDLE OldHandle = *Handle;
  // Notifications run after the whole set is in place.
  EFI_TPL Old = Events_.Raise(TPL_NOTIFY);
  EFI_STATUS Status = EFI_SUCCESS;
  std::size_t Installed = 0;
  for (auto &[Guid, Interface] : List) {
    if (*Guid == gEfiDevicePathProtocolGuid) {
      // A device path that some handle already carries in full is refused.
      auto *Remaining = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface);
      EFI_HANDLE Existing = nullptr;
      // LocateDevicePath moves Remaining past the longest match. If what is left is the end-entire
      // node, the whole path is already on a handle; a longer new path leaves a real node and
      // passes. Entries installed earlier from this list are compared too.
      if (Remaining && !EFI_ERROR(LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Existing)) && Existing &&
          Remaining->Type == END_DEVICE_PATH_TYPE && Remaining->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
        Status = EFI_ALREADY_STARTED;
        break;
      }
    }
    Status = Install(Handle, Guid, EFI_NATIVE_INTERFACE, Interface);
    if (EFI_ERROR(Status)) break;
    ++Installed;
  }
  if (EFI_ERROR(Status)) {
    // Undoes in reverse, and the entry that failed is not touched: with Installed at 2 the loop
    // visits 1, then 0, and with 0 it does not run. A handle created by this call dies with its
    // last interface, so the caller's old value is put back.
    for (std::size_t I = Installed; I-- > 0;) Uninstall(*Handle, List[I].first, List[I].second);
    *Handle = OldHandle;
  }
  Events_.Restore(Old);
  return Status;
}

EFI_STATUS ProtocolDatabase::UninstallMultiple(EFI_HANDLE Handle, const InterfaceList &List) {
  std::size_t Removed = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  for (auto &[Guid, Interface] : List) {
    Status = Uninstall(Handle, Guid, Interface);
    if (EFI_ERROR(Status)) break;
    ++Removed;
  }
  if (EFI_ERROR(Status)) {
    // Put back what was removed; the handle may have died with its last protocol.
    EFI_HANDLE Again = ToHandle(Handle) ? Handle : nullptr;
    for (std::size_t I = 0; I < Removed; ++I) Install(&Again, List[I].first, EFI_NATIVE_INTERFACE, List[I].second);
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Open(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE Agent,
                                  EFI_HANDLE Controller, UINT32 Attributes) {
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL && Interface == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord *H = ToHandle(Handle);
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
      // Fault must not return, or control would fall into the default case.
      Fault("BootServices.OpenProtocol: driver-model attributes (0x" + HexBytes({static_cast<UINT8>(Attributes)}) +
            ") are not simulated");
    default:
      return EFI_INVALID_PARAMETER;
  }
  InterfaceRecord *I = FindOn(H, *Protocol);
  if (I == nullptr) {
    // TEST_PROTOCOL may come with a null Interface, so the pointer is written only for the other
    // attributes.
    if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *Interface = nullptr;
    return EFI_UNSUPPORTED;
  }
  // A test leaves no open record, so there is nothing to close after it.
  if (Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_SUCCESS;
  auto Same = std::find_if(I->Opens.begin(), I->Opens.end(), [&](const OpenRecord &O) {
    return O.Agent == Agent && O.Controller == Controller && O.Attributes == Attributes;
  });
  // Repeated opens share one record: two GET_PROTOCOL opens by the same agent and controller give
  // a single entry with OpenCount 2. A different attribute gets its own entry.
  if (Same != I->Opens.end()) ++Same->OpenCount;
  else I->Opens.push_back(OpenRecord{Agent, Controller, Attributes, 1});
  *Interface = I->Interface;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Close(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE Agent, EFI_HANDLE Controller) {
  HandleRecord *H = ToHandle(Handle);
  if (H == nullptr || ToHandle(Agent) == nullptr) return EFI_INVALID_PARAMETER;
  if (Controller != nullptr && ToHandle(Controller) == nullptr) return EFI_INVALID_PARAMETER;
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  InterfaceRecord *I = FindOn(H, *Protocol);
  if (I == nullptr) return EFI_NOT_FOUND;
  auto Before = I->Opens.size();
  // Neither Attributes nor OpenCount is looked at, so one Close ends all the opens of this pair,
  // however often they were made. A null Controller matches only opens made with a null one.
  std::erase_if(I->Opens, [&](const OpenRecord &O) { return O.Agent == Agent && O.Controller == Controller; });
  return I->Opens.size() == Before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::RegisterNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Key) {
  if (Protocol == nullptr || Event == nullptr || Key == nullptr) return EFI_INVALID_PARAMETER;
  if (!Events_.IsEvent(Event)) return EFI_INVALID_PARAMETER;
  // The key starts before the first interface: those installed already are handed out too.
  Registrations_.push_back(Registration{*Protocol, Event, 0, true});
  // The key handed out is the record's address; ToRegistration accepts it only while it is in this
  // set.
  RegistrationSet_.insert(&Registrations_.back());
  *Key = &Registrations_.back();
  return EFI_SUCCESS;
}

void ProtocolDatabase::DropRegistrationsOf(EFI_EVENT Event) {
  for (auto &R : Registrations_) {
    if (R.Live && R.Event == Event) {
      // Marked dead rather than erased, because erasing from the deque could move other records
      // and break the keys callers hold.
      R.Live = false;
      RegistrationSet_.erase(&R);
    }
  }
}

// Shared by both handle searches. It only reports: for a registration search Next is the interface
// behind the single entry in Found, and the caller must set Reg->Cursor from it after delivery.
// Reg stays null for the other search types, which is how callers tell them apart.
EFI_STATUS ProtocolDatabase::Search(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol, VOID *SearchKey,
                                    std::vector<EFI_HANDLE> &Found, InterfaceRecord *&Next, Registration *&Reg) const {
  Next = nullptr;
  Reg = nullptr;
  switch (Type) {
    case ::AllHandles:
      Found = AllHandles();
      return EFI_SUCCESS;
    case ::ByRegisterNotify:
      // The protocol comes from the registration, so the Protocol argument is ignored here and may
      // be null.
      Reg = ToRegistration(SearchKey);
      if (Reg == nullptr) return EFI_INVALID_PARAMETER;
      Next = NextForRegistration(Reg);
      if (Next) Found.push_back(Next->Handle);
      return EFI_SUCCESS;
    case ::ByProtocol:
      if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
      for (InterfaceRecord *I : InterfacesOf(*Protocol)) Found.push_back(I->Handle);
      return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS ProtocolDatabase::LocateHandle(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol, VOID *SearchKey,
                                          UINTN *BufferSize, EFI_HANDLE *Buffer) {
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  // A size of 0 with a null Buffer is a valid way to ask for the needed size.
  if (*BufferSize > 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> Found;
  InterfaceRecord *Next;
  Registration *Reg;
  EFI_STATUS Status = Search(Type, Protocol, SearchKey, Found, Next, Reg);
  if (EFI_ERROR(Status)) return Status;
  if (Found.empty()) return EFI_NOT_FOUND;
  UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
  // Returns before the cursor moves, so a retry with a larger buffer gets the same handle. With
  // 8-byte handles, two matches need 16; a size of 8 is answered with 16 and nothing is copied.
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, Found.data(), Needed);
  *BufferSize = Needed;
  // Next is not null here: for a registration search, Found has an entry only when Next was set.
  if (Reg) Reg->Cursor = Next->Sequence;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol, VOID *SearchKey,
                                                UINTN *NoHandles, EFI_HANDLE **Buffer) {
  if (NoHandles == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *NoHandles = 0;
  *Buffer = nullptr;
  std::vector<EFI_HANDLE> Found;
  InterfaceRecord *Next;
  Registration *Reg;
  EFI_STATUS Status = Search(Type, Protocol, SearchKey, Found, Next, Reg);
  if (EFI_ERROR(Status)) return Status;
  if (Found.empty()) return EFI_NOT_FOUND;
  VOID *Memory = nullptr;
  // A refused allocation returns with the cursor unmoved, so the handle is still due on the next
  // call. Scheduled pool failures reach this path as well.
  if (EFI_ERROR(Pool_.Allocate(EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE), &Memory))) return EFI_OUT_OF_RESOURCES;
  std::memcpy(Memory, Found.data(), Found.size() * sizeof(EFI_HANDLE));
  *Buffer = static_cast<EFI_HANDLE *>(Memory);
  *NoHandles = Found.size();
  if (Reg) Reg->Cursor = Next->Sequence;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::LocateProtocol(const EFI_GUID *Protocol, VOID *RegistrationKey, VOID **Interface) {
  if (Interface == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  // With a key, the search uses the registration's own protocol; Protocol only has to be non-null.
  if (RegistrationKey != nullptr) {
    Registration *Reg = ToRegistration(RegistrationKey);
    if (Reg == nullptr) return EFI_INVALID_PARAMETER;
    InterfaceRecord *Next = NextForRegistration(Reg);
    if (Next == nullptr) return EFI_NOT_FOUND;
    Reg->Cursor = Next->Sequence;
    *Interface = Next->Interface;
    return EFI_SUCCESS;
  }
  auto List = InterfacesOf(*Protocol);
  if (List.empty()) return EFI_NOT_FOUND;
  *Interface = List.front()->Interface;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::LocateDevicePath(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                              EFI_HANDLE *Device) {
  if (Protocol == nullptr || DevicePath == nullptr || *DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  auto Source = reinterpret_cast<const UINT8 *>(*DevicePath);
  // Only the first instance of the source path takes part.
  std::size_t SourceSize = 0;
  for (;;) {
    if (SourceSize + sizeof(EFI_DEVICE_PATH_PROTOCOL) > kDevicePathLimit) return EFI_INVALID_PARAMETER;
    const UINT8 *Node = Source + SourceSize;
    // The length is little-endian in bytes 2 and 3: 0x04 and 0x01 give 0x104, or 260.
    UINTN Length = Node[2] | Node[3] << 8;
    // A length below the 4-byte header is malformed, and 0 would keep the walk on the same node
    // for ever.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return EFI_INVALID_PARAMETER;
    // Either kind of end node stops the walk, and SourceSize does not include it.
    if (Node[0] == END_DEVICE_PATH_TYPE) break;
    SourceSize += Length;
  }
  // Optional rather than 0, because a path made of just an end node has size 0 and still counts as
  // a match.
  std::optional<std::size_t> Best;
  EFI_HANDLE BestHandle = nullptr;
  for (InterfaceRecord *I : InterfacesOf(*Protocol)) {
    // The handle needs both the wanted protocol and a device path; one without a path cannot
    // match.
    InterfaceRecord *Path = FindOn(I->Handle, gEfiDevicePathProtocolGuid);
    if (Path == nullptr || Path->Interface == nullptr) continue;
    std::size_t Size = DevicePathSize(Path->Interface, kDevicePathLimit);
    if (Size < sizeof(EFI_DEVICE_PATH_PROTOCOL)) continue;
    // Drops the end node, so a stored path can match the start of a longer source. For a source of
    // 12 + 6 bytes, stored paths of 12 and 18 both match and 18 wins. Equal sizes keep the one
    // earlier in sequence order.
    Size -= sizeof(EFI_DEVICE_PATH_PROTOCOL);
    // A byte prefix, as the DXE core compares.
    if (Size <= SourceSize && std::memcmp(Source, Path->Interface, Size) == 0 && (!Best || Size > *Best)) {
      Best = Size;
      BestHandle = I->Handle;
    }
  }
  if (!Best) return EFI_NOT_FOUND;
  // Checked after the search, so a null Device with no match gives EFI_NOT_FOUND.
  if (Device == nullptr) return EFI_INVALID_PARAMETER;
  *Device = BestHandle;
  *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(Source) + *Best);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *Count) {
  HandleRecord *H = ToHandle(Handle);
  if (H == nullptr || ProtocolBuffer == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  if (H->Interfaces.empty()) return EFI_INVALID_PARAMETER;
  VOID *Memory = nullptr;
  if (EFI_ERROR(Pool_.Allocate(EfiBootServicesData, H->Interfaces.size() * sizeof(EFI_GUID *), &Memory)))
    return EFI_OUT_OF_RESOURCES;
  auto Guids = static_cast<EFI_GUID **>(Memory);
  UINTN N = 0;
  // The array points at the GUIDs inside the interface records, not at copies, so an entry is good
  // only while that interface stays installed. Freeing the array does not touch them.
  for (auto &I : H->Interfaces) Guids[N++] = &I.Protocol;
  *ProtocolBuffer = Guids;
  *Count = N;
  return EFI_SUCCESS;
}

void *ProtocolDatabase::FindInterface(const EFI_GUID &Protocol) const {
  auto List = InterfacesOf(Protocol);
  return List.empty() ? nullptr : List.front()->Interface;
}

void *ProtocolDatabase::InterfaceOn(EFI_HANDLE Handle, const EFI_GUID &Protocol) const {
  HandleRecord *H = ToHandle(Handle);
  if (H == nullptr) return nullptr;
  InterfaceRecord *I = FindOn(H, Protocol);
  return I ? I->Interface : nullptr;
}

std::vector<EFI_HANDLE> ProtocolDatabase::HandlesWith(const EFI_GUID &Protocol) const {
  std::vector<EFI_HANDLE> List;
  // A handle appears at most once, as it carries a protocol at most once; the order is that of the
  // interfaces, not of handle creation.
  for (InterfaceRecord *I : InterfacesOf(Protocol)) List.push_back(I->Handle);
  return List;
}

std::vector<EFI_HANDLE> ProtocolDatabase::AllHandles() const {
  std::vector<EFI_HANDLE> List;
  for (auto &H : Handles_)
    if (H.Live) List.push_back(const_cast<HandleRecord *>(&H));
  return List;
}

std::vector<EFI_GUID> ProtocolDatabase::ProtocolsOn(EFI_HANDLE Handle) const {
  std::vector<EFI_GUID> List;
  if (HandleRecord *H = ToHandle(Handle))
    for (auto &I : H->Interfaces) List.push_back(I.Protocol);
  return List;
}

// The serial and sequence counters go on counting and the change observer stays set. Handles and
// keys from before the reset are no longer in the sets.
void ProtocolDatabase::Reset() {
  Handles_.clear();
  HandleSet_.clear();
  Registrations_.clear();
  RegistrationSet_.clear();
}

}  // namespace sim
