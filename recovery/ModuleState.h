// The driver's module state, gathered so that a freshly loaded image (and the
// simulated loader's every boot) starts from the load-time values: all zero.
#pragma once

#include "recovery/BootRecords.h"
#include "uefi/Base.h"

namespace recovery {

struct ModuleState {
  recovery::BootOptionsRecord *BootOptionsRecord;    // pool copy of the platform's record, or NULL
  EFI_EVENT StartupNotifyEvent;            // created only when the record came later
  UINT8 CapabilityMask;                    // 31 or 15 once the entry has run
  recovery::RemoteBootParameters RemoteBootParameters;
  recovery::RecoveryBootTarget *RecoveryBootTarget;
};

extern constinit ModuleState gModule;

// Brings the module state back to its load-time values.
void ResetModuleState();

}  // namespace recovery
