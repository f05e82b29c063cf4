/*
 * Routes each reported status code to the registered handlers, either by a direct call or through
 * a queue drained by an event. The protocol tables hold plain functions without a context
 * argument, so they look up the active platform's router on each call. A report is logged first,
 * then offered to a snapshot of the handler list. Direct handlers run on the spot, while the
 * others get a copied record and a signal that leads to RunDeferred. Dispatching_ spans that whole
 * pass, so nested reports are refused.
 */
#include "sim/StatusCodeRouter.h"

#include <algorithm>
#include <cstring>

#include "sim/Platform.h"

namespace sim {

namespace {

EFI_STATUS EFIAPI RegisterHandler(EFI_RSC_HANDLER_CALLBACK Callback, EFI_TPL Tpl) {
  return Platform::Active().StatusCodes().Register(Callback, Tpl);
}

EFI_STATUS EFIAPI UnregisterHandler(EFI_RSC_HANDLER_CALLBACK Callback) {
  return Platform::Active().StatusCodes().Unregister(Callback);
}

EFI_STATUS EFIAPI Report(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance, const EFI_GUID *CallerId,
                         const EFI_STATUS_CODE_DATA *Data) {
  Platform &P = Platform::Active();
  return P.StatusCodes().ReportStatusCode(Type, Value, Instance, CallerId, Data, P.BootIndex(), P.Agent());
}

constinit EFI_RSC_HANDLER_PROTOCOL gRscHandler{.Register = RegisterHandler, .Unregister = UnregisterHandler};
constinit EFI_STATUS_CODE_PROTOCOL gStatusCode{.ReportStatusCode = Report};

}  // namespace

EFI_RSC_HANDLER_PROTOCOL *StatusCodeRouter::RscHandlerProtocol() { return &gRscHandler; }
EFI_STATUS_CODE_PROTOCOL *StatusCodeRouter::StatusCodeProtocol() { return &gStatusCode; }

std::list<StatusCodeRouter::Handler>::iterator StatusCodeRouter::Find(EFI_RSC_HANDLER_CALLBACK Callback) {
  return std::find_if(Handlers_.begin(), Handlers_.end(), [&](const Handler &H) { return H.Callback == Callback; });
}

// Compares addresses without dereferencing H, so it can be asked about a handler that has already
// been erased.
bool StatusCodeRouter::IsRegistered(const Handler *H) const {
  return std::any_of(Handlers_.begin(), Handlers_.end(), [&](const Handler &Each) { return &Each == H; });
}

EFI_STATUS StatusCodeRouter::Register(EFI_RSC_HANDLER_CALLBACK Callback, EFI_TPL Tpl) {
  if (Callback == nullptr) return EFI_INVALID_PARAMETER;
  if (Find(Callback) != Handlers_.end()) return EFI_ALREADY_STARTED;
  // The entry goes into the list before its event exists because the event's context must be the
  // handler's final address; a failed Create takes it out again.
  Handlers_.push_back(Handler{this, Callback, Tpl, nullptr, {}});
  Handler &H = Handlers_.back();
  if (Tpl != TPL_HIGH_LEVEL && !AtRuntime_) {
    EFI_STATUS Status = Events_.Create(EVT_NOTIFY_SIGNAL, Tpl, RunDeferred, &H, nullptr, &H.Event, /*Internal=*/true);
    if (EFI_ERROR(Status)) {
      Handlers_.pop_back();
      return Status;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS StatusCodeRouter::Unregister(EFI_RSC_HANDLER_CALLBACK Callback) {
  if (Callback == nullptr) return EFI_INVALID_PARAMETER;
  auto It = Find(Callback);
  if (It == Handlers_.end()) return EFI_NOT_FOUND;
  // The event holds a pointer to the handler as its context, so it is closed before the entry is
  // erased.
  if (It->Event != nullptr && !AtRuntime_) Events_.Close(It->Event);
  Handlers_.erase(It);
  return EFI_SUCCESS;
}

EFI_STATUS StatusCodeRouter::ReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                              const EFI_GUID *CallerId, const EFI_STATUS_CODE_DATA *Data, unsigned Boot,
                                              const std::string &Agent) {
  Report Entry{Boot, Agent, Type, Value, Instance, CallerId ? std::optional<EFI_GUID>(*CallerId) : std::nullopt, {},
               EFI_SUCCESS};
  std::size_t DataBytes = Data ? std::size_t{Data->HeaderSize} + Data->Size : 0;
  if (Data) Entry.Data.assign(reinterpret_cast<const UINT8 *>(Data), reinterpret_cast<const UINT8 *>(Data) + DataBytes);
  if (Dispatching_) {
    Entry.Status = EFI_DEVICE_ERROR;
    Log_.push_back(std::move(Entry));
    return EFI_DEVICE_ERROR;
  }
  // Logged before any handler runs, so a refused nested report appears after the one that caused
  // it.
  Log_.push_back(std::move(Entry));
  Dispatching_ = true;
  // Positions, not iterators: a handler may unregister itself or others.
  std::vector<Handler *> Order;
  for (auto &H : Handlers_) Order.push_back(&H);
  for (Handler *H : Order) {
    if (!IsRegistered(H)) continue;
    if (H->Tpl == TPL_HIGH_LEVEL || AtRuntime_) {
      H->Callback(Type, Value, Instance, CallerId, Data);
      continue;
    }
    // A missing caller id becomes an all-zero GUID here, whereas the direct call above passes the
    // null pointer through.
    Record R{Type, Value, Instance, CallerId ? *CallerId : EFI_GUID{}, {}};
    if (Data) {
      // Rounds up to whole 8-byte words: 25 bytes give (25 + 7) / 8 = 4 words, with the last 7
      // bytes zero.
      R.Data.resize((DataBytes + 7) / 8);
      std::memcpy(R.Data.data(), Data, DataBytes);
    }
    H->Pending.push_back(std::move(R));
    // Signalled only after queuing, since RunDeferred may run inside this call and must find the
    // record.
    Events_.Signal(H->Event);
  }
  Dispatching_ = false;
  return EFI_SUCCESS;
}

VOID EFIAPI StatusCodeRouter::RunDeferred(EFI_EVENT, VOID *Context) {
  auto *H = static_cast<Handler *>(Context);
  StatusCodeRouter *Router = H->Owner;
  // One call per queued record, oldest first; the handler may unregister meanwhile.
  while (Router->IsRegistered(H) && !H->Pending.empty()) {
    // Moved out of the queue first, so the data passed to the callback outlives the handler if it
    // unregisters itself.
    Record R = std::move(H->Pending.front());
    H->Pending.pop_front();
    auto *Block = R.Data.empty() ? nullptr : reinterpret_cast<const EFI_STATUS_CODE_DATA *>(R.Data.data());
    H->Callback(R.Type, R.Value, R.Instance, &R.CallerId, Block);
  }
}

// Log_ is kept, so entries from successive boots accumulate and are told apart by their Boot
// field.
void StatusCodeRouter::Reset() {
  Handlers_.clear();
  Dispatching_ = false;
  AtRuntime_ = false;
}

}  // namespace sim
