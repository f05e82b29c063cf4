// Device-path walks over buffers (valid, truncated, zero-length node, missing
// end), building paths, and the text conversion through the platform protocols.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "LibPlatform.h"
#include "fwlib/DevicePathLib.h"
#include "fwlib/Globals.h"
#include "fwlib/MemoryAllocation.h"

namespace {

// Builds one node: type, subtype, a 16-bit little-endian length, then the payload. A two-byte
// payload gives length 6, header included. LengthOverride puts a false length in the header while
// the real bytes stay the same, which is how the broken paths are made; -1 keeps the true length.
std::vector<UINT8> Node(UINT8 Type, UINT8 SubType, std::vector<UINT8> Payload, int LengthOverride = -1) {
  const UINTN Length = LengthOverride >= 0 ? static_cast<UINTN>(LengthOverride) : Payload.size() + 4;
  std::vector<UINT8> Bytes(4 + Payload.size());
  Bytes[0] = Type;
  Bytes[1] = SubType;
  Bytes[2] = static_cast<UINT8>(Length);
  Bytes[3] = static_cast<UINT8>(Length >> 8);
  std::copy(Payload.begin(), Payload.end(), Bytes.begin() + 4);
  return Bytes;
}

// Joins nodes as they are and adds no end node, so a path without an end can be built by leaving
// kEnd out.
std::vector<UINT8> Path(std::initializer_list<std::vector<UINT8>> Nodes) {
  std::vector<UINT8> Bytes;
  for (const auto &N : Nodes) Bytes.insert(Bytes.end(), N.begin(), N.end());
  return Bytes;
}

// These four constants must stay above kPathCases: objects in one source file are initialised in
// order of definition, and the table copies them.
const std::vector<UINT8> kPciRoot = Node(ACPI_DEVICE_PATH, ACPI_DP, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0});
// The payload holds function 0 and then device 0x1C; the text form names them the other way round,
// as Pci(0x1C,0x0).
const std::vector<UINT8> kPci = Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0x00, 0x1C});
const std::vector<UINT8> kEnd = Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {});
const std::vector<UINT8> kEndInstance = Node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, {});

// Views the bytes without copying, so the vector must outlive the pointer. A temporary vector is
// fine only within the same full expression.
const EFI_DEVICE_PATH_PROTOCOL *AsPath(const std::vector<UINT8> &Bytes) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data());
}

// One path and whether it must be accepted when its exact size is given.
struct PathCase {
  const char *Name;
  std::vector<UINT8> Bytes;
  bool Valid;
};

void PrintTo(const PathCase &Case, std::ostream *Out) { *Out << Case.Name; }

class DevicePathValidity : public testing::TestWithParam<PathCase> {};

// The bytes sit in a buffer of exactly their size, so ASan sees any read past it.
TEST_P(DevicePathValidity, InsideItsBuffer) {
  const PathCase &Case = GetParam();
  std::vector<UINT8> Exact(Case.Bytes);
  EXPECT_EQ(IsDevicePathValid(AsPath(Exact), Exact.size()), Case.Valid ? TRUE : FALSE);
  // Every shorter view of a valid path is refused.
  if (Case.Valid)
    for (UINTN Size = 1; Size < Exact.size(); ++Size) {
      std::vector<UINT8> Cut(Exact.begin(), Exact.begin() + Size);
      EXPECT_FALSE(IsDevicePathValid(AsPath(Cut), Cut.size())) << "size " << Size;
    }
}

