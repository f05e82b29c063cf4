/*
 * Measures, copies, joins and compares UEFI device paths, and converts them to and from text
 * through platform protocols. SoundPathSize is the one checked walk: validation uses it directly,
 * and copying, appending and comparing reach it through GetDevicePathSize, where a size of 0 means
 * the path must not be touched. The node accessors check nothing, so the walk tests a node's
 * length before stepping over it. Text conversion takes a separate route, through two protocol
 * pointers that are cached for the file and cleared by ResetDevicePathLibCache.
 */
#include "fwlib/DevicePathLib.h"

#include "fwlib/BaseMemory.h"
#include "fwlib/LibraryCaches.h"
#include "fwlib/MemoryAllocation.h"
#include "fwlib/UefiLib.h"

namespace {

constinit EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *mToText = nullptr;
constinit EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *mFromText = nullptr;

// Serves both as the empty path that replaces a NULL argument and as the bytes
// SetDevicePathEndNode writes. Its length is stored low byte first: 4, then 0.
constexpr EFI_DEVICE_PATH_PROTOCOL kEndNode = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE,
                                              {static_cast<UINT8>(END_DEVICE_PATH_LENGTH), 0}};

const UINT8 *Bytes(const VOID *Node) { return static_cast<const UINT8 *>(Node); }

// Bytes of the path with its end node when every node is sound and the end
// node lies within Limit bytes; 0 otherwise.
UINTN SoundPathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN Limit) {
  if (DevicePath == nullptr) return 0;
  UINTN Offset = 0;
  for (UINTN Count = 0; Count < fwlib::kMaxDevicePathNodeCount; ++Count) {
    // The subtraction cannot wrap, because Offset only grows by a Length already found to fit in
    // Limit - Offset. This check also ensures that the four header bytes lie inside the limit
    // before they are read.
    if (Limit - Offset < END_DEVICE_PATH_LENGTH) return 0;
    const UINT8 *Node = Bytes(DevicePath) + Offset;
    const UINTN Length = DevicePathNodeLength(Node);
    if (Length < END_DEVICE_PATH_LENGTH || Length > Limit - Offset) return 0;
    // End-instance nodes do not stop the walk, so a multi-instance path is measured through to its
    // final end node. A 6-byte node followed by the end node gives Offset 6 and a result of 10.
    if (IsDevicePathEnd(Node)) return Length == END_DEVICE_PATH_LENGTH ? Offset + Length : 0;
    // A file-path node is a string that readers take up to its NUL: one
    // without it (or too short to hold one CHAR16) breaks the path.
    if (DevicePathType(Node) == MEDIA_DEVICE_PATH && DevicePathSubType(Node) == MEDIA_FILEPATH_DP &&
        (Length < END_DEVICE_PATH_LENGTH + sizeof(CHAR16) || Node[Length - 2] != 0 || Node[Length - 1] != 0))
      return 0;
    Offset += Length;
  }
  // Reached when the node count runs out with no end node seen. With 4-byte nodes that happens
  // after 16384 bytes, well before the 0x10000-byte limit.
  return 0;
}

// Takes the cache by reference so that a successful lookup is stored in the caller's variable. A
// failed lookup stores nothing, so the next conversion tries again.
template <class P>
P *Located(P *&Cache) {
  if (Cache == nullptr && gBS != nullptr) {
    P *Found = nullptr;
    if (!EFI_ERROR(fwlib::LocateProtocol(&Found))) Cache = Found;
  }
  return Cache;
}

}  // namespace

namespace fwlib::detail {
void ResetDevicePathLibCache() {
  mToText = nullptr;
  mFromText = nullptr;
}
}  // namespace fwlib::detail

UINT8 DevicePathType(const VOID *Node) { return Bytes(Node)[0]; }
UINT8 DevicePathSubType(const VOID *Node) { return Bytes(Node)[1]; }
UINTN DevicePathNodeLength(const VOID *Node) {
  // Joins the bytes one at a time, so Node needs no alignment: 0x2C, 0x01 gives 0x2C | 0x100 =
  // 300.
  return static_cast<UINTN>(Bytes(Node)[2]) | (static_cast<UINTN>(Bytes(Node)[3]) << 8);
}
EFI_DEVICE_PATH_PROTOCOL *NextDevicePathNode(const VOID *Node) {
  // A length of 0 gives back Node itself, so a loop that steps without checking the length first
  // would never advance.
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(Bytes(Node) + DevicePathNodeLength(Node)));
}
BOOLEAN IsDevicePathEndType(const VOID *Node) { return DevicePathType(Node) == END_DEVICE_PATH_TYPE ? TRUE : FALSE; }
BOOLEAN IsDevicePathEnd(const VOID *Node) {
  return IsDevicePathEndType(Node) && DevicePathSubType(Node) == END_ENTIRE_DEVICE_PATH_SUBTYPE ? TRUE : FALSE;
}
BOOLEAN IsDevicePathEndInstance(const VOID *Node) {
  return IsDevicePathEndType(Node) && DevicePathSubType(Node) == END_INSTANCE_DEVICE_PATH_SUBTYPE ? TRUE : FALSE;
}

UINT16 SetDevicePathNodeLength(VOID *Node, UINTN Length) {
  if (Length < END_DEVICE_PATH_LENGTH || Length > 0xFFFF) return 0;
  UINT8 *Header = static_cast<UINT8 *>(Node);
  Header[2] = static_cast<UINT8>(Length);
  Header[3] = static_cast<UINT8>(Length >> 8);
  return static_cast<UINT16>(Length);
}

