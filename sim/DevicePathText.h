// Device-path text conversion in the EDK II text forms, behind
// EFI_DEVICE_PATH_TO_TEXT_PROTOCOL and EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL,
// driven by one table of node kinds. The protocol functions return pool
// allocations of the active platform (the caller frees them) and NULL on
// malformed input or a failed allocation. Where EDK II would guess at text it
// cannot read (a short MAC, an unbalanced parenthesis), these refuse it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/Uefi.h"

namespace sim {

// The protocol instances the platform installs.
EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *DevicePathToTextProtocol();
EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *DevicePathFromTextProtocol();

// The conversions without the pool, for tests and tools. A path is walked at
// most MaximumBytes far; a node shorter than its header or than its kind's
// layout, one running past the limit, or a missing end node gives std::nullopt.
std::optional<std::u16string> DevicePathToText(const void *Path, std::size_t MaximumBytes, bool DisplayOnly);
std::optional<std::u16string> DeviceNodeToText(const void *Node, std::size_t MaximumBytes, bool DisplayOnly);
// Text to binary: the whole path with its end node, or std::nullopt when a
// node's text is not understood.
std::optional<std::vector<UINT8>> TextToDevicePath(std::u16string_view Text);
std::optional<std::vector<UINT8>> TextToDeviceNode(std::u16string_view Text);

// The node names the text conversions know ("Pci", "PciRoot", "HD", ...), in
// table order; a file path and an end-of-instance node have none.
std::vector<std::u16string> DevicePathNodeNames();

// Size of a well-formed path including its end node, or 0 when it is
// malformed within MaximumBytes.
std::size_t DevicePathSize(const void *Path, std::size_t MaximumBytes);

}  // namespace sim
