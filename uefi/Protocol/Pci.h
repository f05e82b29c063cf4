// PCI configuration-space registers and capabilities the drivers read, and the
// EFI_PCI_ADDRESS encoding of bus, device, function and register.
#pragma once

#include "uefi/Base.h"

// Type 0 and type 1 common header.
inline constexpr UINT8 PCI_VENDOR_ID_OFFSET = 0x00;
inline constexpr UINT8 PCI_DEVICE_ID_OFFSET = 0x02;
inline constexpr UINT8 PCI_COMMAND_OFFSET = 0x04;
inline constexpr UINT8 PCI_PRIMARY_STATUS_OFFSET = 0x06;
inline constexpr UINT8 PCI_REVISION_ID_OFFSET = 0x08;
inline constexpr UINT8 PCI_CLASSCODE_OFFSET = 0x09;  // programming interface, then sub class, then base class
inline constexpr UINT8 PCI_SUBCLASSCODE_OFFSET = 0x0A;
inline constexpr UINT8 PCI_BASECLASSCODE_OFFSET = 0x0B;
inline constexpr UINT8 PCI_HEADER_TYPE_OFFSET = 0x0E;
inline constexpr UINT8 PCI_CAPBILITY_POINTER_OFFSET = 0x34;  // spelt as EDK II spells it

// Bridge (type 1) bus numbers.
inline constexpr UINT8 PCI_BRIDGE_PRIMARY_BUS_REGISTER_OFFSET = 0x18;
inline constexpr UINT8 PCI_BRIDGE_SECONDARY_BUS_REGISTER_OFFSET = 0x19;
inline constexpr UINT8 PCI_BRIDGE_SUBORDINATE_BUS_REGISTER_OFFSET = 0x1A;

// A CardBus bridge (type 2) keeps its capability pointer here instead.
inline constexpr UINT8 EFI_PCI_CARDBUS_BRIDGE_CAPABILITY_PTR = 0x14;

inline constexpr UINT16 PCI_INVALID_VENDOR_ID = 0xFFFF;  // no function at that address
inline constexpr UINT16 EFI_PCI_STATUS_CAPABILITY = 0x0010;  // Status: capability list present

// Command register bits.
inline constexpr UINT16 EFI_PCI_COMMAND_IO_SPACE = 0x0001;
inline constexpr UINT16 EFI_PCI_COMMAND_MEMORY_SPACE = 0x0002;
inline constexpr UINT16 EFI_PCI_COMMAND_BUS_MASTER = 0x0004;

// Header type: the low seven bits give the layout.
inline constexpr UINT8 HEADER_LAYOUT_CODE = 0x7F;
inline constexpr UINT8 HEADER_TYPE_DEVICE = 0x00;
inline constexpr UINT8 HEADER_TYPE_PCI_TO_PCI_BRIDGE = 0x01;
inline constexpr UINT8 HEADER_TYPE_CARDBUS_BRIDGE = 0x02;
inline constexpr UINT8 HEADER_TYPE_MULTI_FUNCTION = 0x80;

// Class codes the drivers recognise.
inline constexpr UINT8 PCI_CLASS_NETWORK = 0x02;
inline constexpr UINT8 PCI_CLASS_NETWORK_OTHER = 0x80;
inline constexpr UINT8 PCI_CLASS_BRIDGE = 0x06;
inline constexpr UINT8 PCI_CLASS_BRIDGE_P2P = 0x04;

// Capability list: each entry starts with its id byte and the next pointer.
inline constexpr UINT8 EFI_PCI_CAPABILITY_ID_HOTPLUG = 0x0C;  // standard hot-plug controller (SHPC)
inline constexpr UINT8 EFI_PCI_CAPABILITY_ID_PCIEXP = 0x10;