VOID SetDevicePathEndNode(VOID *Node) { CopyMem(Node, &kEndNode, sizeof(kEndNode)); }

BOOLEAN IsDevicePathValid(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize) {
  // A nonzero MaxSize replaces the default byte limit even when it is larger. A path longer than
  // 0x10000 bytes can therefore pass here and still have size 0 in GetDevicePathSize; the node
  // limit applies either way.
  return SoundPathSize(DevicePath, MaxSize != 0 ? MaxSize : fwlib::kMaxDevicePathSize) != 0 ? TRUE : FALSE;
}

UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  return SoundPathSize(DevicePath, fwlib::kMaxDevicePathSize);
}

EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  const UINTN Size = GetDevicePathSize(DevicePath);
  if (Size == 0) return nullptr;
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateCopyPool(Size, DevicePath));
}

EFI_DEVICE_PATH_PROTOCOL *AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *FirstDevicePath,
                                           const EFI_DEVICE_PATH_PROTOCOL *SecondDevicePath) {
  const EFI_DEVICE_PATH_PROTOCOL *First = FirstDevicePath != nullptr ? FirstDevicePath : &kEndNode;
  const EFI_DEVICE_PATH_PROTOCOL *Second = SecondDevicePath != nullptr ? SecondDevicePath : &kEndNode;
  const UINTN FirstSize = GetDevicePathSize(First);
  const UINTN SecondSize = GetDevicePathSize(Second);
  if (FirstSize == 0 || SecondSize == 0) return nullptr;
  // Drops the first path's end node, since it would terminate the result early; the second path's
  // end node closes the joined path. Sizes 10 and 24 give 6 + 24 = 30 bytes.
  const UINTN FirstNodes = FirstSize - END_DEVICE_PATH_LENGTH;
  UINT8 *Result = static_cast<UINT8 *>(AllocatePool(FirstNodes + SecondSize));
  if (Result == nullptr) return nullptr;
  CopyMem(Result, First, FirstNodes);
  CopyMem(Result + FirstNodes, Second, SecondSize);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result);
}

EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                               const EFI_DEVICE_PATH_PROTOCOL *DevicePathNode) {
  if (DevicePathNode == nullptr) return DuplicateDevicePath(DevicePath != nullptr ? DevicePath : &kEndNode);
  const UINTN NodeLength = DevicePathNodeLength(DevicePathNode);
  if (NodeLength < END_DEVICE_PATH_LENGTH) return nullptr;
  const UINTN PathSize = GetDevicePathSize(DevicePath != nullptr ? DevicePath : &kEndNode);
  if (PathSize == 0) return nullptr;
  const UINTN PathNodes = PathSize - END_DEVICE_PATH_LENGTH;
  UINT8 *Result = static_cast<UINT8 *>(AllocatePool(PathNodes + NodeLength + END_DEVICE_PATH_LENGTH));
  if (Result == nullptr) return nullptr;
  // For a NULL DevicePath, PathSize was taken from kEndNode, so PathNodes is 0 and no bytes are
  // copied.
  CopyMem(Result, DevicePath, PathNodes);
  CopyMem(Result + PathNodes, DevicePathNode, NodeLength);
  SetDevicePathEndNode(Result + PathNodes + NodeLength);
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Result);
}

BOOLEAN CompareDevicePaths(const EFI_DEVICE_PATH_PROTOCOL *First, const EFI_DEVICE_PATH_PROTOCOL *Second) {
  const UINTN FirstSize = GetDevicePathSize(First);
  // The zero test comes first because two broken paths would otherwise match at size 0 and compare
  // as equal.
  if (FirstSize == 0 || FirstSize != GetDevicePathSize(Second)) return FALSE;
  return CompareMem(First, Second, FirstSize) == 0 ? TRUE : FALSE;
}

EFI_DEVICE_PATH_PROTOCOL *DevicePathFromHandle(EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
  // The result is the interface installed on the handle, not a copy, so the caller must not free
  // it.
  if (gBS == nullptr || EFI_ERROR(fwlib::HandleProtocol(Handle, &DevicePath))) return nullptr;
  return DevicePath;
}

CHAR16 *ConvertDevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  if (DevicePath == nullptr) return nullptr;
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText = Located(mToText);
  return ToText != nullptr ? ToText->ConvertDevicePathToText(DevicePath, DisplayOnly, AllowShortcuts) : nullptr;
}

CHAR16 *ConvertDeviceNodeToText(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  if (DeviceNode == nullptr) return nullptr;
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText = Located(mToText);
  return ToText != nullptr ? ToText->ConvertDeviceNodeToText(DeviceNode, DisplayOnly, AllowShortcuts) : nullptr;
}

EFI_DEVICE_PATH_PROTOCOL *ConvertTextToDevicePath(const CHAR16 *TextDevicePath) {
  if (TextDevicePath == nullptr) return nullptr;
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText = Located(mFromText);
  return FromText != nullptr ? FromText->ConvertTextToDevicePath(TextDevicePath) : nullptr;
}

EFI_DEVICE_PATH_PROTOCOL *ConvertTextToDeviceNode(const CHAR16 *TextDeviceNode) {
  if (TextDeviceNode == nullptr) return nullptr;
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText = Located(mFromText);
  return FromText != nullptr ? FromText->ConvertTextToDeviceNode(TextDeviceNode) : nullptr;
}
