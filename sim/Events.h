// Events and task priority levels of the simulated platform: events of every
// type EDK II accepts, the notify queues per TPL, the signal list and event
// groups, and RaiseTPL / RestoreTPL with the dispatch of queued notify
// functions when the TPL drops.
//
// Dispatch follows the EDK II DXE core: a queued notify function runs once at
// its own TPL when the current TPL drops below it (for a caller at
// TPL_APPLICATION that is before SignalEvent returns); higher TPL first;
// within a TPL, queue order; the signal list is newest-created first, so the
// members of a group at one TPL run in reverse creation order.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <set>
#include <vector>

#include "uefi/Uefi.h"

namespace sim {

class EventEngine {
 public:
  struct EventInfo {
    UINT32 Type;
    EFI_TPL NotifyTpl;
    EFI_EVENT_NOTIFY NotifyFunction;
    void *NotifyContext;
    std::optional<EFI_GUID> Group;
    bool Queued;
  };

  EventEngine() = default;
  EventEngine(const EventEngine &) = delete;
  EventEngine &operator=(const EventEngine &) = delete;

  // CreateEvent(Ex): EFI_INVALID_PARAMETER for a NULL Event, a type EDK II
  // does not accept (checked as the caller gave it), the two special types
  // given with a group, or a notify type without a function or with a notify
  // TPL other than TPL_CALLBACK and TPL_NOTIFY (OVMF refuses 5, 9 and the
  // rest); the ExitBootServices and VirtualAddressChange groups turn into
  // their special types and back. Internal marks an event a component of
  // the platform made for itself (the variable driver's ExitBootServices
  // handler, the status-code router's): it works like any other but is left
  // out of Events() and OpenCount(), which count what drivers made.
  EFI_STATUS Create(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, const VOID *NotifyContext,
                    const EFI_GUID *EventGroup, EFI_EVENT *Event, bool Internal = false);

  // SignalEvent: EFI_INVALID_PARAMETER for an unknown or closed event. A group
  // member that is not already pending queues every notify-signal member of its
  // group; another event is queued once until its notify function runs.
  EFI_STATUS Signal(EFI_EVENT Event);

  // CloseEvent: takes the event off every queue (a closed member is not
  // called); EFI_INVALID_PARAMETER for an unknown or closed event.
  EFI_STATUS Close(EFI_EVENT Event);

  // CheckEvent: EFI_INVALID_PARAMETER for notify-signal events; EFI_SUCCESS
  // (and the signal cleared) when signalled, after running a wait event's
  // notify function; else EFI_NOT_READY.
  EFI_STATUS Check(EFI_EVENT Event);

  // Queues every member of Group, as a signal from inside the DXE core does
  // (ExitBootServices, InstallConfigurationTable), and runs what the current
  // TPL allows.
  void SignalGroup(const EFI_GUID &Group);

  // RaiseTPL: returns the old TPL; raising below the current TPL, or above
  // TPL_HIGH_LEVEL, is a PlatformFault.
  EFI_TPL Raise(EFI_TPL NewTpl);
  // RestoreTPL: runs every queued notify function above OldTpl, highest
  // first; restoring upwards is a PlatformFault, and so is a notify function
  // that returns at another TPL than it was called at.
  void Restore(EFI_TPL OldTpl);
  EFI_TPL Current() const { return Tpl_; }

  bool IsEvent(EFI_EVENT Event) const { return ToEvent(Event) != nullptr; }
  // Open events made through the services, in creation order.
  std::vector<EventInfo> Events() const;
  std::size_t OpenCount() const;

  // Called when a group is queued (EndOfDxe starts the variable checks) and
  // when an event is closed (its protocol-notify registrations go with it).
  void OnGroupSignal(std::function<void(const EFI_GUID &)> Observer) { GroupObserver_ = std::move(Observer); }
  void OnClose(std::function<void(EFI_EVENT)> Observer) { CloseObserver_ = std::move(Observer); }

  // A new boot: no events, TPL_APPLICATION.
  void Reset();

 private:
  struct Record {
    UINT64 Serial;
    UINT32 Type;
    EFI_TPL NotifyTpl;
    EFI_EVENT_NOTIFY NotifyFunction;
    void *NotifyContext;
    std::optional<EFI_GUID> Group;
    UINT32 SignalCount;
    bool Queued;
    bool Closed;
    bool Internal;
  };

  Record *ToEvent(EFI_EVENT Event) const;
  void Queue(Record *Event);
  void QueueGroup(const EFI_GUID &Group);
  void DispatchAbove(EFI_TPL Tpl);

  std::deque<Record> Store_;            // never shrinks during a boot: stale events stay detectable
  std::set<const void *> Live_;
  std::list<Record *> SignalList_;      // notify-signal events, newest first
  std::deque<Record *> NotifyQueue_[TPL_HIGH_LEVEL + 1];
  UINT64 NextSerial_ = 0;
  EFI_TPL Tpl_ = TPL_APPLICATION;
  std::function<void(const EFI_GUID &)> GroupObserver_;
  std::function<void(EFI_EVENT)> CloseObserver_;
};

}  // namespace sim
