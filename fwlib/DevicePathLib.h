// Device-path walks, building and text conversion (EDK II UefiDevicePathLib).
//
// Node accessors read the packed header at any alignment. Walks over a path
// of unknown size (GetDevicePathSize, Duplicate, Append) stop after
// kMaxDevicePathNodeCount nodes or kMaxDevicePathSize bytes and treat a node
// shorter than 4 bytes as the end of a broken path: such a path has size 0
// and is not copied. IsDevicePathValid checks a path against a buffer size.
//
// Text conversion goes through the platform's EFI_DEVICE_PATH_TO_TEXT_PROTOCOL
// and EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, located on first use and kept until
// the next image entry (LibInitialize); without them the conversions give NULL.
#pragma once

#include "uefi/Base.h"
#include "uefi/DevicePath.h"

namespace fwlib {
inline constexpr UINTN kMaxDevicePathNodeCount = 4096;
inline constexpr UINTN kMaxDevicePathSize = 0x10000;
}  // namespace fwlib

inline constexpr UINTN END_DEVICE_PATH_LENGTH = sizeof(EFI_DEVICE_PATH_PROTOCOL);

UINT8 DevicePathType(const VOID *Node);
UINT8 DevicePathSubType(const VOID *Node);
// The node's Length field (little-endian), whatever its value.
UINTN DevicePathNodeLength(const VOID *Node);
// Node + its length: only meaningful for a node already known to be sound.
EFI_DEVICE_PATH_PROTOCOL *NextDevicePathNode(const VOID *Node);
BOOLEAN IsDevicePathEndType(const VOID *Node);
// TRUE for the end-entire node (type 0x7F, subtype 0xFF).
BOOLEAN IsDevicePathEnd(const VOID *Node);
// TRUE for the end-instance node (type 0x7F, subtype 0x01).
BOOLEAN IsDevicePathEndInstance(const VOID *Node);
// Writes Length into the node's header; returns it (0 and nothing written when
// it is below 4 or above 0xFFFF).
UINT16 SetDevicePathNodeLength(VOID *Node, UINTN Length);
// Writes an end-entire node (4 bytes) at Node.
VOID SetDevicePathEndNode(VOID *Node);

// TRUE when the path's nodes all have Length >= 4, lie inside MaxSize bytes
// from DevicePath and the path ends with an end-entire node inside them;
// every file-path node must end in a NUL CHAR16.
// MaxSize 0 means no buffer size is known: the walk is then bounded by
// kMaxDevicePathNodeCount and kMaxDevicePathSize. NULL is not valid.
BOOLEAN IsDevicePathValid(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize);

// Bytes of the path including its end node; 0 for NULL or a broken path.
UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);

// A pool copy of the path; NULL for NULL, a broken path, or no memory.
EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);

// A new path: FirstDevicePath's nodes then SecondDevicePath's. A NULL argument
// counts as an empty path (both NULL: a lone end node). NULL for a broken
// path or no memory.
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *FirstDevicePath,
                                           const EFI_DEVICE_PATH_PROTOCOL *SecondDevicePath);

// A new path: DevicePath (NULL: empty) followed by the single node
// DevicePathNode; a NULL node gives a copy of DevicePath. NULL for a node
// shorter than 4 bytes, a broken path or no memory.
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                               const EFI_DEVICE_PATH_PROTOCOL *DevicePathNode);

// TRUE when both paths are sound and have the same size and the same bytes.
BOOLEAN CompareDevicePaths(const EFI_DEVICE_PATH_PROTOCOL *First, const EFI_DEVICE_PATH_PROTOCOL *Second);

// The device path installed on Handle, or NULL.
EFI_DEVICE_PATH_PROTOCOL *DevicePathFromHandle(EFI_HANDLE Handle);

// Text of a whole path / one node, as pool memory the caller frees; NULL for
// NULL input, no conversion protocol, or the protocol's failure.
CHAR16 *ConvertDevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
CHAR16 *ConvertDeviceNodeToText(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);

// A binary path / node from its text, as pool memory the caller frees; NULL
// for NULL input, no conversion protocol, or text that does not convert.
EFI_DEVICE_PATH_PROTOCOL *ConvertTextToDevicePath(const CHAR16 *TextDevicePath);
EFI_DEVICE_PATH_PROTOCOL *ConvertTextToDeviceNode(const CHAR16 *TextDeviceNode);
