/*
 * Prepares the module state and then publishes the hot-plug initialisation protocol, whose members
 * point at functions of the other modules. The padding cache, the bus census and the root
 * controller list have to be ready before the installation, because a caller may use the protocol
 * as soon as it is installed.
 */
#include "hotplug/HotPlugPaddingDxe.h"

#include "fwlib/BaseMemory.h"
#include "fwlib/Globals.h"
#include "fwlib/MemoryAllocation.h"
#include "hotplug/ModuleState.h"
#include "hotplug/ResourcePadding.h"
#include "hotplug/RootHpcList.h"

namespace hotplug {

EFI_STATUS EFIAPI HotPlugPaddingEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  LoadIntegratedPortTable();
  ZeroMem(gModule.PaddingCache, sizeof(gModule.PaddingCache));
  gModule.PaddingCacheCount = 0;
  ZeroMem(gModule.BusCensusTable, sizeof(gModule.BusCensusTable));

  EFI_STATUS Status = BuildRootHpcList();
  if (EFI_ERROR(Status)) return Status;

  auto *Instance = static_cast<HotPlugInitInstance *>(AllocateZeroPool(sizeof(HotPlugInitInstance)));
  if (Instance == nullptr) {
    FreeRootHpcList();
    return EFI_OUT_OF_RESOURCES;
  }
  Instance->Signature = kHotPlugInitSignature;
  Instance->HotPlugInit.GetRootHpcList = GetRootHpcList;
  Instance->HotPlugInit.InitializeRootHpc = InitializeRootHpc;
  Instance->HotPlugInit.GetResourcePadding = GetResourcePadding;
  // Handle is still NULL from the zeroed pool, which makes the boot service create a new handle
  // for the protocol.
  Status = gBS->InstallProtocolInterface(&Instance->Handle, &gEfiPciHotPlugInitProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &Instance->HotPlugInit);
  if (EFI_ERROR(Status)) {
    // Nothing refers to the instance or the list once the installation failed,
    // and the image is unloaded with its error.
    FreePool(Instance);
    FreeRootHpcList();
    return Status;
  }
  return EFI_SUCCESS;
}

}  // namespace hotplug
