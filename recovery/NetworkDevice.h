// The network interface an HTTPS recovery boot goes through: the first wired
// load-file device whose path carries an IPv4 node, or, when the platform
// allows wireless recovery, a wireless interface after its controllers have
// been started and the Wi-Fi profile sync protocol reports the connection up.
#pragma once

#include "fwlib/PcdLib.h"
#include "uefi/Uefi.h"

namespace recovery {

// TRUE: the platform allows a recovery boot over a wireless interface.
inline constexpr fwlib::PcdTokenBool kPcdWirelessRecoveryAllowed{389};

// A wireless controller: PCI class 0x02 (network), sub-class 0x80 (other).
inline constexpr UINT8 kWirelessClassCode = 0x02;
inline constexpr UINT8 kWirelessSubClassCode = 0x80;

// *DevicePath comes in NULL and receives the chosen handle's own path (owned
// by the firmware, never freed by the caller).
// @retval EFI_SUCCESS      *DevicePath carries an IPv4 node.
// @retval EFI_UNSUPPORTED  the interface found carries IPv6 (*DevicePath set to it).
// @retval EFI_NOT_FOUND    no interface qualifies, or its path is malformed.
// @retval other            the load-file handle search failed (PCD 389 FALSE);
//                          with PCD 389 TRUE a failed wired search gives the
//                          wireless search's result.
EFI_STATUS SelectNetworkDevicePath(EFI_DEVICE_PATH_PROTOCOL **DevicePath);

// Starts every wireless controller, and with the connection up takes the path
// of the first wireless MAC connection II handle that has one. That handle is
// the NIC itself (its path ends in the MAC node), so when its path has no IP
// node the interface's HTTP boot child is taken instead: the first load-file
// handle whose path begins with the NIC's path and carries an IP node.
// @retval EFI_SUCCESS, EFI_UNSUPPORTED, EFI_NOT_FOUND by the path *DevicePath
//         holds at the end (what SelectNetworkDevicePath left when nothing
//         wireless was chosen).
EFI_STATUS SelectWirelessDevicePath(EFI_DEVICE_PATH_PROTOCOL **DevicePath);

}  // namespace recovery
