// PCI configuration access through the memory-mapped window and the bus
// topology queries of the padding: the bridge above a bus and the census of
// the bridges on a bus. Only reads; never writes a configuration register.
#pragma once

#include "hub/ControllerHub.h"
#include "uefi/Base.h"

namespace hotplug {

inline constexpr UINTN kPciMaxBus = 255;

// Bit 32 of an adjusted HPC PCI address: the root bridge shown as PciRoot(0x1).
inline constexpr UINT64 kRootBridgeFlag = 1ULL << 32;

// Memory address of a configuration register of root bridge R (0 or 1).
using hub::PciConfigAddress;

// A bridge address in the layout of the adjusted HPC PCI address: function in
// bits 8-15, device 16-23, bus 24-31, root-bridge flag in bit 32.
constexpr UINT64 PciBridgeAddress(UINTN R, UINTN Bus, UINTN Device, UINTN Function) {
  return (static_cast<UINT64>(R & 1) << 32) | (static_cast<UINT64>(Bus & 0xFF) << 24) |
         (static_cast<UINT64>(Device & 0xFF) << 16) | (static_cast<UINT64>(Function & 0xFF) << 8);
}
constexpr UINT8 AddressBus(UINT64 Address) { return static_cast<UINT8>(Address >> 24); }
constexpr UINT8 AddressDevice(UINT64 Address) { return static_cast<UINT8>(Address >> 16); }
constexpr UINT8 AddressFunction(UINT64 Address) { return static_cast<UINT8>(Address >> 8); }
constexpr UINTN AddressRootBridge(UINT64 Address) { return (Address & kRootBridgeFlag) ? 1 : 0; }

// What FindUpstreamRootPort answers when no bridge leads to the bus; it lies
// outside the address layout, so no padding cache slot ever holds it.
inline constexpr UINT64 kNoUpstreamPort = ~0ULL;

// Capabilities walked before a list is taken for a loop.
inline constexpr UINTN kMaxCapabilities = 48;

// One counted bus: its bridges split into hot-plug-capable slots and others.
struct BusCensusEntry {
  UINT8 RootBridge;
  UINT8 Bus;  // 0 marks a free row; bus 0 is never counted
  UINT8 LastHotPlugDevice;
  // Wider than a byte: a bus can carry 256 bridge functions.
  UINT16 HotPlugCount;
  UINT16 OtherCount;
};
inline constexpr UINTN kBusCensusRows = 384;

// Reads Count bytes from a configuration address with naturally aligned loads.
// Returns Count, or 0 when Buffer is NULL.
UINTN ReadConfigBuffer(UINT64 ConfigAddress, UINTN Count, VOID *Buffer);

// Offset of the PCI Express capability of a function, or 0 when it has none
// (no list, a list that ends or loops first, or one found at 0x3F or below).
UINT8 FindPcieCapability(UINTN R, UINTN Bus, UINTN Device, UINTN Function);

// The bridge above bus T of root bridge R, climbing through switch upstream
// ports: a root port, or the downstream port of an upper switch; in the
// address layout above. kNoUpstreamPort when no bridge leads to T.
UINT64 FindUpstreamRootPort(UINTN R, UINTN T);

// The census of bus B of root bridge R, counted at the first request and kept
// in BusCensusTable; a bus without bridges, or one met when the table is full,
// is counted afresh and not kept.
BusCensusEntry CountBusBridges(UINTN R, UINTN B);

}  // namespace hotplug
