// The PI hot-plug initialisation protocol the PCI bus driver calls to learn the
// root hot-plug controllers, initialise them and get the resources to reserve
// behind each hot-plug bridge.
#pragma once

#include "uefi/Base.h"
#include "uefi/DevicePath.h"
#include "uefi/Protocol/Acpi.h"
#include "uefi/Protocol/Pci.h"

inline constexpr EFI_GUID gEfiPciHotPlugInitProtocolGuid = EfiGuid("AA0E8BC1-DABC-46B0-A844-37B8169B2BEA");

// A root hot-plug controller and the bus it controls (for PCI Express and
// SHPC both paths are the controller's).
struct EFI_HPC_LOCATION {
  EFI_DEVICE_PATH_PROTOCOL *HpcDevicePath;
  EFI_DEVICE_PATH_PROTOCOL *HpbDevicePath;
};
static_assert(sizeof(EFI_HPC_LOCATION) == 16 && __builtin_offsetof(EFI_HPC_LOCATION, HpbDevicePath) == 8);

typedef UINT16 EFI_HPC_STATE;
inline constexpr EFI_HPC_STATE EFI_HPC_STATE_INITIALIZED = 0x01;
inline constexpr EFI_HPC_STATE EFI_HPC_STATE_ENABLED = 0x02;

enum EFI_HPC_PADDING_ATTRIBUTES : UINT32 {
  EfiPaddingPciBus,         // pad this bridge's own windows
  EfiPaddingPciRootBridge   // add to the root bridge's total
};
static_assert(sizeof(EFI_HPC_PADDING_ATTRIBUTES) == 4);

// GetResourcePadding hands back ACPI address-space descriptors ended by an end
// tag, in a fresh boot-services pool buffer that the caller frees.
struct EFI_PCI_HOT_PLUG_INIT_PROTOCOL {
  EFI_STATUS(EFIAPI *GetRootHpcList)(EFI_PCI_HOT_PLUG_INIT_PROTOCOL *This, UINTN *HpcCount, EFI_HPC_LOCATION **HpcList);
  EFI_STATUS(EFIAPI *InitializeRootHpc)(EFI_PCI_HOT_PLUG_INIT_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *HpcDevicePath,
                                        UINT64 HpcPciAddress, EFI_EVENT Event, EFI_HPC_STATE *HpcState);
  EFI_STATUS(EFIAPI *GetResourcePadding)(EFI_PCI_HOT_PLUG_INIT_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *HpcDevicePath,
                                         UINT64 HpcPciAddress, EFI_HPC_STATE *HpcState, VOID **Padding,
                                         EFI_HPC_PADDING_ATTRIBUTES *Attributes);
};
static_assert(sizeof(EFI_PCI_HOT_PLUG_INIT_PROTOCOL) == 24);
static_assert(__builtin_offsetof(EFI_PCI_HOT_PLUG_INIT_PROTOCOL, InitializeRootHpc) == 8 &&
              __builtin_offsetof(EFI_PCI_HOT_PLUG_INIT_PROTOCOL, GetResourcePadding) == 16);
EFI_BIND_PROTOCOL_GUID(EFI_PCI_HOT_PLUG_INIT_PROTOCOL, gEfiPciHotPlugInitProtocolGuid);
