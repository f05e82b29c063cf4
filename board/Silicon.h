// Silicon identification: the facts that steer the board hooks, read straight
// from the PCI configuration window and CPUID.
#pragma once

#include "hub/ControllerHub.h"
#include "uefi/Base.h"

namespace board {

// A register of bus 0 in the configuration window.
constexpr UINT64 Bus0ConfigAddress(UINTN Device, UINTN Function, UINTN Offset) {
  return hub::PciConfigAddress(0, 0, Device, Function, Offset);
}

inline constexpr UINT64 kHubDeviceIdRegister = Bus0ConfigAddress(31, 0, 2);
inline constexpr UINT64 kHubRevisionRegister = Bus0ConfigAddress(31, 0, 8);
inline constexpr UINT64 kHostBridgeByteRegister = Bus0ConfigAddress(0, 0, 0xFC);
inline constexpr UINT64 kHostBridgeRegister = Bus0ConfigAddress(0, 0, 0xE4);
static_assert(kHubDeviceIdRegister == hub::kHubDeviceIdAddress && kHubRevisionRegister == 0xC00F8008ULL);
static_assert(kHostBridgeByteRegister == 0xC00000FCULL && kHostBridgeRegister == 0xC00000E4ULL);

inline constexpr UINT32 kHostBridgeBit = 1U << 23;
inline constexpr UINT16 kHubDeviceIdMask = 0xFFE0;
inline constexpr UINT32 kProcessorSignatureMask = 0x0FFF0FF0;
inline constexpr UINT16 kRootPortProbeRegister = 0x1A;
inline constexpr UINT16 kRootPortProbeBit = 0x40;

// Values the override rules and the board information compare with.
inline constexpr UINT32 kOverrideProcessorSignature = 0x000B06A0;  // family 6, model 0xA, extended model 0xB
inline constexpr UINT8 kOverrideHostBridgeByte = 4;
inline constexpr UINT16 kHubDeviceId7A00 = 0x7A00;

// The controller hub's revision id, read once it is known (a revision byte of
// 0xFF reads as unknown and is read again).
UINT8 ReadHubRevision();

// CPUID leaf 1 EAX without the stepping and reserved bits: family, model,
// extended model and extended family.
UINT32 ReadProcessorSignature();

// The host-bridge byte at offset 0xFC of device 0, read each time.
UINT8 ReadHostBridgeByte();

// Bit 23 of the host-bridge register at offset 0xE4 of device 0, read each time.
BOOLEAN ReadHostBridgeBit();

// The controller hub's device id masked with 0xFFE0, read each time.
UINT16 ReadHubDeviceId();

// TRUE when the hub's root port number Index (from 0) has a function whose
// register 0x1A has bit 6 set; FALSE when it has none, the bit is clear, or
// the port cannot be located (unrecognised hub, index beyond the hub).
BOOLEAN ProbeRootPort(UINT8 Index);

// The three silicon conditions of the override rules.
bool ProcessorSignatureMatches();
bool HostBridgeByteMatches();
bool HubRevisionAtLeast1();

}  // namespace board
