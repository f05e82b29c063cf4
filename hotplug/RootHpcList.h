// The integrated hot-plug port table, the root hot-plug controller list and
// the two protocol functions that hand them out.
#pragma once

#include "hotplug/PlatformInputs.h"
#include "uefi/DevicePath.h"
#include "uefi/Protocol/PciHotPlugInit.h"

namespace hotplug {

// One integrated hot-plug root port; meaningful once the table is loaded.
struct IntegratedPortRow {
  UINT8 Segment;
  UINT8 Bus;
  UINT8 Device;
  UINT8 Function;
  UINT8 Enabled;
};
static_assert(sizeof(IntegratedPortRow) == 5);

// PciRoot(0x0)/Pci(Device,Function): the device path of every list entry.
#pragma pack(push, 1)
struct HpcDevicePath {
  ACPI_HID_DEVICE_PATH PciRoot;
  PCI_DEVICE_PATH Pci;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(HpcDevicePath) == 22 && __builtin_offsetof(HpcDevicePath, Pci) == 12);

inline constexpr HpcDevicePath HpcPathTemplate = {
    {{ACPI_DEVICE_PATH, ACPI_DP, {sizeof(ACPI_HID_DEVICE_PATH), 0}}, kPciRootHid, 0},
    {{HARDWARE_DEVICE_PATH, HW_PCI_DP, {sizeof(PCI_DEVICE_PATH), 0}}, 0xFF, 0xFF},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

// 24 controller-hub ports, 4 processor ports, 4 integrated ports.
inline constexpr UINTN kHubHotPlugPortCount = 24;
inline constexpr UINTN kRootHpcListCapacity = kHubHotPlugPortCount + kProcessorPortCount + kIntegratedPortCount;

// Loads IntegratedPortTable from a valid IntegratedPortMapHob; without one (or
// one too short for its map) the table stays unloaded.
void LoadIntegratedPortTable();

// Builds the root hot-plug controller list from "SovelSetup" (hub ports), the
// processor-port policy and the integrated-port HOBs, in that order. Missing
// inputs list nothing. EFI_SUCCESS; EFI_OUT_OF_RESOURCES when an entry's path
// cannot be allocated (the list is then left empty, nothing allocated).
EFI_STATUS BuildRootHpcList();

// Frees the list's paths and empties it.
void FreeRootHpcList();

// Hands out the driver's own list (the caller keeps neither array nor paths).
// EFI_SUCCESS; EFI_INVALID_PARAMETER for a NULL output.
EFI_STATUS EFIAPI GetRootHpcList(EFI_PCI_HOT_PLUG_INIT_PROTOCOL *This, UINTN *HpcCount, EFI_HPC_LOCATION **HpcList);

// Reports a listed controller initialised at once, signalling Event when
// given; the controller is not touched. EFI_SUCCESS; EFI_INVALID_PARAMETER
// for a NULL HpcState.
EFI_STATUS EFIAPI InitializeRootHpc(EFI_PCI_HOT_PLUG_INIT_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *HpcDevicePath,
                                    UINT64 HpcPciAddress, EFI_EVENT Event, EFI_HPC_STATE *HpcState);

}  // namespace hotplug
