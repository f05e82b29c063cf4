// Device-path nodes (all packed, at any address) and the text conversion
// protocols.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gEfiDevicePathProtocolGuid = EfiGuid("09576E91-6D3F-11D2-8E39-00A0C969723B");

#pragma pack(push, 1)

// The header that starts each node. A walker reads the length as Length[0] | Length[1] << 8 (42 is
// stored as 2A 00) and adds it to the node's address to reach the next one. A length below 4 would
// land inside the same header, and 0 would never advance, so check it before stepping.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];  // little-endian, whole node including this header, >= 4
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);
EFI_BIND_PROTOCOL_GUID(EFI_DEVICE_PATH_PROTOCOL, gEfiDevicePathProtocolGuid);

// Node types and subtypes.
inline constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
// A subtype has meaning only together with its type: 0x01 is a PCI node under
// HARDWARE_DEVICE_PATH, an ACPI node under ACPI_DEVICE_PATH and a hard drive under
// MEDIA_DEVICE_PATH. Compare both bytes.
inline constexpr UINT8 HW_PCI_DP = 0x01;
inline constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
inline constexpr UINT8 ACPI_DP = 0x01;
inline constexpr UINT8 ACPI_EXTENDED_DP = 0x02;
inline constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
inline constexpr UINT8 MSG_SCSI_DP = 0x02;
inline constexpr UINT8 MSG_USB_DP = 0x05;
inline constexpr UINT8 MSG_SATA_DP = 0x12;
inline constexpr UINT8 MSG_MAC_ADDR_DP = 0x0B;
inline constexpr UINT8 MSG_IPv4_DP = 0x0C;
inline constexpr UINT8 MSG_IPv6_DP = 0x0D;
inline constexpr UINT8 MSG_UART_DP = 0x0E;
inline constexpr UINT8 MSG_VLAN_DP = 0x14;
inline constexpr UINT8 MSG_NVME_NAMESPACE_DP = 0x17;
inline constexpr UINT8 MSG_URI_DP = 0x18;
inline constexpr UINT8 MSG_WIFI_DP = 0x1C;
inline constexpr UINT8 MSG_DNS_DP = 0x1F;
inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 MEDIA_HARDDRIVE_DP = 0x01;
inline constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
inline constexpr UINT8 MEDIA_PIWG_FW_FILE_DP = 0x06;
inline constexpr UINT8 MEDIA_PIWG_FW_VOL_DP = 0x07;
inline constexpr UINT8 BBS_DEVICE_PATH = 0x05;
inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
// Ends the whole path, while the instance subtype below ends one instance and another follows it.
// Stopping on the type 0x7F alone would miss the later instances.
inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
inline constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;

// EISA PNP ids as ACPI_HID.HID holds them: "PNP" compressed in the low word.
inline constexpr UINT32 PNP_EISA_ID_CONST = 0x41D0;
// The number goes in the high word: 0x0A03 becomes 0x0A030000, and with 0x41D0 in the low word
// 0x0A0341D0. Bits of Number above the low 16 are shifted out.
constexpr UINT32 EisaPnpId(UINT32 Number) { return PNP_EISA_ID_CONST | (Number << 16); }
inline constexpr UINT32 kPciRootHid = EisaPnpId(0x0A03);
inline constexpr UINT32 kPcieRootHid = EisaPnpId(0x0A08);
static_assert(kPciRootHid == 0x0A0341D0 && kPcieRootHid == 0x0A0841D0);

// Function comes before Device, the reverse of the usual device.function notation: device 31,
// function 3 is stored as 03 1F. The assertion below pins that order.
struct PCI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Function;
  UINT8 Device;
};
static_assert(sizeof(PCI_DEVICE_PATH) == 6 && __builtin_offsetof(PCI_DEVICE_PATH, Device) == 5);

struct ACPI_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
};
static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12);

struct ACPI_EXTENDED_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
  // The strings make the node longer than sizeof, so step by Header.Length and not by the 16 bytes
  // of this structure.
  UINT32 CID;
  // Followed by the HID, UID and CID strings.
};
static_assert(sizeof(ACPI_EXTENDED_HID_DEVICE_PATH) == 16);

struct SCSI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 Pun;  // target id on the bus
  UINT16 Lun;
};
static_assert(sizeof(SCSI_DEVICE_PATH) == 8 && __builtin_offsetof(SCSI_DEVICE_PATH, Lun) == 6);

struct USB_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 ParentPortNumber;
  UINT8 InterfaceNumber;
};
static_assert(sizeof(USB_DEVICE_PATH) == 6 && __builtin_offsetof(USB_DEVICE_PATH, InterfaceNumber) == 5);

struct NVME_NAMESPACE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 NamespaceId;
  UINT64 NamespaceUuid;  // the IEEE EUI-64, 0 when the namespace has none
};
static_assert(sizeof(NVME_NAMESPACE_DEVICE_PATH) == 16 && __builtin_offsetof(NVME_NAMESPACE_DEVICE_PATH, NamespaceUuid) == 8);

struct SATA_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 HBAPortNumber;
  UINT16 PortMultiplierPortNumber;
  UINT16 Lun;
};
static_assert(sizeof(SATA_DEVICE_PATH) == 10);

struct MAC_ADDR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Fixed at 32 bytes whatever the address length; an Ethernet address fills the first 6.
  UINT8 MacAddress[32];
  UINT8 IfType;
};
static_assert(sizeof(MAC_ADDR_DEVICE_PATH) == 37);