// The false lengths each test one bound. A length of 0 would keep a walk on the same node for
// good, 3 is less than the four-byte header, and 40 goes past a buffer of 10 bytes. An end node
// must be exactly four bytes long, and an instance end closes only one instance, not the path.
const PathCase kPathCases[] = {
    {"EndOnly", kEnd, true},
    {"RootPciEnd", Path({kPciRoot, kPci, kEnd}), true},
    {"InstanceThenEnd", Path({kPci, kEndInstance, kPci, kEnd}), true},
    {"MissingEnd", Path({kPciRoot, kPci}), false},
    {"OnlyAnInstanceEnd", Path({kPci, kEndInstance}), false},
    {"ZeroLengthNode", Path({Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 0}, 0), kEnd}), false},
    {"NodeShorterThanHeader", Path({Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 0}, 3), kEnd}), false},
    {"NodeRunsPastTheBuffer", Path({Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 0}, 40), kEnd}), false},
    {"EndNodeWithPayload", Path({kPci, Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {0, 0})}), false},
    // A file-path node is a string: it must end in a NUL CHAR16.
    {"FilePathTerminated", Path({Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {'\\', 0, 'A', 0, 0, 0}), kEnd}), true},
    {"FilePathUnterminated", Path({Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {'\\', 0, 'A', 0}), kEnd}), false},
    {"FilePathEmptyNode", Path({Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {}), kEnd}), false},
    {"FilePathOddByteAfterNul", Path({Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {0, 0, 'B'}), kEnd}), false},
};

INSTANTIATE_TEST_SUITE_P(Table, DevicePathValidity, testing::ValuesIn(kPathCases),
                         [](const testing::TestParamInfo<PathCase> &Info) { return std::string(Info.param.Name); });

TEST(DevicePathNodes, AccessorsReadUnalignedLittleEndian) {
  std::vector<UINT8> Bytes = {0xEE};  // shifts the node to an odd address
  // 0x120 payload bytes and the header give 0x124, a length that needs both length bytes. A reader
  // that used only the low one would return 0x24.
  const auto Uri = Node(MESSAGING_DEVICE_PATH, MSG_URI_DP, std::vector<UINT8>(0x120, 'a'));
  Bytes.insert(Bytes.end(), Uri.begin(), Uri.end());
  const VOID *At = Bytes.data() + 1;
  EXPECT_EQ(DevicePathType(At), MESSAGING_DEVICE_PATH);
  EXPECT_EQ(DevicePathSubType(At), MSG_URI_DP);
  EXPECT_EQ(DevicePathNodeLength(At), 0x124u);
  EXPECT_EQ(reinterpret_cast<const UINT8 *>(NextDevicePathNode(At)), Bytes.data() + 1 + 0x124);
  EXPECT_TRUE(IsDevicePathEnd(kEnd.data()));
  // Both kinds of end node have the end type; only the subtype tells the end of the whole path
  // from the end of an instance.
  EXPECT_TRUE(IsDevicePathEndType(kEndInstance.data()));
  EXPECT_FALSE(IsDevicePathEnd(kEndInstance.data()));
  EXPECT_TRUE(IsDevicePathEndInstance(kEndInstance.data()));

  UINT8 Header[4] = {};
  EXPECT_EQ(SetDevicePathNodeLength(Header, 0x1234), 0x1234);
  EXPECT_EQ(Header[2], 0x34);
  EXPECT_EQ(Header[3], 0x12);
  // 3 cannot cover the header, so the setter returns 0 and leaves the earlier length bytes in
  // place.
  EXPECT_EQ(SetDevicePathNodeLength(Header, 3), 0);
  EXPECT_EQ(Header[2], 0x34);
  SetDevicePathEndNode(Header);
  // The end node is written whole: type, subtype and length 4 replace the 0x1234 left from above.
  EXPECT_EQ(std::vector<UINT8>(Header, Header + 4), kEnd);
}

TEST(DevicePathSize, SoundOrZero) {
  const auto Good = Path({kPciRoot, kPci, kEnd});
  // The size counts the end node: 12 + 6 + 4 = 22.
  EXPECT_EQ(GetDevicePathSize(AsPath(Good)), Good.size());
  const auto Broken = Path({Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 0}, 0), kEnd});
  EXPECT_EQ(GetDevicePathSize(AsPath(Broken)), 0u);
  EXPECT_EQ(GetDevicePathSize(nullptr), 0u);
  // The node lengths are sound here, but the file-path string has no terminator. The size call
  // checks node content too, not only the chain of lengths.
  const auto Unterminated = Path({Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {'A', 0}), kEnd});
  EXPECT_EQ(GetDevicePathSize(AsPath(Unterminated)), 0u);
}

