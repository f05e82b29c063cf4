// Device-path text in the EDK II forms, both directions, through the
// protocols the platform installs (results are pool the caller frees).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "sim/DevicePathText.h"
#include "sim/Platform.h"
#include "sim/Text.h"

namespace {

using Bytes = std::vector<UINT8>;

// The length field counts the four header bytes too, low byte first. A payload of two bytes gives
// a length of 6, stored as 6, 0.
Bytes Node(UINT8 Type, UINT8 SubType, Bytes Payload) {
  Bytes N{Type, SubType, static_cast<UINT8>(Payload.size() + 4), static_cast<UINT8>((Payload.size() + 4) >> 8)};
  N.insert(N.end(), Payload.begin(), Payload.end());
  return N;
}

// Joins the nodes and closes them with an end node, so callers list only the nodes that matter.
Bytes Path(std::initializer_list<Bytes> Nodes) {
  Bytes P;
  for (auto &N : Nodes) P.insert(P.end(), N.begin(), N.end());
  Bytes End = Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {});
  P.insert(P.end(), End.begin(), End.end());
  return P;
}

Bytes Le32(UINT32 V) { return {UINT8(V), UINT8(V >> 8), UINT8(V >> 16), UINT8(V >> 24)}; }
// Lets a payload be written field by field, which keeps the layout visible in the tables below.
Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes Out;
  for (auto &P : Parts) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}
// The parentheses matter: with braces the vector would hold the two elements N and 0, not N zero
// bytes.
Bytes Zeros(std::size_t N) { return Bytes(N, 0); }

struct TextCase {
  const char *Name;
  Bytes Binary;
  // Text asked for with both flags of the protocol TRUE. For IP nodes it is shorter than Full,
  // showing the remote address alone.
  std::u16string DisplayOnly;
  std::u16string Full;
  bool RoundTrips;  // text -> binary gives Binary back (from the full text)
};

// In order: local address, remote address, two ports, protocol 6 (TCP), the static flag, gateway
// and subnet mask, 23 bytes in all. The text puts the remote address first. The 19-byte form used
// below is the header plus the first 15 bytes, so it lacks gateway and mask.
const Bytes kIpv4Full = Cat({{192, 168, 0, 2}, {10, 0, 0, 1}, {0, 0}, {0, 0}, {6, 0}, {1}, {192, 168, 0, 1}, {255, 255, 255, 0}});
// Local address ::1, remote 2001:db8::5, two ports, protocol 17 (UDP), an origin byte, prefix
// length 64 and gateway fe80::1. The 43-byte form keeps the first 39 of these bytes and ends after
// the origin.
const Bytes kIpv6 = Cat({Zeros(15), {1}, {0x20, 0x01, 0x0D, 0xB8}, Zeros(11), {5}, {0, 0}, {0, 0}, {17, 0}, {1}, {64},
                         {0xFE, 0x80}, Zeros(13), {1}});
