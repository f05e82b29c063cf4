// Device path to text and back through the platform's conversion protocols,
// as our DevicePathLib reaches them: in OVMF that is EDK II's own converter,
// so the texts below are what EDK II writes.
#include "fwlib/BaseMemory.h"
#include "fwlib/BaseString.h"
#include "fwlib/DevicePathLib.h"
#include "fwlib/MemoryAllocation.h"
#include "fwlib/ScopeGuard.h"
#include "fwlib/UefiLib.h"
#include "tests/qemu/QemuProbe.h"

namespace qemu_probe {
namespace {

constexpr CHAR8 kUri[] = "https://boot.example.com/recovery.efi";
constexpr UINTN kUriLength = sizeof(kUri) - 1;  // a URI node carries no NUL

#pragma pack(push, 1)
// An HTTP boot path as the recovery driver builds one: root bridge, root port,
// NIC, IPv4 and the URI.
struct NetworkBootPath {
  ACPI_HID_DEVICE_PATH Root;
  PCI_DEVICE_PATH Port;
  MAC_ADDR_DEVICE_PATH Mac;
  IPv4_DEVICE_PATH Ip;
  URI_DEVICE_PATH UriNode;
  CHAR8 Uri[kUriLength];
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(NetworkBootPath) == 12 + 6 + 37 + 27 + 4 + kUriLength + 4);

constexpr CHAR16 kNetworkBootPathText[] =
    u"PciRoot(0x0)/Pci(0x1C,0x0)/MAC(5254001234AB,0x1)/IPv4(192.168.100.1)/Uri(https://boot.example.com/recovery.efi)";

void SetHeader(EFI_DEVICE_PATH_PROTOCOL &Node, UINT8 Type, UINT8 SubType, UINTN Length) {
  Node.Type = Type;
  Node.SubType = SubType;
  SetDevicePathNodeLength(&Node, Length);
}

void SetIp(UINT8 (&Address)[4], UINT8 A, UINT8 B, UINT8 C, UINT8 D) {
  Address[0] = A;
  Address[1] = B;
  Address[2] = C;
  Address[3] = D;
}

// The display-only text of an IPv4 node names the remote address alone, so
// the node carries nothing else: then the text converts back to the same bytes.
void BuildNetworkBootPath(NetworkBootPath &Path) {
  ZeroMem(&Path, sizeof(Path));
  SetHeader(Path.Root.Header, ACPI_DEVICE_PATH, ACPI_DP, sizeof(Path.Root));
  Path.Root.HID = kPciRootHid;
  SetHeader(Path.Port.Header, HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof(Path.Port));
  Path.Port.Device = 0x1C;
  Path.Port.Function = 0;
  SetHeader(Path.Mac.Header, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, sizeof(Path.Mac));
  constexpr UINT8 kMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0xAB};
  CopyMem(Path.Mac.MacAddress, kMac, sizeof(kMac));
  Path.Mac.IfType = 1;
  SetHeader(Path.Ip.Header, MESSAGING_DEVICE_PATH, MSG_IPv4_DP, sizeof(Path.Ip));
  SetIp(Path.Ip.RemoteIpAddress, 192, 168, 100, 1);
  SetHeader(Path.UriNode.Header, MESSAGING_DEVICE_PATH, MSG_URI_DP, sizeof(Path.UriNode) + kUriLength);
  CopyMem(Path.Uri, kUri, kUriLength);
  SetDevicePathEndNode(&Path.End);
}

}  // namespace

// Statuses are not involved: a conversion answers NULL on failure.
void CheckDevicePathText(Check &C) {
  NetworkBootPath Path;
  BuildNetworkBootPath(Path);
  const auto *Binary = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(&Path);
  if (!C.Expect(GetDevicePathSize(Binary) == sizeof(Path), u"GetDevicePathSize of the built path")) return;

  CHAR16 *Text = ConvertDevicePathToText(Binary, TRUE, TRUE);
  if (!C.Expect(Text != nullptr, u"ConvertDevicePathToText gave NULL")) return;
  fwlib::ScopeGuard FreeText([&] { FreePool(Text); });
  if (StrCmp(Text, kNetworkBootPathText) != 0) {
    Print(u"PROBE device-path text: %s\r\n", static_cast<const CHAR16 *>(Text));
    C.Expect(false, u"text differs from EDK II's");
    return;
  }

  EFI_DEVICE_PATH_PROTOCOL *Back = ConvertTextToDevicePath(Text);
  if (!C.Expect(Back != nullptr, u"ConvertTextToDevicePath gave NULL")) return;
  fwlib::ScopeGuard FreeBack([&] { FreePool(Back); });
  C.Expect(GetDevicePathSize(Back) == sizeof(Path), u"text back to binary: other size") &&
      C.Expect(CompareMem(Back, &Path, sizeof(Path)) == 0, u"text back to binary: other bytes") &&
      C.Expect(CompareDevicePaths(Back, Binary), u"CompareDevicePaths");
  C.Detail(u"%lu bytes, 5 nodes, round trip", GetDevicePathSize(Binary));
}

// The full (not display-only) text of an IPv4 node carries every field but
// the ports, so a node with ports 0 converts back to the same bytes.
void CheckDeviceNodeText(Check &C) {
  IPv4_DEVICE_PATH Node;
  ZeroMem(&Node, sizeof(Node));
  SetHeader(Node.Header, MESSAGING_DEVICE_PATH, MSG_IPv4_DP, sizeof(Node));
  SetIp(Node.LocalIpAddress, 192, 168, 100, 20);
  SetIp(Node.RemoteIpAddress, 192, 168, 100, 1);
  Node.Protocol = 6;
  Node.StaticIpAddress = TRUE;
  SetIp(Node.GatewayIpAddress, 192, 168, 100, 254);
  SetIp(Node.SubnetMask, 255, 255, 255, 0);

  CHAR16 *Text = ConvertDeviceNodeToText(&Node.Header, FALSE, FALSE);
  if (!C.Expect(Text != nullptr, u"ConvertDeviceNodeToText gave NULL")) return;
  fwlib::ScopeGuard FreeText([&] { FreePool(Text); });
  if (StrCmp(Text, u"IPv4(192.168.100.1,TCP,Static,192.168.100.20,192.168.100.254,255.255.255.0)") != 0) {
    Print(u"PROBE device-node text: %s\r\n", static_cast<const CHAR16 *>(Text));
    C.Expect(false, u"text differs from EDK II's");
    return;
  }
  EFI_DEVICE_PATH_PROTOCOL *Back = ConvertTextToDeviceNode(Text);
  if (!C.Expect(Back != nullptr, u"ConvertTextToDeviceNode gave NULL")) return;
  fwlib::ScopeGuard FreeBack([&] { FreePool(Back); });
  C.Expect(DevicePathNodeLength(Back) == sizeof(Node) && CompareMem(Back, &Node, sizeof(Node)) == 0,
           u"text back to node: other bytes");
  C.Detail(u"full IPv4 text, round trip");
}

}  // namespace qemu_probe