// A path of unknown size is walked no further than the node count and byte
// caps; what lies beyond them counts as broken.
TEST(DevicePathSize, WalkOfAnUnknownSizeIsCapped) {
  std::vector<UINT8> Nodes;
  // One node short of the cap, because the end node counts as well: these nodes and the end make
  // exactly kMaxDevicePathNodeCount.
  for (UINTN I = 0; I < fwlib::kMaxDevicePathNodeCount - 1; ++I) Nodes.insert(Nodes.end(), kPci.begin(), kPci.end());
  std::vector<UINT8> AtTheCap(Nodes);
  AtTheCap.insert(AtTheCap.end(), kEnd.begin(), kEnd.end());
  EXPECT_EQ(GetDevicePathSize(AsPath(AtTheCap)), AtTheCap.size());
  // Nodes was copied before its end was added, so one more PCI node and an end are enough to go
  // one node past the cap.
  Nodes.insert(Nodes.end(), kPci.begin(), kPci.end());
  Nodes.insert(Nodes.end(), kEnd.begin(), kEnd.end());
  EXPECT_EQ(GetDevicePathSize(AsPath(Nodes)), 0u);

  // Two URI nodes of 0x8000 bytes: the end node lies past 64 KiB.
  std::vector<UINT8> Large;
  for (int I = 0; I < 2; ++I) {
    // The payload is four bytes short of 0x8000 so that the header fills it up. Two such nodes
    // make 0x10000 bytes, and the end node starts right at 64 KiB.
    const auto Uri = Node(MESSAGING_DEVICE_PATH, MSG_URI_DP, std::vector<UINT8>(0x8000 - 4, 'a'));
    Large.insert(Large.end(), Uri.begin(), Uri.end());
  }
  Large.insert(Large.end(), kEnd.begin(), kEnd.end());
  EXPECT_EQ(GetDevicePathSize(AsPath(Large)), 0u);
  // The byte cap stands in for a missing size. A caller that states the buffer size can have a
  // longer path accepted.
  EXPECT_TRUE(IsDevicePathValid(AsPath(Large), Large.size()));
}

TEST(DevicePathBuild, DuplicateAppendCompare) {
  // Supplies the pool from which the library takes its results. Each non-null result is freed by
  // the test, which the last check relies on.
  fwlibtest::LibPlatform Platform;
  const auto Root = Path({kPciRoot, kEnd});
  const auto Bridge = Path({kPci, kEnd});
  const auto Joined = Path({kPciRoot, kPci, kEnd});

  EFI_DEVICE_PATH_PROTOCOL *Copy = DuplicateDevicePath(AsPath(Joined));
  ASSERT_NE(Copy, nullptr);
  EXPECT_TRUE(CompareDevicePaths(Copy, AsPath(Joined)));
  FreePool(Copy);

  // The first path's end node is dropped and the second's is kept; with both kept, the walk would
  // stop after the root.
  EFI_DEVICE_PATH_PROTOCOL *Appended = AppendDevicePath(AsPath(Root), AsPath(Bridge));
  ASSERT_NE(Appended, nullptr);
  EXPECT_TRUE(CompareDevicePaths(Appended, AsPath(Joined)));
  FreePool(Appended);

  // kPci is a bare node without an end. The library adds the end itself, so the result equals the
  // joined path.
  EFI_DEVICE_PATH_PROTOCOL *WithNode = AppendDevicePathNode(AsPath(Root), AsPath(kPci));
  ASSERT_NE(WithNode, nullptr);
  EXPECT_TRUE(CompareDevicePaths(WithNode, AsPath(Joined)));
  FreePool(WithNode);

  EFI_DEVICE_PATH_PROTOCOL *OnlyNode = AppendDevicePathNode(nullptr, AsPath(kPci));
  ASSERT_NE(OnlyNode, nullptr);
  EXPECT_TRUE(CompareDevicePaths(OnlyNode, AsPath(Bridge)));
  FreePool(OnlyNode);

  // Two null paths still give a usable path, a lone end node, and not a null pointer.
  EFI_DEVICE_PATH_PROTOCOL *Empty = AppendDevicePath(nullptr, nullptr);
  ASSERT_NE(Empty, nullptr);
  EXPECT_TRUE(CompareDevicePaths(Empty, AsPath(kEnd)));
  FreePool(Empty);

  // No node to append: a copy of the path, or a lone end node.
  EFI_DEVICE_PATH_PROTOCOL *NoNode = AppendDevicePathNode(AsPath(Root), nullptr);
  ASSERT_NE(NoNode, nullptr);
  // A new block is required even when nothing is appended, because the caller will free the result
  // and must not free its own input.
  EXPECT_NE(NoNode, AsPath(Root));
  EXPECT_TRUE(CompareDevicePaths(NoNode, AsPath(Root)));
  FreePool(NoNode);
  EFI_DEVICE_PATH_PROTOCOL *Nothing = AppendDevicePathNode(nullptr, nullptr);
  ASSERT_NE(Nothing, nullptr);
  EXPECT_TRUE(CompareDevicePaths(Nothing, AsPath(kEnd)));
  FreePool(Nothing);

  // Same nodes in another order, or a prefix: not equal.
  EXPECT_FALSE(CompareDevicePaths(AsPath(Path({kPci, kPciRoot, kEnd})), AsPath(Joined)));
  EXPECT_FALSE(CompareDevicePaths(AsPath(Root), AsPath(Joined)));

  // Broken inputs give no path and take no pool.
  const auto Broken = Path({Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 0}, 0), kEnd});
  EXPECT_EQ(DuplicateDevicePath(AsPath(Broken)), nullptr);
  EXPECT_EQ(AppendDevicePath(AsPath(Root), AsPath(Broken)), nullptr);
  // The appended node states a length of 2, less than its own header.
  EXPECT_EQ(AppendDevicePathNode(AsPath(Root), AsPath(Node(1, 1, {}, 2))), nullptr);
  // Comparing a broken path with itself gives false: equality needs two sound paths, not just
  // equal bytes.
  EXPECT_FALSE(CompareDevicePaths(AsPath(Broken), AsPath(Broken)));
  // Covers the whole test. The successful results were freed above, so a block left here would
  // come from a failed call.
  EXPECT_TRUE(Platform.Pool().Outstanding().empty());
}

