// HotPlugPaddingDxe: the driver entry and the installed protocol instance.
#pragma once

#include "uefi/Protocol/PciHotPlugInit.h"
#include "uefi/SystemTable.h"

namespace hotplug {

inline constexpr UINT64 kHotPlugInitSignature = 0x504C5547;  // "GULP"

// The driver's private record around the protocol it installs.
struct HotPlugInitInstance {
  UINT64 Signature;
  EFI_HANDLE Handle;
  EFI_PCI_HOT_PLUG_INIT_PROTOCOL HotPlugInit;
};
static_assert(sizeof(HotPlugInitInstance) == 40 && __builtin_offsetof(HotPlugInitInstance, HotPlugInit) == 16);

// The driver entry: loads the integrated-port table, empties the padding cache
// and the bus census, builds the root controller list and installs the
// hot-plug initialisation protocol. EFI_SUCCESS; EFI_OUT_OF_RESOURCES when
// pool runs out; the installation's error when it fails. On an error nothing
// stays allocated or installed.
EFI_STATUS EFIAPI HotPlugPaddingEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Brings the module state back to its load-time values, as a freshly loaded
// image has it (the simulated loader calls it before every entry).
void ResetModuleState();

}  // namespace hotplug
