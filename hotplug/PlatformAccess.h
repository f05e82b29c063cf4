// Reading the platform's inputs: setup variables, GUID HOB data and
// configuration blocks of policy protocols, each only when it holds the bytes
// the driver reads.
#pragma once

#include "hotplug/PlatformInputs.h"

namespace hotplug {

// Reads a setup variable into Buffer (Size bytes, zero-filled first so that a
// shorter variable leaves the rest zero). True when the variable was read.
bool ReadSetupVariable(const CHAR16 *Name, const EFI_GUID &Guid, UINT8 *Buffer, UINTN Size);

// The data of the first GUID HOB named Guid, or NULL when there is none or its
// data is shorter than BytesRead (a HOB too short counts as absent).
const UINT8 *FindGuidHobData(const EFI_GUID &Guid, UINTN BytesRead);

// The block BlockGuid of the configuration-block container that the policy
// protocol PolicyGuid carries, or NULL when the protocol or the block is
// missing or the block is too short for BytesRead.
const UINT8 *FindPolicyConfigBlock(const EFI_GUID &PolicyGuid, const EFI_GUID &BlockGuid, UINTN BytesRead);

}  // namespace hotplug

namespace hotplug {

// Buffers the setup variables are read into. The driver is never re-entered
// (one DXE thread, no callbacks while they are in use), so one set serves
// every call and keeps several KiB off the stack.
struct SetupBuffers {
  UINT8 Setup[kSetupSize];
  UINT8 SaSetup[kSaSetupSize];
  UINT8 SovelSetup[kSovelSetupSize];
};
SetupBuffers &SetupScratch();

}  // namespace hotplug
