// Controller-hub series and the location of the hub's PCI Express root ports.
//
// Compiled into every driver that needs it; each driver image owns one
// HubSeriesCache, so each image recognises the hub on its own.
#pragma once

#include "uefi/Base.h"

namespace hub {

// Series codes GetHubSeries answers.
inline constexpr UINT8 kHubSeries28Port = 4;
inline constexpr UINT8 kHubSeries12Port = 5;
inline constexpr UINT8 kHubSeriesUnknown = 0xFF;

// The platform's memory-mapped PCI configuration window, shared by every
// driver that reads configuration space: root bridge R occupies 256 MiB from
// the base, R = 0 first.
inline constexpr UINT64 kPciConfigWindowBase = 0xC0000000ULL;

// Memory address of a configuration register of root bridge R (0 or 1).
constexpr UINT64 PciConfigAddress(UINTN R, UINTN Bus, UINTN Device, UINTN Function, UINTN Offset) {
  return kPciConfigWindowBase + R * 0x10000000ULL + Bus * 0x100000ULL + Device * 0x8000ULL + Function * 0x1000ULL +
         Offset;
}

// The hub's 16-bit device identifier: bus 0, device 31, function 0, register 2.
inline constexpr UINT64 kHubDeviceIdAddress = PciConfigAddress(0, 0, 31, 0, 2);
static_assert(kHubDeviceIdAddress == 0xC00F8002ULL);

// The private register page of a root-port group: offset 0 of the page at
// 0xFD000000 + PortId * 0x10000 holds one 4-bit field per port of the group.
inline constexpr UINT64 kHubPrivatePageBase = 0xFD000000ULL;
constexpr UINT64 HubPrivateRegisterAddress(UINT8 PortId) { return kHubPrivatePageBase + PortId * 0x10000ULL; }

// One group of four controller-hub root ports.
struct HubPortGroup {
  UINT8 Device;
  UINT8 PortId;
  UINT8 FirstIndex;
};
static_assert(sizeof(HubPortGroup) == 3);

inline constexpr UINTN kHubPortsPerGroup = 4;
inline constexpr HubPortGroup HubPortGroupTable[] = {
    {28, 0x80, 0}, {28, 0x81, 4}, {29, 0x82, 8}, {29, 0x83, 12}, {27, 0x84, 16}, {27, 0x85, 20},
};
inline constexpr UINTN kHubPortGroupCount = sizeof(HubPortGroupTable) / sizeof(HubPortGroupTable[0]);

// Root ports of a hub of the given series; 0 for an unrecognised series.
constexpr UINTN HubPortCount(UINT8 Series) {
  return Series == kHubSeries28Port ? 28 : Series == kHubSeries12Port ? 12 : 0;
}

// The series cache a driver image owns: 0xFF until the hub is recognised.
struct HubSeriesCache {
  UINT8 HubSeries = kHubSeriesUnknown;
};

// Recognises the controller-hub series from its device identifier (read once a
// series is recognised; an unrecognised identifier is read again next time).
// Returns kHubSeries28Port, kHubSeries12Port or kHubSeriesUnknown.
UINT8 GetHubSeries(HubSeriesCache &Cache);

// Gives the PCI device and function the hub assigned to root port Index
// (counted from 0). EFI_SUCCESS with both outputs set; EFI_INVALID_PARAMETER,
// outputs untouched, for an unrecognised hub, an index at or above the
// series' port count, an index without a port group (24 to 27 of a 28-port
// hub) or a NULL output.
EFI_STATUS GetHubPortDevFn(HubSeriesCache &Cache, UINTN Index, UINTN *Device, UINTN *Function);

}  // namespace hub
