// The driver's module state, gathered so that a freshly loaded image (and the
// simulated loader's every boot) starts from the load-time values: all zero.
#pragma once

#include "recovery/BootRecords.h"
#include "uefi/Base.h"
#include "uefi/Protocol/ReportStatusCodeHandler.h"

namespace recovery {

struct ModuleState {
  recovery::BootOptionsRecord *BootOptionsRecord;    // pool copy of the platform's record, or NULL
  EFI_EVENT StartupNotifyEvent;            // created only when the record came later
  UINT8 CapabilityMask;                    // 31 or 15 once the entry has run
  recovery::RemoteBootParameters RemoteBootParameters;
  recovery::RecoveryBootTarget *RecoveryBootTarget;

  // Following the recovery boot (the HTTP callbacks and the failure handler).
  UINT64 ExpectedSize;                     // of the last response with a "Content-Length"; 0: none
  UINT64 ReceivedSize;                     // body bytes since that response
  UINT32 LastPercent;                      // the last percentage printed
  BOOLEAN HttpBootCalled;                  // the progress callback ran since the binding
  BOOLEAN DownloadComplete;                // 100 % or more was printed
  EFI_HANDLE CallbackHandle;               // the load-file handle carrying the progress callback
  EFI_HANDLE HttpEventHandle;              // the handle carrying the event callback
  EFI_RSC_HANDLER_PROTOCOL *StatusCodeRouter;   // while the failure handler is registered
  BOOLEAN RecoveryStartReported;           // the recovery option's ReadyToBoot was handled
};

extern constinit ModuleState gModule;

// Brings the module state back to its load-time values.
void ResetModuleState();

}  // namespace recovery