// The text protocols as a platform provides them: the library only forwards.
struct TextProtocols {
  // The protocol functions are called through plain pointers without a context argument, so what
  // they receive is kept in static members.
  static inline const EFI_DEVICE_PATH_PROTOCOL *LastPath = nullptr;
  static inline BOOLEAN LastDisplayOnly = FALSE, LastShortcuts = FALSE;
  // Present only to fill its slot in the protocol structure; the conversions tested here go
  // through PathToText and TextToPath.
  static CHAR16 *EFIAPI NodeToText(const EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN, BOOLEAN) { return nullptr; }
  static CHAR16 *EFIAPI PathToText(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN DisplayOnly, BOOLEAN Shortcuts) {
    LastPath = Path;
    LastDisplayOnly = DisplayOnly;
    LastShortcuts = Shortcuts;
    static const CHAR16 Text[] = u"PciRoot(0x0)/Pci(0x1C,0x0)";
    // The text must come from the pool because the caller releases it with FreePool. The size of
    // the array includes the terminator.
    return static_cast<CHAR16 *>(AllocateCopyPool(sizeof(Text), Text));
  }
  static EFI_DEVICE_PATH_PROTOCOL *EFIAPI TextToNode(const CHAR16 *) { return nullptr; }
  // Ignores the text and returns the same path each time, so the test shows that the call is
  // passed on and not that text is parsed.
  static EFI_DEVICE_PATH_PROTOCOL *EFIAPI TextToPath(const CHAR16 *) {
    const auto Bytes = Path({kPciRoot, kPci, kEnd});
    return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(AllocateCopyPool(Bytes.size(), Bytes.data()));
  }
};

