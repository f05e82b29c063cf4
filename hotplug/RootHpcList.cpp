/*
 * Collects the root ports that can take hot-plug into one array in gModule and serves that array
 * through two protocol functions. Hub, processor and integrated ports are gathered in turn from a
 * setup variable, a policy block and HOBs, and each port found becomes a pool-allocated device
 * path. LoadIntegratedPortTable has to run before BuildRootHpcList for the table to decide the
 * integrated ports; otherwise the map HOB is consulted directly. RootHpcCount bounds what is
 * handed out and what is freed.
 */
#include "hotplug/RootHpcList.h"

#include "fwlib/BaseMemory.h"
#include "fwlib/Globals.h"
#include "fwlib/MemoryAllocation.h"
#include "hotplug/Bytes.h"
#include "hotplug/ModuleState.h"
#include "hotplug/PlatformAccess.h"

namespace hotplug {
namespace {

// The count rises only after the entry is filled, so a failure here leaves the earlier entries
// intact and FreeRootHpcList never meets a half-built one.
EFI_STATUS AppendRootHpc(UINTN Device, UINTN Function) {
  if (gModule.RootHpcCount >= kRootHpcListCapacity) return EFI_OUT_OF_RESOURCES;
  auto *Path = static_cast<HpcDevicePath *>(AllocatePool(sizeof(HpcDevicePath)));
  if (Path == nullptr) return EFI_OUT_OF_RESOURCES;
  CopyMem(Path, &HpcPathTemplate, sizeof(HpcDevicePath));
  Path->Pci.Function = static_cast<UINT8>(Function);
  Path->Pci.Device = static_cast<UINT8>(Device);
  EFI_HPC_LOCATION &Entry = gModule.RootHpcList[gModule.RootHpcCount];
  // Both pointers share one allocation, which is why FreeRootHpcList frees only HpcDevicePath;
  // freeing the other as well would be a double free.
  Entry.HpcDevicePath = &Path->PciRoot.Header;
  Entry.HpbDevicePath = &Path->PciRoot.Header;
  ++gModule.RootHpcCount;
  return EFI_SUCCESS;
}

EFI_STATUS AppendHubPorts() {
  UINT8 *Sovel = SetupScratch().SovelSetup;
  if (!ReadSetupVariable(kSovelSetupVariableName, gSovelSetupVariableGuid, Sovel, kSovelSetupSize)) return EFI_SUCCESS;
  for (UINTN Port = 0; Port < kHubHotPlugPortCount; ++Port) {
    if (Sovel[sovelsetup::HubHotPlugPort + Port] == 0) continue;
    UINTN Device = 0;
    UINTN Function = 0;
    // A port switched on in setup but absent from this hub is skipped, not treated as an error: on
    // a 12-port hub, indexes 12 to 23 are refused here.
    if (EFI_ERROR(hub::GetHubPortDevFn(gModulePreset.Hub, Port, &Device, &Function))) continue;
    const EFI_STATUS Status = AppendRootHpc(Device, Function);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS AppendProcessorPorts() {
  const UINT8 *Config = FindPolicyConfigBlock(gProcessorPortPolicyGuid, gProcessorPortConfigGuid, kProcessorPortConfigBytesRead);
  if (Config == nullptr) return EFI_SUCCESS;
  for (UINTN Port = 0; Port < kProcessorPortCount; ++Port) {
    if (Config[kProcessorPortHotPlug + Port] == 0) continue;
    const EFI_STATUS Status = AppendRootHpc(kProcessorPortDevFn[Port].Device, kProcessorPortDevFn[Port].Function);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS AppendIntegratedPorts() {
  const UINT8 *Presence = FindGuidHobData(gIntegratedPortPresenceHobGuid, presencehob::BytesRead);
  if (Presence == nullptr) return EFI_SUCCESS;
  const UINT8 *Map = FindGuidHobData(gIntegratedPortMapHobGuid, portmaphob::BytesRead);
  for (UINTN Port = 0; Port < kIntegratedPortCount; ++Port) {
    if (Presence[presencehob::RecordSize * Port] == 0) continue;
    // A present port that nothing enables is still listed, as Pci(0x0,0x0).
    UINTN Device = 0;
    UINTN Function = 0;
    const IntegratedPortRow &Row = gModulePreset.IntegratedPortTable[Port];
    // A loaded table decides alone. Without it, the enable byte and function come from the map
    // HOB, and the row supplies just the device number.
    if (gModulePreset.IntegratedPortTableLoaded == 1) {
      if (Row.Enabled == 1) {
        Device = Row.Device;
        Function = Row.Function;
      }
    } else if (Map != nullptr && Map[portmaphob::Enabled + Port] != 0) {
      Device = Row.Device;
      Function = portmaphob::FunctionOf(ReadU32(Map + portmaphob::FunctionMap), Port);
    }
    const EFI_STATUS Status = AppendRootHpc(Device, Function);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

}  // namespace

// Bus and Device are not written, so each row keeps the values it already holds. The loaded mark
// is set last, once all rows are filled.
void LoadIntegratedPortTable() {
  const UINT8 *Map = FindGuidHobData(gIntegratedPortMapHobGuid, portmaphob::BytesRead);
  if (Map == nullptr || (Map[portmaphob::Flags] & portmaphob::MapValid) == 0) return;
  const UINT32 FunctionMap = ReadU32(Map + portmaphob::FunctionMap);
  for (UINTN Port = 0; Port < kIntegratedPortCount; ++Port) {
    IntegratedPortRow &Row = gModulePreset.IntegratedPortTable[Port];
    Row.Segment = 0;
    Row.Function = portmaphob::FunctionOf(FunctionMap, Port);
    Row.Enabled = Map[portmaphob::Enabled + Port] != 0 ? 1 : 0;
  }
  gModulePreset.IntegratedPortTableLoaded = 1;
}

// Appends to whatever the list holds, so a second call without FreeRootHpcList in between would
// list ports twice. From empty, the capacity suffices: 24 + 4 + 4 = 32 entries, at most one per
// port.
EFI_STATUS BuildRootHpcList() {
  EFI_STATUS Status = AppendHubPorts();
  if (!EFI_ERROR(Status)) Status = AppendProcessorPorts();
  if (!EFI_ERROR(Status)) Status = AppendIntegratedPorts();
  if (EFI_ERROR(Status)) FreeRootHpcList();
  return Status;
}

void FreeRootHpcList() {
  for (UINTN I = 0; I < gModule.RootHpcCount; ++I) {
    FreePool(gModule.RootHpcList[I].HpcDevicePath);
    gModule.RootHpcList[I] = EFI_HPC_LOCATION{};
  }
  gModule.RootHpcCount = 0;
}

EFI_STATUS EFIAPI GetRootHpcList(EFI_PCI_HOT_PLUG_INIT_PROTOCOL *This, UINTN *HpcCount, EFI_HPC_LOCATION **HpcList) {
  (void)This;
  if (HpcCount == nullptr || HpcList == nullptr) return EFI_INVALID_PARAMETER;
  *HpcCount = gModule.RootHpcCount;
  *HpcList = gModule.RootHpcList;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InitializeRootHpc(EFI_PCI_HOT_PLUG_INIT_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *HpcDevicePath,
                                    UINT64 HpcPciAddress, EFI_EVENT Event, EFI_HPC_STATE *HpcState) {
  (void)This;
  (void)HpcDevicePath;
  (void)HpcPciAddress;
  // Checked before the signal, so a rejected call leaves Event unsignalled.
  if (HpcState == nullptr) return EFI_INVALID_PARAMETER;
  // The ports need no preparation; the bus driver waits for this signal before
  // its second bus scan.
  if (Event != nullptr) gBS->SignalEvent(Event);
  *HpcState = EFI_HPC_STATE_INITIALIZED;
  return EFI_SUCCESS;
}

}  // namespace hotplug