// Registers of the PCI Express capability, relative to its offset.
inline constexpr UINT8 PCI_EXP_CAPABILITY_OFFSET = 0x02;  // PCI Express Capabilities (16 bits)
inline constexpr UINT8 PCI_EXP_DEVICE_CAPABILITY_OFFSET = 0x04;
inline constexpr UINT8 PCI_EXP_LINK_CAPABILITY_OFFSET = 0x0C;  // Link Capabilities (32 bits)
inline constexpr UINT8 PCI_EXP_SLOT_CAPABILITY_OFFSET = 0x14;  // Slot Capabilities (32 bits)

// PCI Express Capabilities register.
inline constexpr UINT16 PCI_EXP_CAPABILITY_DEVICE_PORT_TYPE_MASK = 0x00F0;
inline constexpr UINT8 PCI_EXP_CAPABILITY_DEVICE_PORT_TYPE_SHIFT = 4;
inline constexpr UINT16 PCI_EXP_CAPABILITY_SLOT_IMPLEMENTED = 0x0100;

// Device/port types (bits 7-4 of the PCI Express Capabilities register).
inline constexpr UINT8 PCIE_DEVICE_PORT_TYPE_PCIE_ENDPOINT = 0x0;
inline constexpr UINT8 PCIE_DEVICE_PORT_TYPE_LEGACY_PCIE_ENDPOINT = 0x1;
inline constexpr UINT8 PCIE_DEVICE_PORT_TYPE_ROOT_PORT = 0x4;
inline constexpr UINT8 PCIE_DEVICE_PORT_TYPE_UPSTREAM_PORT = 0x5;
inline constexpr UINT8 PCIE_DEVICE_PORT_TYPE_DOWNSTREAM_PORT = 0x6;
inline constexpr UINT8 PCIE_DEVICE_PORT_TYPE_PCIE_TO_PCI_BRIDGE = 0x7;

// Link Capabilities: the port number is in bits 31-24.
inline constexpr UINT32 PCI_EXP_LINK_CAPABILITY_PORT_NUMBER_MASK = 0xFF000000;
inline constexpr UINT8 PCI_EXP_LINK_CAPABILITY_PORT_NUMBER_SHIFT = 24;

// Slot Capabilities.
inline constexpr UINT32 PCI_EXP_SLOT_CAPABILITY_HOT_PLUG_SURPRISE = 0x00000020;
inline constexpr UINT32 PCI_EXP_SLOT_CAPABILITY_HOT_PLUG_CAPABLE = 0x00000040;

// Standard configuration space is 256 bytes, PCI Express extended space 4 KiB.
inline constexpr UINT32 PCI_MAX_CONFIG_OFFSET = 0x100;
inline constexpr UINT32 PCI_EXP_MAX_CONFIG_OFFSET = 0x1000;
inline constexpr UINT8 PCI_MAX_DEVICE = 31;
inline constexpr UINT8 PCI_MAX_FUNC = 7;

// The EFI_PCI_ADDRESS of a configuration register, as the root-bridge I/O
// protocol and the hot-plug initialisation protocol take it: bus in bits
// 31-24, device 23-16, function 15-8, a register below 256 in bits 7-0 and an
// extended register in bits 63-32 (register byte 0).
constexpr UINT64 EFI_PCI_ADDRESS(UINT8 Bus, UINT8 Device, UINT8 Function, UINT32 Register = 0) {
  UINT64 Address = (static_cast<UINT64>(Bus) << 24) | (static_cast<UINT64>(Device) << 16) |
                   (static_cast<UINT64>(Function) << 8);
  return Register < PCI_MAX_CONFIG_OFFSET ? Address | Register : Address | (static_cast<UINT64>(Register) << 32);
}
static_assert(EFI_PCI_ADDRESS(0x12, 0x1C, 3) == 0x121C0300ULL);
static_assert(EFI_PCI_ADDRESS(1, 2, 3, 0x34) == 0x01020334ULL);
static_assert(EFI_PCI_ADDRESS(1, 2, 3, 0x100) == 0x0000010001020300ULL);