TEST(DevicePathText, ThroughThePlatformProtocolsOrNothing) {
  fwlibtest::LibPlatform Platform;
  const auto Joined = Path({kPciRoot, kPci, kEnd});
  // A platform without the text protocols.
  const EFI_HANDLE TextHandle = Platform.HandlesWith(gEfiDevicePathToTextProtocolGuid).at(0);
  Platform.UninstallProtocol(TextHandle, gEfiDevicePathToTextProtocolGuid, Platform.Find<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL>());
  Platform.UninstallProtocol(TextHandle, gEfiDevicePathFromTextProtocolGuid, Platform.Find<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL>());
  // Without the protocols: NULL, not a crash.
  EXPECT_EQ(ConvertDevicePathToText(AsPath(Joined), TRUE, TRUE), nullptr);
  EXPECT_EQ(ConvertTextToDevicePath(u"PciRoot(0x0)"), nullptr);

  // Protocols installed later are found (a failed search is not kept).
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL ToText = {TextProtocols::NodeToText, TextProtocols::PathToText};
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL FromText = {TextProtocols::TextToNode, TextProtocols::TextToPath};
  // Installed after two failed conversions on purpose: a library that remembered the failure would
  // keep returning null from here on.
  Platform.Install(&ToText);
  Platform.Install(&FromText);

  // The two flags differ so that swapped arguments would show in the recorded values.
  CHAR16 *Text = ConvertDevicePathToText(AsPath(Joined), TRUE, FALSE);
  ASSERT_NE(Text, nullptr);
  EXPECT_EQ(std::u16string(Text), u"PciRoot(0x0)/Pci(0x1C,0x0)");
  EXPECT_EQ(TextProtocols::LastPath, AsPath(Joined));
  EXPECT_EQ(TextProtocols::LastDisplayOnly, TRUE);
  EXPECT_EQ(TextProtocols::LastShortcuts, FALSE);
  FreePool(Text);

  EFI_DEVICE_PATH_PROTOCOL *Binary = ConvertTextToDevicePath(u"PciRoot(0x0)/Pci(0x1C,0x0)");
  ASSERT_NE(Binary, nullptr);
  EXPECT_TRUE(CompareDevicePaths(Binary, AsPath(Joined)));
  FreePool(Binary);
  EXPECT_EQ(ConvertTextToDevicePath(nullptr), nullptr);
  EXPECT_EQ(ConvertDevicePathToText(nullptr, TRUE, TRUE), nullptr);
}

// The protocol found on first use is kept for the image, and dropped when an
// image enters again.
TEST(DevicePathText, ProtocolIsKeptUntilTheNextImageEntry) {
  fwlibtest::LibPlatform Platform;
  const auto Joined = Path({kPciRoot, kPci, kEnd});
  // This first conversion makes the library look the protocol up and keep the pointer.
  CHAR16 *Text = ConvertDevicePathToText(AsPath(Joined), TRUE, TRUE);
  ASSERT_NE(Text, nullptr);
  FreePool(Text);
  const EFI_HANDLE TextHandle = Platform.HandlesWith(gEfiDevicePathToTextProtocolGuid).at(0);
  Platform.UninstallProtocol(TextHandle, gEfiDevicePathToTextProtocolGuid, Platform.Find<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL>());
  // The protocol can no longer be located, so success here can only come from the kept pointer.
  Text = ConvertDevicePathToText(AsPath(Joined), TRUE, TRUE);
  EXPECT_NE(Text, nullptr);
  FreePool(Text);
  // Entering with the same handle and table is enough to drop the kept pointer. The next
  // conversion searches again and finds nothing.
  fwlib::LibInitialize(gImageHandle, gST);
  EXPECT_EQ(ConvertDevicePathToText(AsPath(Joined), TRUE, TRUE), nullptr);
}

// The platform's own converter, as OVMF's would answer for these nodes.
TEST(DevicePathText, RoundTripThroughThePlatformConverter) {
  fwlibtest::LibPlatform Platform;
  const auto Joined = Path({kPciRoot, kPci, kEnd});
  CHAR16 *Text = ConvertDevicePathToText(AsPath(Joined), FALSE, FALSE);
  ASSERT_NE(Text, nullptr);
  EXPECT_EQ(std::u16string(Text), u"PciRoot(0x0)/Pci(0x1C,0x0)");
  // The text just produced is the input here, so the two directions are checked against each other
  // as well as against the fixed string.
  EFI_DEVICE_PATH_PROTOCOL *Binary = ConvertTextToDevicePath(Text);
  ASSERT_NE(Binary, nullptr);
  EXPECT_TRUE(CompareDevicePaths(Binary, AsPath(Joined)));
  FreePool(Binary);
  FreePool(Text);
}

}  // namespace
