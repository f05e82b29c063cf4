// Device-path text in the EDK II forms, both directions, through the
// protocols the platform installs (results are pool the caller frees).
#include <gtest/gtest.h>

#include <cstring>

#include "sim/DevicePathText.h"
#include "sim/Platform.h"
#include "sim/Text.h"

namespace {

using Bytes = std::vector<UINT8>;

Bytes Node(UINT8 Type, UINT8 SubType, Bytes Payload) {
  Bytes N{Type, SubType, static_cast<UINT8>(Payload.size() + 4), static_cast<UINT8>((Payload.size() + 4) >> 8)};
  N.insert(N.end(), Payload.begin(), Payload.end());
  return N;
}

Bytes Path(std::initializer_list<Bytes> Nodes) {
  Bytes P;
  for (auto &N : Nodes) P.insert(P.end(), N.begin(), N.end());
  Bytes End = Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {});
  P.insert(P.end(), End.begin(), End.end());
  return P;
}

Bytes Le32(UINT32 V) { return {UINT8(V), UINT8(V >> 8), UINT8(V >> 16), UINT8(V >> 24)}; }
Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes Out;
  for (auto &P : Parts) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}
Bytes Zeros(std::size_t N) { return Bytes(N, 0); }

struct TextCase {
  const char *Name;
  Bytes Binary;
  std::u16string DisplayOnly;
  std::u16string Full;
  bool RoundTrips;  // text -> binary gives Binary back (from the full text)
};

const Bytes kIpv4Full = Cat({{192, 168, 0, 2}, {10, 0, 0, 1}, {0, 0}, {0, 0}, {6, 0}, {1}, {192, 168, 0, 1}, {255, 255, 255, 0}});
const Bytes kIpv6 = Cat({Zeros(15), {1}, {0x20, 0x01, 0x0D, 0xB8}, Zeros(11), {5}, {0, 0}, {0, 0}, {17, 0}, {1}, {64},
                         {0xFE, 0x80}, Zeros(13), {1}});
const Bytes kGptSignature = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

const TextCase kCases[] = {
    {"PciRoot", Path({Node(2, 1, Cat({Le32(0x0A0341D0), Le32(0)}))}), u"PciRoot(0x0)", u"PciRoot(0x0)", true},
    {"PcieRoot", Path({Node(2, 1, Cat({Le32(0x0A0841D0), Le32(1)}))}), u"PcieRoot(0x1)", u"PcieRoot(0x1)", true},
    {"AcpiOtherPnp", Path({Node(2, 1, Cat({Le32(0x0A0541D0), Le32(2)}))}), u"Acpi(PNP0A05,0x2)", u"Acpi(PNP0A05,0x2)", true},
    {"AcpiNotEisa", Path({Node(2, 1, Cat({Le32(0x12345678), Le32(0)}))}), u"Acpi(0x12345678,0x0)", u"Acpi(0x12345678,0x0)", true},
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
  ASSERT_TRUE(ToText && FromText);
  auto *Binary = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(C.Binary.data());
  EXPECT_EQ(Take(P, ToText->ConvertDevicePathToText(Binary, TRUE, TRUE)), C.DisplayOnly);
  EXPECT_EQ(Take(P, ToText->ConvertDevicePathToText(Binary, FALSE, FALSE)), C.Full);
  if (C.RoundTrips) {
    std::u16string Text = C.Full;
    EFI_DEVICE_PATH_PROTOCOL *Back = FromText->ConvertTextToDevicePath(Text.c_str());
    ASSERT_NE(Back, nullptr);
    std::size_t Size = sim::DevicePathSize(Back, 0x10000);
    EXPECT_EQ(Bytes(reinterpret_cast<UINT8 *>(Back), reinterpret_cast<UINT8 *>(Back) + Size), C.Binary);
    P.BootServices()->FreePool(Back);
  }
  EXPECT_TRUE(P.Pool().Outstanding().empty());
}

INSTANTIATE_TEST_SUITE_P(Nodes, DevicePathTextCases, ::testing::ValuesIn(kCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(DevicePathText, MalformedPathsGiveNullWithoutReadingPastTheNode) {
  sim::Platform P;
  auto *ToText = P.Find<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL>();
  Bytes ZeroLength = {1, 1, 0, 0, 0x7F, 0xFF, 4, 0};
  EXPECT_EQ(ToText->ConvertDevicePathToText(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(ZeroLength.data()), TRUE, TRUE), nullptr);
  EXPECT_EQ(ToText->ConvertDevicePathToText(nullptr, TRUE, TRUE), nullptr);
  Bytes Short = {1, 1, 6, 0, 0};  // claims six bytes, five present, no end node
  EXPECT_FALSE(sim::DevicePathToText(Short.data(), Short.size(), true).has_value());
  auto *FromText = P.Find<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL>();
  EXPECT_EQ(FromText->ConvertTextToDevicePath(u"PciRoot(0x0/Pci(0x1,0x0)"), nullptr);
  EXPECT_EQ(FromText->ConvertTextToDevicePath(u""), nullptr);
  EXPECT_EQ(FromText->ConvertTextToDevicePath(u"NVMe(0x1,8A-77-66)"), nullptr);
  EXPECT_TRUE(P.Pool().Outstanding().empty());
}

TEST(DevicePathText, ResultsComeFromTheAccountedPool) {
  sim::Platform P;
  auto *FromText = P.Find<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL>();
  P.Pool().FailAllocation(1);
  EXPECT_EQ(FromText->ConvertTextToDeviceNode(u"Pci(0x1,0x0)"), nullptr);
  EFI_DEVICE_PATH_PROTOCOL *Node = FromText->ConvertTextToDeviceNode(u"Pci(0x1,0x0)");
  ASSERT_NE(Node, nullptr);
  EXPECT_EQ(P.Pool().Outstanding().size(), 1u);
  EXPECT_EQ(P.Pool().Outstanding()[0].Size, 6u);
}

}  // namespace
