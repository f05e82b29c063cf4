/*
 * Keeps the events of a boot and runs their notify functions in TPL order. Create stores a record
 * whose address serves as the event handle, and Signal, Check and SignalGroup put records on the
 * per-TPL queues while raised to TPL_HIGH_LEVEL. The Restore that ends each of them drains those
 * queues through DispatchAbove, the one place a notify function is called, so callbacks run inside
 * the caller's own service call.
 */
#include "sim/Events.h"

#include <algorithm>
#include <string>

#include "sim/Faults.h"

namespace sim {

namespace {
// Create compares whole values, not single bits, so a combination absent here, such as
// EVT_NOTIFY_WAIT with EVT_NOTIFY_SIGNAL, is refused.
constexpr UINT32 kValidEventTypes[] = {0,
                                       EVT_TIMER,
                                       EVT_NOTIFY_WAIT,
                                       EVT_NOTIFY_SIGNAL,
                                       EVT_TIMER | EVT_NOTIFY_WAIT,
                                       EVT_TIMER | EVT_NOTIFY_SIGNAL,
                                       EVT_SIGNAL_EXIT_BOOT_SERVICES,
                                       EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE};
}  // namespace

// The pointer is looked up before it is cast, so a closed or foreign handle is never dereferenced.
// Closed records keep their storage until Reset, so a new event cannot reuse a stale handle's
// address.
EventEngine::Record *EventEngine::ToEvent(EFI_EVENT Event) const {
  if (Event == nullptr || Live_.count(Event) == 0) return nullptr;
  return static_cast<Record *>(Event);
}

EFI_STATUS EventEngine::Create(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, const VOID *NotifyContext,
                               const EFI_GUID *EventGroup, EFI_EVENT *Event, bool Internal) {
  if (Event == nullptr) return EFI_INVALID_PARAMETER;
  // The type is checked as the caller gave it, before a group can turn it into a special one.
  if (std::find(std::begin(kValidEventTypes), std::end(kValidEventTypes), Type) == std::end(kValidEventTypes))
    return EFI_INVALID_PARAMETER;
  std::optional<EFI_GUID> Group;
  if (EventGroup != nullptr) {
    if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) return EFI_INVALID_PARAMETER;
    // The special type carries EVT_NOTIFY_SIGNAL, so even type 0 given with this group must pass
    // the function and TPL checks below.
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
    // OVMF takes no notify TPL but these two.
    if (NotifyTpl != TPL_CALLBACK && NotifyTpl != TPL_NOTIFY) return EFI_INVALID_PARAMETER;
  }
  // push_back on a deque leaves existing elements in place, which keeps earlier handles valid.
  Store_.push_back(Record{++NextSerial_, Type, NotifyTpl, NotifyFunction, const_cast<VOID *>(NotifyContext), Group, 0,
                          false, false, Internal});
  Record *E = &Store_.back();
  Live_.insert(E);
  // The signal list is newest first, which is why same-TPL members run in
  // reverse creation order.
  if (Type & EVT_NOTIFY_SIGNAL) SignalList_.push_front(E);
  *Event = E;
  return EFI_SUCCESS;
}

EFI_STATUS EventEngine::Signal(EFI_EVENT Event) {
  Record *E = ToEvent(Event);
  if (E == nullptr) return EFI_INVALID_PARAMETER;
  EFI_TPL Old = Raise(TPL_HIGH_LEVEL);
  // SignalCount is used as a flag, 0 or 1. An event without EVT_NOTIFY_SIGNAL just keeps it set
  // until Check consumes it.
  if (E->SignalCount == 0) {
    ++E->SignalCount;
    if (E->Type & EVT_NOTIFY_SIGNAL) {
      // The signalled member stays pending until its own notify function runs,
      // so signalling it again meanwhile queues nobody a second time.
      if (E->Group) QueueGroup(*E->Group);
      else Queue(E);
    }
  }
  Restore(Old);
  return EFI_SUCCESS;
}

EFI_STATUS EventEngine::Close(EFI_EVENT Event) {
  Record *E = ToEvent(Event);
  if (E == nullptr) return EFI_INVALID_PARAMETER;
  // A queued record must leave its queue here, because DispatchAbove does not look at Closed
  // before calling.
  if (E->Queued) {
    auto &Queue = NotifyQueue_[E->NotifyTpl];
    Queue.erase(std::remove(Queue.begin(), Queue.end(), E), Queue.end());
    E->Queued = false;
  }
  SignalList_.remove(E);
  E->Closed = true;
  Live_.erase(E);
  // The observer runs last, when IsEvent already answers false for this handle.
  if (CloseObserver_) CloseObserver_(E);
  return EFI_SUCCESS;
}

