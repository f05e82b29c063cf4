// The status-code router of the simulated platform: EFI_RSC_HANDLER_PROTOCOL
// (handlers register for every status code reported) and
// EFI_STATUS_CODE_PROTOCOL's ReportStatusCode, installed on one handle every
// boot, with the behaviour of EDK II's ReportStatusCodeRouter as OVMF runs it:
//
// - a handler registered at TPL_HIGH_LEVEL (and every handler once boot
//   services have ended) is called inside ReportStatusCode, at the
//   reporter's TPL: the router does not raise it;
// - a handler registered at a lower TPL gets a copy of the record (type,
//   value, instance, caller id, the whole data block) queued for it, and an
//   EVT_NOTIFY_SIGNAL event at its TPL is signalled; the handler runs from that
//   event when the TPL allows (before ReportStatusCode returns when the
//   reporter runs below it), once per queued record, with Data pointing into
//   the copy and CallerId never NULL;
// - a report made while the router is dispatching (from a handler it is
//   calling, deferred ones run at once included) is dropped with
//   EFI_DEVICE_ERROR.
//
// Every report is logged with the status ReportStatusCode returned.
#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "sim/Events.h"
#include "uefi/Protocol/ReportStatusCodeHandler.h"
#include "uefi/Protocol/StatusCode.h"

namespace sim {

class StatusCodeRouter {
 public:
  struct Report {
    unsigned Boot;
    std::string Agent;
    EFI_STATUS_CODE_TYPE Type;
    EFI_STATUS_CODE_VALUE Value;
    UINT32 Instance;
    std::optional<EFI_GUID> CallerId;
    std::vector<UINT8> Data;  // header and extended data, as reported; empty without a block
    EFI_STATUS Status;        // what ReportStatusCode returned
  };

  explicit StatusCodeRouter(EventEngine &Events) : Events_(Events) {}
  StatusCodeRouter(const StatusCodeRouter &) = delete;
  StatusCodeRouter &operator=(const StatusCodeRouter &) = delete;

  // The protocol instances; their functions act on the active platform's router.
  static EFI_RSC_HANDLER_PROTOCOL *RscHandlerProtocol();
  static EFI_STATUS_CODE_PROTOCOL *StatusCodeProtocol();

  // Register: EFI_INVALID_PARAMETER for a NULL callback, or for a TPL the
  // handler's event cannot have (neither TPL_HIGH_LEVEL nor one CreateEvent
  // takes); EFI_ALREADY_STARTED when the callback is registered already.
  EFI_STATUS Register(EFI_RSC_HANDLER_CALLBACK Callback, EFI_TPL Tpl);
  // Unregister: EFI_INVALID_PARAMETER for NULL, EFI_NOT_FOUND for a callback
  // that is not registered; records still queued for it are dropped.
  EFI_STATUS Unregister(EFI_RSC_HANDLER_CALLBACK Callback);
  // ReportStatusCode: EFI_SUCCESS once every handler was called or has its
  // record queued; EFI_DEVICE_ERROR for a report made during dispatch.
  EFI_STATUS ReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                              const EFI_GUID *CallerId, const EFI_STATUS_CODE_DATA *Data, unsigned Boot,
                              const std::string &Agent);

  const std::vector<Report> &Log() const { return Log_; }
  std::size_t HandlerCount() const { return Handlers_.size(); }

  // ExitBootServices: from now on every handler is called inside the report.
  void EnterRuntime() { AtRuntime_ = true; }
  // A new boot: no handlers (their events went with the boot's events).
  void Reset();

 private:
  struct Record {
    EFI_STATUS_CODE_TYPE Type;
    EFI_STATUS_CODE_VALUE Value;
    UINT32 Instance;
    EFI_GUID CallerId;
    std::vector<UINT64> Data;  // the data block, 8-byte aligned; empty without one
  };
  struct Handler {
    StatusCodeRouter *Owner;
    EFI_RSC_HANDLER_CALLBACK Callback;
    EFI_TPL Tpl;
    EFI_EVENT Event;  // NULL for TPL_HIGH_LEVEL
    std::deque<Record> Pending;
  };

  static VOID EFIAPI RunDeferred(EFI_EVENT Event, VOID *Context);
  std::list<Handler>::iterator Find(EFI_RSC_HANDLER_CALLBACK Callback);
  bool IsRegistered(const Handler *H) const;

  EventEngine &Events_;
  std::list<Handler> Handlers_;  // registration order; stable addresses for the events' contexts
  std::vector<Report> Log_;
  bool Dispatching_ = false;
  bool AtRuntime_ = false;
};

}  // namespace sim
