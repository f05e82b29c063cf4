// The protocol database of the simulated platform: handles, the interfaces
// installed on them, opens, protocol-notify registrations and the locate
// services, with the DXE core's rules.
//
// Every protocol keeps its interfaces in install order; a reinstalled
// interface moves to the end. A protocol-notify registration walks that
// order from its start: LocateProtocol / LocateHandle with the key hand out,
// one per call, every interface the registration has not handed out yet,
// those installed before the registration included (OVMF: install 0,
// register, install 1 gives 0 then 1; a reinstalled interface comes again).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/Events.h"
#include "sim/Pool.h"
#include "uefi/Uefi.h"

namespace sim {

// A protocol database change, for logs and for what the simulator prints.
struct ProtocolEvent {
  enum class Kind { Installed, Reinstalled, Uninstalled };
  unsigned Boot;
  Kind What;
  EFI_GUID Protocol;
  EFI_HANDLE Handle;
  void *Interface;
  std::string Agent;  // "platform", the image being loaded, or the step running
};

class ProtocolDatabase {
 public:
  // Notifications signal events of Events; handle buffers come from Pool.
  ProtocolDatabase(EventEngine &Events, PoolStore &Pool) : Events_(Events), Pool_(Pool) {}
  ProtocolDatabase(const ProtocolDatabase &) = delete;
  ProtocolDatabase &operator=(const ProtocolDatabase &) = delete;

  // Told of every install, reinstall and uninstall once it is done.
  void OnChange(std::function<void(ProtocolEvent::Kind, const EFI_GUID &, EFI_HANDLE, void *)> Observer) {
    ChangeObserver_ = std::move(Observer);
  }

  // InstallProtocolInterface: EFI_INVALID_PARAMETER for NULL arguments, a
  // non-native interface, an unknown handle, or a protocol the handle already
  // carries; notifications run after the database is consistent (at the
  // caller's TPL).
  EFI_STATUS Install(EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type, VOID *Interface);
  // ReinstallProtocolInterface: EFI_INVALID_PARAMETER for an unknown handle
  // or NULL protocol; EFI_NOT_FOUND when OldInterface is not on the handle.
  // The interface moves to the end of the protocol's list, so registrations
  // hand it out again.
  EFI_STATUS Reinstall(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *OldInterface, VOID *NewInterface);
  // UninstallProtocolInterface: EFI_INVALID_PARAMETER for an unknown handle or
  // NULL protocol, EFI_NOT_FOUND when that interface is not on the handle; a
  // handle dies with its last protocol.
  EFI_STATUS Uninstall(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface);

  using InterfaceList = std::vector<std::pair<const EFI_GUID *, VOID *>>;
  // InstallMultipleProtocolInterfaces: all or nothing; a device path some
  // handle already carries whole is EFI_ALREADY_STARTED; notifications run
  // after the whole set is in place.
  EFI_STATUS InstallMultiple(EFI_HANDLE *Handle, const InterfaceList &List);
  // UninstallMultipleProtocolInterfaces: all or nothing; EFI_INVALID_PARAMETER
  // when one is missing.
  EFI_STATUS UninstallMultiple(EFI_HANDLE Handle, const InterfaceList &List);

  // OpenProtocol as far as BY_HANDLE_PROTOCOL, GET_PROTOCOL and TEST_PROTOCOL:
  // EFI_UNSUPPORTED (and *Interface NULL) when the handle lacks the protocol;
  // the driver-model attributes are a PlatformFault.
  EFI_STATUS Open(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE Agent, EFI_HANDLE Controller,
                  UINT32 Attributes);
  // CloseProtocol: removes the opens of Agent and Controller; EFI_NOT_FOUND
  // when there are none.
  EFI_STATUS Close(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE Agent, EFI_HANDLE Controller);

  // RegisterProtocolNotify: Event is signalled at every later install or
  // reinstall of Protocol; the key starts before the protocol's first
  // interface. EFI_INVALID_PARAMETER for NULL arguments or an unknown event.
  EFI_STATUS RegisterNotify(const EFI_GUID *Protocol, EFI_EVENT Event, VOID **Key);
  // Registrations of a closed event go with it.
  void DropRegistrationsOf(EFI_EVENT Event);