EFI_STATUS EventEngine::Check(EFI_EVENT Event) {
  Record *E = ToEvent(Event);
  if (E == nullptr || (E->Type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  // An unsignalled wait event gets its notify function queued, and Restore runs it if NotifyTpl is
  // above the caller's TPL. With a TPL_CALLBACK event checked at TPL_APPLICATION, the function can
  // signal the event and this same call returns EFI_SUCCESS; checked at TPL_CALLBACK, it stays
  // queued and the result is EFI_NOT_READY.
  if (E->SignalCount == 0 && (E->Type & EVT_NOTIFY_WAIT)) {
    EFI_TPL Old = Raise(TPL_HIGH_LEVEL);
    if (E->SignalCount == 0) Queue(E);
    Restore(Old);
  }
  if (E->SignalCount != 0) {
    E->SignalCount = 0;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

void EventEngine::SignalGroup(const EFI_GUID &Group) {
  EFI_TPL Old = Raise(TPL_HIGH_LEVEL);
  QueueGroup(Group);
  Restore(Old);
}

// Queuing a waiting record again moves it to the back: A, B becomes B, A. It is never in the queue
// twice.
void EventEngine::Queue(Record *Event) {
  auto &Queue = NotifyQueue_[Event->NotifyTpl];
  if (Event->Queued) Queue.erase(std::remove(Queue.begin(), Queue.end(), Event), Queue.end());
  Queue.push_back(Event);
  Event->Queued = true;
}

void EventEngine::QueueGroup(const EFI_GUID &Group) {
  // The observer hears of the group before its members are queued, and also when the group has no
  // members.
  if (GroupObserver_) GroupObserver_(Group);
  for (Record *E : SignalList_)
    if (E->Group && *E->Group == Group) Queue(E);
}

void EventEngine::DispatchAbove(EFI_TPL Level) {
  // The scan restarts from the top after each call, since a notify function may have queued work
  // at a higher TPL.
  for (;;) {
    EFI_TPL Highest = 0;
    for (EFI_TPL T = TPL_HIGH_LEVEL; T > Level; --T) {
      if (!NotifyQueue_[T].empty()) {
        Highest = T;
        break;
      }
    }
    if (Highest == 0) return;
    Tpl_ = Highest;
    Record *E = NotifyQueue_[Highest].front();
    NotifyQueue_[Highest].pop_front();
    // The record is off the queue before the call, so the function may queue or close its own
    // event.
    E->Queued = false;
    // Cleared before the call, so the function may signal its own event again.
    if (E->Type & EVT_NOTIFY_SIGNAL) E->SignalCount = 0;
    E->NotifyFunction(E, E->NotifyContext);
    if (Tpl_ != Highest)
      Fault("a notify function at TPL " + std::to_string(Highest) + " returned at TPL " + std::to_string(Tpl_));
  }
}

EFI_TPL EventEngine::Raise(EFI_TPL NewTpl) {
  if (NewTpl > TPL_HIGH_LEVEL) Fault("BootServices.RaiseTPL to " + std::to_string(NewTpl) + ", above TPL_HIGH_LEVEL");
  if (NewTpl < Tpl_)
    Fault("BootServices.RaiseTPL to " + std::to_string(NewTpl) + ", below the current TPL " + std::to_string(Tpl_));
  EFI_TPL Old = Tpl_;
  Tpl_ = NewTpl;
  return Old;
}

void EventEngine::Restore(EFI_TPL OldTpl) {
  if (OldTpl > Tpl_)
    Fault("BootServices.RestoreTPL to " + std::to_string(OldTpl) + ", above the current TPL " + std::to_string(Tpl_));
  // Dispatch comes before the TPL is lowered. A notify function at TPL_CALLBACK that signals
  // another TPL_CALLBACK event restores to TPL_CALLBACK, so the new one waits until the first
  // returns.
  DispatchAbove(OldTpl);
  Tpl_ = OldTpl;
}

std::vector<EventEngine::EventInfo> EventEngine::Events() const {
  std::vector<EventInfo> List;
  for (auto &E : Store_)
    if (!E.Closed && !E.Internal)
      List.push_back(EventInfo{E.Type, E.NotifyTpl, E.NotifyFunction, E.NotifyContext, E.Group, E.Queued});
  return List;
}

std::size_t EventEngine::OpenCount() const {
  return static_cast<std::size_t>(
      std::count_if(Store_.begin(), Store_.end(), [](const Record &E) { return !E.Closed && !E.Internal; }));
}

// The other containers hold pointers into Store_, so all are emptied together. The observers stay
// registered and serial numbers continue.
void EventEngine::Reset() {
  Store_.clear();
  Live_.clear();
  SignalList_.clear();
  for (auto &Q : NotifyQueue_) Q.clear();
  Tpl_ = TPL_APPLICATION;
}

}  // namespace sim