// The first three GUID fields are stored low byte first, so 78 56 34 12 prints as 12345678. The
// last eight bytes print in stored order.
const Bytes kGptSignature = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// Several rows fix a byte order that is easy to turn around: a PCI node stores the function before
// the device, so the bytes 2, 1C print as Pci(0x1C,0x2), and the NVMe identifier prints from its
// last byte to its first. RoundTrips is false where the text cannot give the bytes back; the
// closing NUL of "UriWithNul", for instance, is not in its text.
const TextCase kCases[] = {
    {"PciRoot", Path({Node(2, 1, Cat({Le32(0x0A0341D0), Le32(0)}))}), u"PciRoot(0x0)", u"PciRoot(0x0)", true},
    {"PcieRoot", Path({Node(2, 1, Cat({Le32(0x0A0841D0), Le32(1)}))}), u"PcieRoot(0x1)", u"PcieRoot(0x1)", true},
    {"AcpiOtherPnp", Path({Node(2, 1, Cat({Le32(0x0A0541D0), Le32(2)}))}), u"Acpi(PNP0A05,0x2)", u"Acpi(PNP0A05,0x2)", true},
    // EDK II reads every HID text back as an EISA id (see TextsReadAsOvmfReadsThem).
    {"AcpiNotEisa", Path({Node(2, 1, Cat({Le32(0x12345678), Le32(0)}))}), u"Acpi(0x12345678,0x0)", u"Acpi(0x12345678,0x0)", false},
    {"PciDeviceFirst", Path({Node(1, 1, {0x2, 0x1C})}), u"Pci(0x1C,0x2)", u"Pci(0x1C,0x2)", true},
    {"Mac", Path({Node(3, 11, Cat({{0x52, 0x54, 0x00, 0x12, 0x34, 0xAB}, Zeros(26), {1}}))}), u"MAC(5254001234AB,0x1)",
     u"MAC(5254001234AB,0x1)", true},
    {"Ipv4Full", Path({Node(3, 12, kIpv4Full)}), u"IPv4(10.0.0.1)",
     u"IPv4(10.0.0.1,TCP,Static,192.168.0.2,192.168.0.1,255.255.255.0)", true},
    {"Ipv4Legacy19", Path({Node(3, 12, Bytes(kIpv4Full.begin(), kIpv4Full.begin() + 15))}), u"IPv4(10.0.0.1)",
     u"IPv4(10.0.0.1,TCP,Static,192.168.0.2)", false},
    {"Ipv4ZeroDhcp", Path({Node(3, 12, Zeros(23))}), u"IPv4(0.0.0.0)", u"IPv4(0.0.0.0,0x0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)", true},
    {"Ipv6", Path({Node(3, 13, kIpv6)}), u"IPv6(2001:0DB8:0000:0000:0000:0000:0000:0005)",
     u"IPv6(2001:0DB8:0000:0000:0000:0000:0000:0005,UDP,StatelessAutoConfigure,0000:0000:0000:0000:0000:0000:0000:0001,0x40,"
     u"FE80:0000:0000:0000:0000:0000:0000:0001)",
     true},
    {"Ipv6Legacy43", Path({Node(3, 13, Bytes(kIpv6.begin(), kIpv6.begin() + 39))}), u"IPv6(2001:0DB8:0000:0000:0000:0000:0000:0005)",
     u"IPv6(2001:0DB8:0000:0000:0000:0000:0000:0005,UDP,StatelessAutoConfigure,0000:0000:0000:0000:0000:0000:0000:0001)", false},
    {"Dns", Path({Node(3, 31, Cat({{0}, {192, 168, 1, 1}, Zeros(12), {192, 168, 1, 2}, Zeros(12)}))}),
     u"Dns(192.168.1.1,192.168.1.2)", u"Dns(192.168.1.1,192.168.1.2)", true},
    {"Uri", Path({Node(3, 24, Bytes{'h', 't', 't', 'p', 's', ':', '/', '/', 'h', '/', 'a'})}), u"Uri(https://h/a)",
     u"Uri(https://h/a)", true},
    {"UriWithNul", Path({Node(3, 24, Bytes{'h', 't', 't', 'p', ':', '/', '/', 'x', 0})}), u"Uri(http://x)", u"Uri(http://x)", false},
    {"UriEmpty", Path({Node(3, 24, {})}), u"Uri()", u"Uri()", true},
    {"HdGpt", Path({Node(4, 1, Cat({Le32(1), {0x22, 0, 0, 0, 0, 0, 0, 0}, {0, 0x10, 0, 0, 0, 0, 0, 0}, kGptSignature, {2, 2}}))}),
     u"HD(1,GPT,12345678-9ABC-DEF0-0123-456789ABCDEF,0x22,0x1000)", u"HD(1,GPT,12345678-9ABC-DEF0-0123-456789ABCDEF,0x22,0x1000)",
     true},
    {"HdMbr", Path({Node(4, 1, Cat({Le32(2), {0x3F, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0, 0, 0}, Le32(0xA1B2C3D4), Zeros(12), {1, 1}}))}),
     u"HD(2,MBR,0xA1B2C3D4,0x3F,0x100)", u"HD(2,MBR,0xA1B2C3D4,0x3F,0x100)", true},
    // EDK II writes the partition number as a signed 32-bit number.
    {"HdPartitionNumberSigned",
     Path({Node(4, 1, Cat({Le32(0xFFFFFFFF), {0x22, 0, 0, 0, 0, 0, 0, 0}, {0, 0x10, 0, 0, 0, 0, 0, 0}, {0x78}, Zeros(15), {1, 1}}))}),
     u"HD(-1,MBR,0x00000078,0x22,0x1000)", u"HD(-1,MBR,0x00000078,0x22,0x1000)", false},
    {"HdNoSignature", Path({Node(4, 1, Cat({Le32(3), Zeros(8), {8, 0, 0, 0, 0, 0, 0, 0}, Zeros(16), {0, 0}}))}), u"HD(3,0,0,0x0,0x8)",
     u"HD(3,0,0,0x0,0x8)", false},
    {"Sata", Path({Node(3, 18, {1, 0, 0xFF, 0xFF, 0, 0})}), u"Sata(0x1,0xFFFF,0x0)", u"Sata(0x1,0xFFFF,0x0)", true},
    {"Scsi", Path({Node(3, 2, {0x12, 0, 0xAB, 0})}), u"Scsi(0x12,0xAB)", u"Scsi(0x12,0xAB)", true},
    {"Usb", Path({Node(3, 5, {0x1A, 2})}), u"USB(0x1A,0x2)", u"USB(0x1A,0x2)", true},
    {"NvmeEuiLastByteFirst", Path({Node(3, 0x17, Cat({Le32(1), {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x8A}}))}),
     u"NVMe(0x1,8A-77-66-55-44-33-22-11)", u"NVMe(0x1,8A-77-66-55-44-33-22-11)", true},
    {"FilePath", Path({Node(4, 4, Bytes{'\\', 0, 'A', 0, '.', 0, 'E', 0, 'F', 0, 'I', 0, 0, 0})}), u"\\A.EFI", u"\\A.EFI", true},
    {"UnknownHardware", Path({Node(1, 9, {0xAB, 0x01})}), u"HardwarePath(9,AB01)", u"HardwarePath(9,AB01)", true},
    {"UnknownType", Path({Node(0x30, 2, {})}), u"Path(48,2)", u"Path(48,2)", true},
    {"Joined", Path({Node(2, 1, Cat({Le32(0x0A0341D0), Le32(0)})), Node(1, 1, {0, 0x1C}), Node(4, 4, Bytes{'X', 0, 0, 0})}),
     u"PciRoot(0x0)/Pci(0x1C,0x0)/X", u"PciRoot(0x0)/Pci(0x1C,0x0)/X", true},
    {"HttpBootChild",
     Path({Node(2, 1, Cat({Le32(0x0A0341D0), Le32(0)})), Node(1, 1, {0, 0x1C}), Node(1, 1, {0, 0}),
           Node(3, 11, Cat({{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, Zeros(26), {1}})), Node(3, 12, Zeros(23)), Node(3, 24, {})}),
     u"PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)/MAC(001122334455,0x1)/IPv4(0.0.0.0)/Uri()",
     u"PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)/MAC(001122334455,0x1)/IPv4(0.0.0.0,0x0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)/Uri()", true},
    // EDK II writes a '/' after the ',' of an end-instance node as well.
    {"TwoInstances", Cat({Node(1, 1, {0, 1}), Node(0x7F, 1, {}), Path({Node(1, 1, {0, 2})})}), u"Pci(0x1,0x0),/Pci(0x2,0x0)",
     u"Pci(0x1,0x0),/Pci(0x2,0x0)", true},
    {"Empty", Path({}), u"", u"", false},
};

class DevicePathTextCases : public ::testing::TestWithParam<TextCase> {};

// Copies the text before freeing it. A null result becomes "<NULL>", so it fails as a readable
// mismatch. FreePool must succeed, which shows that the converter's result came from the pool.
std::u16string Take(sim::Platform &P, CHAR16 *Text) {
  if (Text == nullptr) return u"<NULL>";
  std::u16string Copy(Text);
  EXPECT_EQ(P.BootServices()->FreePool(Text), EFI_SUCCESS);
  return Copy;
}

TEST_P(DevicePathTextCases, ToTextAndBack) {
  const TextCase &C = GetParam();
  sim::Platform P;
  auto *ToText = P.Find<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL>();
  auto *FromText = P.Find<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL>();
  // The protocols are looked up on the platform, so this test also covers their installation and
  // their allocations; the node tests further down call the converter directly.
  ASSERT_TRUE(ToText && FromText);
  auto *Binary = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(C.Binary.data());
  EXPECT_EQ(Take(P, ToText->ConvertDevicePathToText(Binary, TRUE, TRUE)), C.DisplayOnly);
  EXPECT_EQ(Take(P, ToText->ConvertDevicePathToText(Binary, FALSE, FALSE)), C.Full);
  if (C.RoundTrips) {
    std::u16string Text = C.Full;
    EFI_DEVICE_PATH_PROTOCOL *Back = FromText->ConvertTextToDevicePath(Text.c_str());
    ASSERT_NE(Back, nullptr);
    // The returned pointer comes without a size. The limit of 0x10000 bounds the search for the
    // end node.
    std::size_t Size = sim::DevicePathSize(Back, 0x10000);
    EXPECT_EQ(Bytes(reinterpret_cast<UINT8 *>(Back), reinterpret_cast<UINT8 *>(Back) + Size), C.Binary);
    // Has to be freed here, or the check for outstanding allocations below would count it.
    P.BootServices()->FreePool(Back);
  }
  EXPECT_TRUE(P.Pool().Outstanding().empty());
}

INSTANTIATE_TEST_SUITE_P(Nodes, DevicePathTextCases, ::testing::ValuesIn(kCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// One sample of every node kind the converter names, each field a value of
// its own so that a field read from or written to the wrong place shows.
struct KindCase {
  const char *Name;  // the node name in text
  Bytes Node;        // the node alone
  std::u16string Full;
  std::size_t Minimum;  // shortest node of the kind; one byte less is malformed
};

// Gives neighbouring bytes different values, so a swapped or shifted byte shows in the text.
// Ascending(8, 1) yields 1 to 8, which the NVMe row prints as 08-07-06-05-04-03-02-01.
Bytes Ascending(std::size_t N, UINT8 First) {
  Bytes Out(N);
  for (std::size_t I = 0; I < N; ++I) Out[I] = static_cast<UINT8>(First + I);
  return Out;
}

// Has to agree with kGuidText below: 21 43 65 87 prints as 87654321, A9 CB as CBA9 and ED 0F as
// 0FED, while the remaining bytes keep their order.
const Bytes kGuidBytes = {0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED, 0x0F, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
constexpr char16_t kGuidText[] = u"87654321-CBA9-0FED-1032-547698BADCFE";
// Complements kIpv4Full with protocol 17 and a zero origin flag, so the text says UDP and DHCP,
// and no two of the address fields are equal.
const Bytes kIpv4Udp = Cat({{10, 1, 1, 2}, {10, 1, 1, 1}, {0, 0}, {0, 0}, {17, 0}, {0}, {10, 1, 1, 254}, {255, 255, 0, 0}});

// Minimum includes the four header bytes: 6 for Pci with its two bytes, 37 for MAC with 32 address
// bytes and a type, 19 for the short IPv4 form. The last six rows use subtypes or types without a
// name of their own, which need only the header. In the MAC row type 6 prints all 32 address
// bytes, where type 1 in kCases prints six. Vlan stores 02 01, which is 0x0102 or 258.
const KindCase kKinds[] = {
    {"Pci", Node(1, 1, {0x07, 0x1F}), u"Pci(0x1F,0x7)", 6},
    {"PciRoot", Node(2, 1, Cat({Le32(0x0A0341D0), Le32(0x12)})), u"PciRoot(0x12)", 12},
    {"PcieRoot", Node(2, 1, Cat({Le32(0x0A0841D0), Le32(3)})), u"PcieRoot(0x3)", 12},
    {"Floppy", Node(2, 1, Cat({Le32(0x060441D0), Le32(1)})), u"Floppy(0x1)", 12},
    {"Keyboard", Node(2, 1, Cat({Le32(0x030141D0), Le32(2)})), u"Keyboard(0x2)", 12},
    {"Serial", Node(2, 1, Cat({Le32(0x050141D0), Le32(0xA)})), u"Serial(0xA)", 12},
    {"ParallelPort", Node(2, 1, Cat({Le32(0x040141D0), Le32(0)})), u"ParallelPort(0x0)", 12},
    {"Acpi", Node(2, 1, Cat({Le32(0x0A0541D0), Le32(7)})), u"Acpi(PNP0A05,0x7)", 12},
    {"Scsi", Node(3, 2, {0x34, 0x12, 0x78, 0x56}), u"Scsi(0x1234,0x5678)", 8},
    {"USB", Node(3, 5, {0x03, 0x01}), u"USB(0x3,0x1)", 6},
    {"NVMe", Node(3, 0x17, Cat({Le32(2), Ascending(8, 1)})), u"NVMe(0x2,08-07-06-05-04-03-02-01)", 16},
    {"Sata", Node(3, 18, {1, 0, 2, 0, 3, 0}), u"Sata(0x1,0x2,0x3)", 10},
    {"MAC", Node(3, 11, Cat({Ascending(32, 0), {6}})), u"MAC(000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F,0x6)", 37},
    {"IPv4", Node(3, 12, kIpv4Udp), u"IPv4(10.1.1.1,UDP,DHCP,10.1.1.2,10.1.1.254,255.255.0.0)", 19},
    {"IPv6", Node(3, 13, kIpv6),
     u"IPv6(2001:0DB8:0000:0000:0000:0000:0000:0005,UDP,StatelessAutoConfigure,0000:0000:0000:0000:0000:0000:0000:0001,0x40,"
     u"FE80:0000:0000:0000:0000:0000:0000:0001)",
     43},
    {"Vlan", Node(3, 20, {0x02, 0x01}), u"Vlan(258)", 6},
    {"Uri", Node(3, 24, Bytes{'h', 't', 't', 'p', ':', '/', '/', 'a', '/', 'b', ',', 'c'}), u"Uri(http://a/b,c)", 4},
    {"Wi-Fi", Node(3, 28, Cat({Bytes{'l', 'a', 'b', '-', 'n', 'e', 't'}, Zeros(25)})), u"Wi-Fi(lab-net)", 36},
    {"Dns", Node(3, 31, Cat({{1}, {0x20, 0x01, 0x0D, 0xB8}, Zeros(11), {1}})), u"Dns(2001:0DB8:0000:0000:0000:0000:0000:0001)", 5},
    {"HD", Node(4, 1, Cat({Le32(4), {0, 8, 0, 0, 0, 0, 0, 0}, {0, 0, 0x10, 0, 0, 0, 0, 0}, kGuidBytes, {2, 2}})),
     u"HD(4,GPT," + std::u16string(kGuidText) + u",0x800,0x100000)", 42},
    {"FvFile", Node(4, 6, kGuidBytes), u"FvFile(" + std::u16string(kGuidText) + u")", 20},
    {"Fv", Node(4, 7, kGuidBytes), u"Fv(" + std::u16string(kGuidText) + u")", 20},
    {"HardwarePath", Node(1, 0x10, {0xAB}), u"HardwarePath(16,AB)", 4},
    {"AcpiPath", Node(2, 5, {0x01, 0x02}), u"AcpiPath(5,0102)", 4},
    {"Msg", Node(3, 0x30, {}), u"Msg(48)", 4},
    {"MediaPath", Node(4, 0x10, {0xFF}), u"MediaPath(16,FF)", 4},
    {"BbsPath", Node(5, 2, {0x01, 0x00}), u"BbsPath(2,0100)", 4},
    {"Path", Node(0x30, 7, {0x0A}), u"Path(48,7,0A)", 4},
};

Bytes Terminated(const Bytes &Node) {
  Bytes P = Node;
  // The parameter hides the function of the same name, hence the leading "::".
  Bytes End = ::Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {});
  P.insert(P.end(), End.begin(), End.end());
  return P;
}

// The node cut to Length bytes, its header saying so.
Bytes Cut(const Bytes &Node, std::size_t Length) {
  // Copies no more than the node holds; the resize then pads with zeros if Length is greater.
  Bytes Out(Node.begin(), Node.begin() + std::min(Length, Node.size()));
  Out.resize(Length, 0);
  // The header has to state the new length. With the old one the node would claim bytes that are
  // gone and be refused for that reason, not for being too short for its kind.
  Out[2] = static_cast<UINT8>(Length);
  Out[3] = static_cast<UINT8>(Length >> 8);
  return Out;
}

TEST(DevicePathNodeKinds, EveryNamedKindHasASample) {
  // Driven by the converter's own list of names, so a kind added there without a row in kKinds
  // fails here.
  for (const std::u16string &Name : sim::DevicePathNodeNames()) {
    const auto Found = std::find_if(std::begin(kKinds), std::end(kKinds), [&](const KindCase &K) { return sim::Utf16(K.Name) == Name; });
    EXPECT_NE(Found, std::end(kKinds)) << sim::Utf8(Name);
  }
}

class DevicePathNodeKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(DevicePathNodeKinds, TextAndBackGiveTheSameBytes) {
  const KindCase &K = GetParam();
  auto Text = sim::DeviceNodeToText(K.Node.data(), K.Node.size(), false);
  ASSERT_TRUE(Text.has_value());
  EXPECT_EQ(sim::Utf8(*Text), sim::Utf8(K.Full));
  // Checks that the Name column is really the prefix of the text, since the test above relies on
  // that column to find missing kinds.
  EXPECT_EQ(Text->substr(0, std::strlen(K.Name) + 1), sim::Utf16(K.Name) + u"(");
  auto Back = sim::TextToDeviceNode(K.Full);
  ASSERT_TRUE(Back.has_value());
  EXPECT_EQ(sim::HexBytes(*Back), sim::HexBytes(K.Node));
  // The same text read as a path gives the same node followed by an end node, whereas the node
  // conversion adds none.
  auto Path = sim::TextToDevicePath(K.Full);
  ASSERT_TRUE(Path.has_value());
  EXPECT_EQ(sim::HexBytes(*Path), sim::HexBytes(Terminated(K.Node)));
}

// A node one byte shorter than its kind's layout is refused alone and inside a
// path; at the shortest length it is converted.
TEST_P(DevicePathNodeKinds, ShorterThanTheKindIsMalformed) {
  const KindCase &K = GetParam();
  // Kinds with a minimum of 4 consist of the header alone. One byte less would not be a node of
  // any kind, so there is nothing to test.
  if (K.Minimum > 4) {
    const Bytes Short = Cut(K.Node, K.Minimum - 1);
    EXPECT_FALSE(sim::DeviceNodeToText(Short.data(), Short.size(), true).has_value());
    const Bytes ShortPath = Terminated(Short);
    EXPECT_FALSE(sim::DevicePathToText(ShortPath.data(), ShortPath.size(), false).has_value());
    EXPECT_EQ(sim::DevicePathSize(ShortPath.data(), ShortPath.size()), ShortPath.size());  // well-formed as a path
  }
  // Only success is checked, because a node cut down to its minimum may lose bytes that appear in
  // Full.
  const Bytes Shortest = Terminated(Cut(K.Node, K.Minimum));
  EXPECT_TRUE(sim::DevicePathToText(Shortest.data(), Shortest.size(), false).has_value());
}

INSTANTIATE_TEST_SUITE_P(Samples, DevicePathNodeKinds, ::testing::ValuesIn(kKinds), [](const auto &Info) {
  std::string Name = Info.param.Name;
  // Test names may hold only letters, digits and underscores, so "Wi-Fi" becomes "Wi_Fi".
  std::replace(Name.begin(), Name.end(), '-', '_');
  return Name;
});

// Text OVMF reads in its own way; each answer is the path OVMF's converter
// gives for the text.
struct FromTextCase {
  const char *Name;
  std::u16string Text;
  Bytes Path;
};

// An EISA id packs three characters into 15 bits, five each, below a 16-bit number. For "GPT" that
// is 7, 16 and 20, giving 0x1C00 + 0x200 + 0x14 = 0x1E14. Reading "0x12345678" this way takes
// "0x1" as letters, 0x4000 + 0x300 + 0x11 = 0x4311, and keeps 0x5678 of the rest. In "PNP0A0312"
// likewise only the low 16 bits, 0x0312, remain. Numbers beyond 64 bits read as all ones and fill
// the 32-bit field.
const FromTextCase kFromText[] = {
    // Hexadecimal when an 'x' follows spaces and zeros; a tab makes it decimal.
    {"HexAfterLeadingZeros", u"Pci(00x1C,\t0x2)", Path({Node(1, 1, {0x00, 0x1C})})},
    {"XWithoutZeroReadsZero", u"Pci(x5, 0x3)", Path({Node(1, 1, {0x03, 0x00})})},
    {"HexBeyond64BitsReadsAllOnes", u"PciRoot(0x10000000000000001)", Path({Node(2, 1, Cat({Le32(0x0A0341D0), Le32(0xFFFFFFFF)}))})},
    {"DecimalBeyond64BitsReadsAllOnes", u"PciRoot(18446744073709551616)",
     Path({Node(2, 1, Cat({Le32(0x0A0341D0), Le32(0xFFFFFFFF)}))})},
    {"WifiSsidEndsAtAComma", u"Wi-Fi(ab,cd)", Path({Node(3, 28, Cat({Bytes{'a', 'b'}, Zeros(30)}))})},
    {"EisaNumberTakesEveryDigit", u"Acpi(PNP0A0312,0x0)", Path({Node(2, 1, Cat({Le32(0x031241D0), Le32(0)}))})},
    {"EisaIdWithoutNumber", u"Acpi(PNP,0x0)", Path({Node(2, 1, Cat({Le32(0x000041D0), Le32(0)}))})},
    {"EisaIdOfOtherLetters", u"Acpi(GPT,0x0)", Path({Node(2, 1, Cat({Le32(0x00001E14), Le32(0)}))})},
    {"HidNumberReadAsEisaId", u"Acpi(0x12345678,0x0)", Path({Node(2, 1, Cat({Le32(0x56784311), Le32(0)}))})},
    {"TextAfterTheParenthesisIgnored", u"Pci(0x1,0x0)junk/Pci(0x2,0x0)", Path({Node(1, 1, {0, 1}), Node(1, 1, {0, 2})})},
};

class DevicePathFromText : public ::testing::TestWithParam<FromTextCase> {};

TEST_P(DevicePathFromText, AsOvmfReadsIt) {
  const FromTextCase &C = GetParam();
  auto Path = sim::TextToDevicePath(C.Text);
  ASSERT_TRUE(Path.has_value());
  EXPECT_EQ(sim::HexBytes(*Path), sim::HexBytes(C.Path));
}

INSTANTIATE_TEST_SUITE_P(TextsReadAsOvmfReadsThem, DevicePathFromText, ::testing::ValuesIn(kFromText),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(DevicePathText, MalformedPathsGiveNullWithoutReadingPastTheNode) {
  sim::Platform P;
  auto *ToText = P.Find<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL>();
  // A node length of 0 would never move a walk forward, so it must be refused before it is used as
  // a step.
  Bytes ZeroLength = {1, 1, 0, 0, 0x7F, 0xFF, 4, 0};
  EXPECT_EQ(ToText->ConvertDevicePathToText(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(ZeroLength.data()), TRUE, TRUE), nullptr);
  EXPECT_EQ(ToText->ConvertDevicePathToText(nullptr, TRUE, TRUE), nullptr);
  Bytes Short = {1, 1, 6, 0, 0};  // claims six bytes, five present, no end node
  // There is no end node to stop at, so the size passed in is the only bound that keeps the
  // converter inside the buffer.
  EXPECT_FALSE(sim::DevicePathToText(Short.data(), Short.size(), true).has_value());
  auto *FromText = P.Find<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL>();
  // The first node lacks its closing parenthesis.
  EXPECT_EQ(FromText->ConvertTextToDevicePath(u"PciRoot(0x0/Pci(0x1,0x0)"), nullptr);
  EXPECT_EQ(FromText->ConvertTextToDevicePath(u""), nullptr);
  // The identifier needs eight bytes and the text gives three.
  EXPECT_EQ(FromText->ConvertTextToDevicePath(u"NVMe(0x1,8A-77-66)"), nullptr);
  // Every call above returned null, so nothing may be left allocated: a refused conversion has no
  // result the caller could free.
  EXPECT_TRUE(P.Pool().Outstanding().empty());
}

TEST(DevicePathText, ResultsComeFromTheAccountedPool) {
  sim::Platform P;
  auto *FromText = P.Find<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL>();
  // Makes the next pool allocation fail. The conversion must answer with null, and since the same
  // call then succeeds, the failure applies once.
  P.Pool().FailAllocation(1);
  EXPECT_EQ(FromText->ConvertTextToDeviceNode(u"Pci(0x1,0x0)"), nullptr);
  EFI_DEVICE_PATH_PROTOCOL *Node = FromText->ConvertTextToDeviceNode(u"Pci(0x1,0x0)");
  ASSERT_NE(Node, nullptr);
  // Exactly one block remains, the result itself, so the converter leaves no working memory in the
  // pool.
  EXPECT_EQ(P.Pool().Outstanding().size(), 1u);
  // Six bytes are the PCI node alone, a four-byte header and two bytes of payload. A node
  // conversion appends no end node.
  EXPECT_EQ(P.Pool().Outstanding()[0].Size, 6u);
}

}  // namespace