  // LocateHandle: EFI_BUFFER_TOO_SMALL with the needed size, EFI_NOT_FOUND for
  // no match; a registration search returns one handle not handed out yet and
  // moves past it only when it was delivered.
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol, VOID *SearchKey, UINTN *BufferSize,
                          EFI_HANDLE *Buffer);
  // LocateHandleBuffer: the handles in a pool buffer the caller frees;
  // EFI_OUT_OF_RESOURCES when the pool refuses it.
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol, VOID *SearchKey, UINTN *NoHandles,
                                EFI_HANDLE **Buffer);
  // LocateProtocol: the first interface in install order, or with a
  // registration the next one it has not handed out; EFI_NOT_FOUND with
  // *Interface NULL otherwise.
  EFI_STATUS LocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  // LocateDevicePath: the handle whose device path is the longest byte prefix
  // of the first instance of *DevicePath, which is advanced past it;
  // EFI_NOT_FOUND for none; a malformed source path is EFI_INVALID_PARAMETER
  // instead of an endless walk.
  EFI_STATUS LocateDevicePath(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device);
  // ProtocolsPerHandle: a pool array of GUID pointers the caller frees.
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *Count);

  // Lookups for tests and platform parts (no service call, nothing recorded).
  void *FindInterface(const EFI_GUID &Protocol) const;  // first in install order, or NULL
  void *InterfaceOn(EFI_HANDLE Handle, const EFI_GUID &Protocol) const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &Protocol) const;
  std::vector<EFI_HANDLE> AllHandles() const;
  std::vector<EFI_GUID> ProtocolsOn(EFI_HANDLE Handle) const;
  bool IsHandle(EFI_HANDLE Handle) const { return ToHandle(Handle) != nullptr; }

  // A new boot: no handles, no registrations.
  void Reset();

 private:
  struct HandleRecord;
  struct OpenRecord {
    EFI_HANDLE Agent;
    EFI_HANDLE Controller;
    UINT32 Attributes;
    UINT32 OpenCount;
  };
  struct InterfaceRecord {
    EFI_GUID Protocol;
    void *Interface;
    HandleRecord *Handle;
    UINT64 Sequence;  // place in the protocol's list: install (or reinstall) order
    std::vector<OpenRecord> Opens;
  };
  struct HandleRecord {
    UINT64 Serial;
    bool Live;
    std::list<InterfaceRecord> Interfaces;  // install order on this handle
  };
  struct Registration {
    EFI_GUID Protocol;
    EFI_EVENT Event;
    UINT64 Cursor;  // sequence of the last interface handed out, 0 before the first
    bool Live;
  };

  HandleRecord *ToHandle(EFI_HANDLE Handle) const;
  InterfaceRecord *FindOn(HandleRecord *Handle, const EFI_GUID &Protocol) const;
  std::vector<InterfaceRecord *> InterfacesOf(const EFI_GUID &Protocol) const;  // in sequence order
  Registration *ToRegistration(void *Key) const;
  InterfaceRecord *NextForRegistration(const Registration *Reg) const;
  void NotifyRegistrations(const EFI_GUID &Protocol);
  EFI_STATUS Search(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol, VOID *SearchKey, std::vector<EFI_HANDLE> &Found,
                    InterfaceRecord *&Next, Registration *&Reg) const;
  void Changed(ProtocolEvent::Kind What, const EFI_GUID &Protocol, EFI_HANDLE Handle, void *Interface);

  EventEngine &Events_;
  PoolStore &Pool_;
  std::deque<HandleRecord> Handles_;  // never shrinks during a boot: stale handles stay detectable
  std::set<const void *> HandleSet_;
  std::deque<Registration> Registrations_;
  std::set<const void *> RegistrationSet_;
  UINT64 NextSerial_ = 0;
  UINT64 NextSequence_ = 0;
  std::function<void(ProtocolEvent::Kind, const EFI_GUID &, EFI_HANDLE, void *)> ChangeObserver_;
};

}  // namespace sim