struct IPv4_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 LocalIpAddress[4];
  UINT8 RemoteIpAddress[4];
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  BOOLEAN StaticIpAddress;
  UINT8 GatewayIpAddress[4];
  UINT8 SubnetMask[4];
};
static_assert(sizeof(IPv4_DEVICE_PATH) == 27 && __builtin_offsetof(IPv4_DEVICE_PATH, GatewayIpAddress) == 19);
// The fields up to StaticIpAddress take 4 + 4 + 4 + 2 + 2 + 2 + 1 = 19 bytes, which is where
// GatewayIpAddress starts. Check Header.Length before reading the gateway or mask: in a 19-byte
// node those offsets already belong to the next node.
inline constexpr UINT16 kIPv4DevicePathLegacyLength = 19;  // older node without gateway and mask

struct IPv6_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 LocalIpAddress[16];
  UINT8 RemoteIpAddress[16];
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  UINT8 IpAddressOrigin;
  UINT8 PrefixLength;
  UINT8 GatewayIpAddress[16];
};
static_assert(sizeof(IPv6_DEVICE_PATH) == 60 && __builtin_offsetof(IPv6_DEVICE_PATH, GatewayIpAddress) == 44);

struct VLAN_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VlanId;
};
static_assert(sizeof(VLAN_DEVICE_PATH) == 6);

// Followed by the URI's ASCII bytes, not necessarily NUL-terminated.
struct URI_DEVICE_PATH {
  // The URI has Header.Length - 4 bytes, so a length of 30 means 26 characters and 4 an empty URI.
  // Bound reads by that count rather than by a terminator.
  EFI_DEVICE_PATH_PROTOCOL Header;
};

struct WIFI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // An SSID of the full 32 bytes leaves no room for a terminator, so don't treat this as a C
  // string.
  UINT8 SSId[32];
};
static_assert(sizeof(WIFI_DEVICE_PATH) == 36);

// Followed by k 16-byte EFI_IP_ADDRESS values (IPv4 in the first four bytes).
struct DNS_DEVICE_PATH {
  // The address count k is (Header.Length - 5) / 16; two servers give a length of 37.
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 IsIPv6;
};
static_assert(sizeof(DNS_DEVICE_PATH) == 5);

struct HARDDRIVE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 PartitionNumber;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
  // SignatureType tells how to read this: an MBR signature uses the first 4 bytes, a GUID all 16.
  UINT8 Signature[16];
  UINT8 MBRType;
  UINT8 SignatureType;
};
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42 && __builtin_offsetof(HARDDRIVE_DEVICE_PATH, MBRType) == 40);
inline constexpr UINT8 MBR_TYPE_PCAT = 0x01;
inline constexpr UINT8 MBR_TYPE_EFI_PARTITION_TABLE_HEADER = 0x02;
inline constexpr UINT8 NO_DISK_SIGNATURE = 0x00;
inline constexpr UINT8 SIGNATURE_TYPE_MBR = 0x01;
inline constexpr UINT8 SIGNATURE_TYPE_GUID = 0x02;

// Followed by the NUL-terminated CHAR16 path name (only 1-byte aligned).
struct FILEPATH_DEVICE_PATH {
  // The name takes Header.Length - 4 bytes, terminator included: two characters make a node of 4 +
  // 6 = 10 bytes. Copy it out before using it as CHAR16 text, since it may sit at an odd address.
  EFI_DEVICE_PATH_PROTOCOL Header;
};

struct MEDIA_FW_VOL_FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // EFI_GUID normally needs 4-byte alignment, but packing lets this one sit anywhere. Read it
  // through the packed structure or copy it; a plain EFI_GUID pointer to it may be misaligned.
  EFI_GUID FvFileName;
};
static_assert(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20);

// Has the same layout as the firmware file node above, so only the subtype, 0x07 here against 0x06
// there, tells a volume name from a file name.
struct MEDIA_FW_VOL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvName;
};
static_assert(sizeof(MEDIA_FW_VOL_DEVICE_PATH) == 20);

#pragma pack(pop)

// ---------------------------------------------------------------------------
// Text conversion protocols (no This parameter; results are pool the caller frees)
// ---------------------------------------------------------------------------
inline constexpr EFI_GUID gEfiDevicePathToTextProtocolGuid = EfiGuid("8B843E20-8132-4852-90CC-551A4E4A7F1C");
inline constexpr EFI_GUID gEfiDevicePathFromTextProtocolGuid = EfiGuid("05C99A21-C70F-4AD2-8A5F-35DF3343F51E");

// Declared after the pack(pop), so these function tables have natural alignment. The node form
// converts a single node; the path form walks on to the end node, so its input must have one.
struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL {
  CHAR16 *(EFIAPI *ConvertDeviceNodeToText)(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
  CHAR16 *(EFIAPI *ConvertDevicePathToText)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
};
EFI_BIND_PROTOCOL_GUID(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL, gEfiDevicePathToTextProtocolGuid);

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
  // Yields a single node, not a complete path, so don't walk beyond it looking for an end node.
  EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *ConvertTextToDeviceNode)(const CHAR16 *TextDeviceNode);
  EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *ConvertTextToDevicePath)(const CHAR16 *TextDevicePath);
};
EFI_BIND_PROTOCOL_GUID(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, gEfiDevicePathFromTextProtocolGuid);
