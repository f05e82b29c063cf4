#include "sim/DevicePathText.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sim/Platform.h"
#include "sim/Text.h"

namespace sim {

namespace {

// A caller of the protocols gives no size; this bounds the walk.
constexpr std::size_t kProtocolWalkLimit = 0x100000;
constexpr std::size_t kHeader = sizeof(EFI_DEVICE_PATH_PROTOCOL);

// Messaging nodes of disks behind a volume's path, which the firmware interface
// declarations leave out: SCSI (Pun UINT16 @4, Lun UINT16 @6), USB (ParentPortNumber
// @4, InterfaceNumber @5) and NVMe namespace (NamespaceId UINT32 @4, EUI-64 @8).
constexpr UINT8 kMsgScsi = 0x02;
constexpr UINT8 kMsgUsb = 0x05;
constexpr UINT8 kMsgNvme = 0x17;
constexpr std::size_t kScsiLength = 8;
constexpr std::size_t kUsbLength = 6;
constexpr std::size_t kNvmeLength = 16;

UINT16 NodeLength(const UINT8 *Node) { return static_cast<UINT16>(Node[2] | Node[3] << 8); }

template <class T>
T Load(const UINT8 *Node, std::size_t Offset) {
  T Value;
  std::memcpy(&Value, Node + Offset, sizeof(T));
  return Value;
}

void Add(std::u16string &Out, const char *Format, ...) __attribute__((format(printf, 2, 3)));
void Add(std::u16string &Out, const char *Format, ...) {
  char Buffer[256];
  va_list Args;
  va_start(Args, Format);
  int N = std::vsnprintf(Buffer, sizeof(Buffer), Format, Args);
  va_end(Args);
  for (int I = 0; I < N && I < static_cast<int>(sizeof(Buffer)) - 1; ++I)
    Out += static_cast<char16_t>(static_cast<unsigned char>(Buffer[I]));
}

void AddIpv4(std::u16string &Out, const UINT8 *Ip) { Add(Out, "%u.%u.%u.%u", Ip[0], Ip[1], Ip[2], Ip[3]); }

void AddIpv6(std::u16string &Out, const UINT8 *Ip) {
  for (int I = 0; I < 16; I += 2) Add(Out, I ? ":%02X%02X" : "%02X%02X", Ip[I], Ip[I + 1]);
}

void AddProtocol(std::u16string &Out, UINT16 Protocol) {
  if (Protocol == 6) Add(Out, "TCP");
  else if (Protocol == 17) Add(Out, "UDP");
  else Add(Out, "0x%X", Protocol);
}

void AddGuid(std::u16string &Out, const UINT8 *Bytes) {
  EFI_GUID Guid;
  std::memcpy(&Guid, Bytes, sizeof(Guid));
  Out += Utf16(GuidText(Guid));
}

void Generic(std::u16string &Out, const UINT8 *Node) {
  UINT8 Type = Node[0], SubType = Node[1];
  switch (Type) {
    case HARDWARE_DEVICE_PATH: Add(Out, "HardwarePath(%u", SubType); break;
    case ACPI_DEVICE_PATH: Add(Out, "AcpiPath(%u", SubType); break;
    case MESSAGING_DEVICE_PATH: Add(Out, "Msg(%u", SubType); break;
    case MEDIA_DEVICE_PATH: Add(Out, "MediaPath(%u", SubType); break;
    case BBS_DEVICE_PATH: Add(Out, "BbsPath(%u", SubType); break;
    default: Add(Out, "Path(%u,%u", Type, SubType); break;
  }
  UINT16 Length = NodeLength(Node);
  if (Length > kHeader) {
    Add(Out, ",");
    for (std::size_t I = kHeader; I < Length; ++I) Add(Out, "%02X", Node[I]);
  }
  Add(Out, ")");
}

// One node in its EDK II text form. The node is whole (its length checked
// against the buffer); a node shorter than its layout gets the generic form.
void NodeText(std::u16string &Out, const UINT8 *Node, bool DisplayOnly) {
  UINT8 Type = Node[0], SubType = Node[1];
  UINT16 Length = NodeLength(Node);
  if (Type == HARDWARE_DEVICE_PATH && SubType == HW_PCI_DP && Length >= sizeof(PCI_DEVICE_PATH)) {
    Add(Out, "Pci(0x%X,0x%X)", Node[5], Node[4]);
    return;
  }
  if (Type == ACPI_DEVICE_PATH && SubType == ACPI_DP && Length >= sizeof(ACPI_HID_DEVICE_PATH)) {
    UINT32 Hid = Load<UINT32>(Node, 4), Uid = Load<UINT32>(Node, 8);
    if ((Hid & 0xFFFF) == PNP_EISA_ID_CONST) {
      switch (Hid >> 16) {
        case 0x0A03: Add(Out, "PciRoot(0x%X)", Uid); return;
        case 0x0A08: Add(Out, "PcieRoot(0x%X)", Uid); return;
        case 0x0604: Add(Out, "Floppy(0x%X)", Uid); return;
        case 0x0301: Add(Out, "Keyboard(0x%X)", Uid); return;
        case 0x0501: Add(Out, "Serial(0x%X)", Uid); return;
        case 0x0401: Add(Out, "ParallelPort(0x%X)", Uid); return;
        default: Add(Out, "Acpi(PNP%04X,0x%X)", Hid >> 16, Uid); return;
      }
    }
    Add(Out, "Acpi(0x%08X,0x%X)", Hid, Uid);
    return;
  }
  if (Type == MESSAGING_DEVICE_PATH) {
    if (SubType == MSG_MAC_ADDR_DP && Length >= sizeof(MAC_ADDR_DEVICE_PATH)) {
      UINT8 IfType = Node[36];
      int Size = (IfType == 0 || IfType == 1) ? 6 : 32;
      Add(Out, "MAC(");
      for (int I = 0; I < Size; ++I) Add(Out, "%02X", Node[4 + I]);
      Add(Out, ",0x%X)", IfType);
      return;
    }
    if (SubType == MSG_IPv4_DP && Length >= kIPv4DevicePathLegacyLength) {
      Add(Out, "IPv4(");
      AddIpv4(Out, Node + 8);
      if (!DisplayOnly) {
        Add(Out, ",");
        AddProtocol(Out, Load<UINT16>(Node, 16));
        Add(Out, Node[18] ? ",Static," : ",DHCP,");
        AddIpv4(Out, Node + 4);
        if (Length == sizeof(IPv4_DEVICE_PATH)) {
          Add(Out, ",");
          AddIpv4(Out, Node + 19);
          Add(Out, ",");
          AddIpv4(Out, Node + 23);
        }
      }
      Add(Out, ")");
      return;
    }
    // 43 bytes is the older node without prefix length and gateway.
    if (SubType == MSG_IPv6_DP && Length >= 43) {
      Add(Out, "IPv6(");
      AddIpv6(Out, Node + 20);
      if (!DisplayOnly) {
        Add(Out, ",");
        AddProtocol(Out, Load<UINT16>(Node, 40));
        Add(Out, Node[42] == 0 ? ",Static," : Node[42] == 1 ? ",StatelessAutoConfigure," : ",StatefulAutoConfigure,");
        AddIpv6(Out, Node + 4);
        if (Length == sizeof(IPv6_DEVICE_PATH)) {
          Add(Out, ",0x%X,", Node[43]);
          AddIpv6(Out, Node + 44);
        }
      }
      Add(Out, ")");
      return;
    }
    if (SubType == MSG_DNS_DP && Length >= sizeof(DNS_DEVICE_PATH)) {
      std::size_t Count = (Length - sizeof(DNS_DEVICE_PATH)) / 16;
      Add(Out, "Dns(");
      for (std::size_t I = 0; I < Count; ++I) {
        if (I) Add(Out, ",");
        if (Node[4] == 0) AddIpv4(Out, Node + 5 + 16 * I);
        else AddIpv6(Out, Node + 5 + 16 * I);
      }
      Add(Out, ")");
      return;
    }
    if (SubType == MSG_URI_DP) {
      // The bytes up to the node's end or a NUL, whichever comes first.
      Add(Out, "Uri(");
      for (std::size_t I = kHeader; I < Length && Node[I] != 0; ++I) Out += static_cast<char16_t>(Node[I]);
      Add(Out, ")");
      return;
    }
    if (SubType == kMsgScsi && Length >= kScsiLength) {
      Add(Out, "Scsi(0x%X,0x%X)", Load<UINT16>(Node, 4), Load<UINT16>(Node, 6));
      return;
    }
    if (SubType == kMsgUsb && Length >= kUsbLength) {
      Add(Out, "USB(0x%X,0x%X)", Node[4], Node[5]);
      return;
    }
    if (SubType == kMsgNvme && Length >= kNvmeLength) {
      // The EUI-64 is printed from its last byte to its first.
      Add(Out, "NVMe(0x%X,%02X-%02X-%02X-%02X-%02X-%02X-%02X-%02X)", Load<UINT32>(Node, 4), Node[15], Node[14], Node[13],
          Node[12], Node[11], Node[10], Node[9], Node[8]);
      return;
    }
    if (SubType == MSG_SATA_DP && Length >= sizeof(SATA_DEVICE_PATH)) {
      Add(Out, "Sata(0x%X,0x%X,0x%X)", Load<UINT16>(Node, 4), Load<UINT16>(Node, 6), Load<UINT16>(Node, 8));
      return;
    }
    if (SubType == MSG_VLAN_DP && Length >= sizeof(VLAN_DEVICE_PATH)) {
      Add(Out, "Vlan(%u)", Load<UINT16>(Node, 4));
      return;
    }
    if (SubType == MSG_WIFI_DP && Length >= sizeof(WIFI_DEVICE_PATH)) {
      Add(Out, "Wi-Fi(");
      for (int I = 0; I < 32 && Node[4 + I] != 0; ++I) Out += static_cast<char16_t>(Node[4 + I]);
      Add(Out, ")");
      return;
    }
  }
  if (Type == MEDIA_DEVICE_PATH) {
    if (SubType == MEDIA_HARDDRIVE_DP && Length >= sizeof(HARDDRIVE_DEVICE_PATH)) {
      UINT32 Partition = Load<UINT32>(Node, 4);
      UINT8 SignatureType = Node[41];
      if (SignatureType == SIGNATURE_TYPE_MBR) {
        Add(Out, "HD(%u,MBR,0x%08X", Partition, Load<UINT32>(Node, 24));
      } else if (SignatureType == SIGNATURE_TYPE_GUID) {
        Add(Out, "HD(%u,GPT,", Partition);
        AddGuid(Out, Node + 24);
      } else {
        Add(Out, "HD(%u,%u,0", Partition, SignatureType);
      }
      // EDK II 202211 prints start and size in the display-only form too.
      Add(Out, ",0x%llX,0x%llX)", static_cast<unsigned long long>(Load<UINT64>(Node, 8)),
          static_cast<unsigned long long>(Load<UINT64>(Node, 16)));
      return;
    }
    if (SubType == MEDIA_FILEPATH_DP) {
      for (std::size_t I = kHeader; I + 1 < Length; I += 2) {
        char16_t C = static_cast<char16_t>(Node[I] | Node[I + 1] << 8);
        if (C == 0) break;
        Out += C;
      }
      return;
    }
    if ((SubType == MEDIA_PIWG_FW_FILE_DP || SubType == MEDIA_PIWG_FW_VOL_DP) && Length >= 20) {
      Add(Out, SubType == MEDIA_PIWG_FW_FILE_DP ? "FvFile(" : "Fv(");
      AddGuid(Out, Node + 4);
      Add(Out, ")");
      return;
    }
  }
  if (Type == END_DEVICE_PATH_TYPE && SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE) {
    Add(Out, ",");
    return;
  }
  Generic(Out, Node);
}

bool WholeNode(const UINT8 *Node, std::size_t Offset, std::size_t MaximumBytes) {
  if (Offset + kHeader > MaximumBytes) return false;
  UINT16 Length = NodeLength(Node);
  return Length >= kHeader && Offset + Length <= MaximumBytes;
}

// ----- Text to binary ----------------------------------------------------------

using Bytes = std::vector<UINT8>;

bool IsSpace(char16_t C) { return C == u' ' || C == u'\t'; }

UINT64 Strtoi(std::u16string_view S) {
  std::size_t I = 0;
  while (I < S.size() && IsSpace(S[I])) ++I;
  UINT64 Value = 0;
  if (I + 1 < S.size() && S[I] == u'0' && (S[I + 1] == u'x' || S[I + 1] == u'X')) {
    for (I += 2; I < S.size(); ++I) {
      char16_t C = S[I];
      int D = C >= u'0' && C <= u'9' ? C - u'0' : C >= u'a' && C <= u'f' ? C - u'a' + 10 : C >= u'A' && C <= u'F' ? C - u'A' + 10 : -1;
      if (D < 0) break;
      Value = Value << 4 | static_cast<UINT64>(D);
    }
    return Value;
  }
  for (; I < S.size() && S[I] >= u'0' && S[I] <= u'9'; ++I) Value = Value * 10 + static_cast<UINT64>(S[I] - u'0');
  return Value;
}

// The parameters of a node text, split at commas (missing ones read as "").
struct Params {
  std::vector<std::u16string_view> List;
  std::u16string_view operator[](std::size_t I) const { return I < List.size() ? List[I] : std::u16string_view(); }
};

Params Split(std::u16string_view S) {
  Params P;
  if (S.empty()) return P;
  std::size_t Start = 0;
  for (std::size_t I = 0; I <= S.size(); ++I) {
    if (I == S.size() || S[I] == u',') {
      P.List.push_back(S.substr(Start, I - Start));
      Start = I + 1;
    }
  }
  return P;
}

Bytes NewNode(UINT8 Type, UINT8 SubType, std::size_t Length) {
  Bytes Node(Length, 0);
  Node[0] = Type;
  Node[1] = SubType;
  Node[2] = static_cast<UINT8>(Length);
  Node[3] = static_cast<UINT8>(Length >> 8);
  return Node;
}

template <class T>
void Store(Bytes &Node, std::size_t Offset, T Value) {
  std::memcpy(Node.data() + Offset, &Value, sizeof(T));
}

bool ParseIpv4(std::u16string_view S, UINT8 *Ip) {
  UINT8 Out[4];
  std::size_t I = 0;
  for (int Part = 0; Part < 4; ++Part) {
    if (Part) {
      if (I >= S.size() || S[I] != u'.') return false;
      ++I;
    }
    unsigned Value = 0, Digits = 0;
    for (; I < S.size() && S[I] >= u'0' && S[I] <= u'9' && Digits < 4; ++I, ++Digits) Value = Value * 10 + (S[I] - u'0');
    if (Digits == 0 || Value > 255) return false;
    Out[Part] = static_cast<UINT8>(Value);
  }
  if (I != S.size()) return false;
  std::memcpy(Ip, Out, 4);
  return true;
}

bool ParseIpv6(std::u16string_view S, UINT8 *Ip) {
  std::vector<UINT16> Head, Tail;
  bool Compressed = false;
  std::size_t I = 0;
  if (S.substr(0, 2) == u"::") {
    Compressed = true;
    I = 2;
  }
  while (I < S.size()) {
    unsigned Value = 0, Digits = 0;
    for (; I < S.size() && Digits < 5; ++I, ++Digits) {
      char16_t C = S[I];
      int D = C >= u'0' && C <= u'9' ? C - u'0' : C >= u'a' && C <= u'f' ? C - u'a' + 10 : C >= u'A' && C <= u'F' ? C - u'A' + 10 : -1;
      if (D < 0) break;
      Value = Value << 4 | static_cast<unsigned>(D);
    }
    if (Digits == 0 || Digits > 4) return false;
    (Compressed ? Tail : Head).push_back(static_cast<UINT16>(Value));
    if (I == S.size()) break;
    if (S[I] != u':') return false;
    ++I;
    if (I < S.size() && S[I] == u':') {
      if (Compressed) return false;
      Compressed = true;
      ++I;
    } else if (I == S.size()) {
      return false;
    }
  }
  std::size_t Groups = Head.size() + Tail.size();
  if (Groups > 8 || (!Compressed && Groups != 8) || (Compressed && Groups == 8)) return false;
  UINT16 All[8] = {};
  for (std::size_t K = 0; K < Head.size(); ++K) All[K] = Head[K];
  for (std::size_t K = 0; K < Tail.size(); ++K) All[8 - Tail.size() + K] = Tail[K];
  for (int K = 0; K < 8; ++K) {
    Ip[2 * K] = static_cast<UINT8>(All[K] >> 8);
    Ip[2 * K + 1] = static_cast<UINT8>(All[K]);
  }
  return true;
}

bool ParseHex(std::u16string_view S, UINT8 *Out, std::size_t Count) {
  if (S.size() < Count * 2) return false;
  for (std::size_t I = 0; I < Count; ++I) {
    int V = 0;
    for (int K = 0; K < 2; ++K) {
      char16_t C = S[2 * I + K];
      int D = C >= u'0' && C <= u'9' ? C - u'0' : C >= u'a' && C <= u'f' ? C - u'a' + 10 : C >= u'A' && C <= u'F' ? C - u'A' + 10 : -1;
      if (D < 0) return false;
      V = V << 4 | D;
    }
    Out[I] = static_cast<UINT8>(V);
  }
  return true;
}

bool ParseGuidText(std::u16string_view S, UINT8 *Out) {
  std::string Ascii;
  for (char16_t C : S) {
    if (C > 0x7F) return false;
    Ascii += static_cast<char>(C);
  }
  EFI_GUID Guid;
  if (!ParseGuid(Ascii, Guid)) return false;
  std::memcpy(Out, &Guid, sizeof(Guid));
  return true;
}

UINT16 NetworkProtocol(std::u16string_view S) {
  if (S == u"UDP") return 17;
  if (S == u"TCP") return 6;
  return static_cast<UINT16>(Strtoi(S));
}

UINT32 EisaIdFromText(std::u16string_view S) {
  if (S.size() < 7) return 0;
  return ((UINT32(S[0] - u'@') & 0x1F) << 10 | (UINT32(S[1] - u'@') & 0x1F) << 5 | (UINT32(S[2] - u'@') & 0x1F)) |
         static_cast<UINT32>(Strtoi(u"0x" + std::u16string(S.substr(3, 4)))) << 16;
}

std::optional<Bytes> AcpiNode(UINT32 Number, std::u16string_view Uid) {
  Bytes N = NewNode(ACPI_DEVICE_PATH, ACPI_DP, sizeof(ACPI_HID_DEVICE_PATH));
  Store<UINT32>(N, 4, EisaPnpId(Number));
  Store<UINT32>(N, 8, static_cast<UINT32>(Strtoi(Uid)));
  return N;
}

std::optional<Bytes> GenericNode(UINT8 Type, const Params &P, std::size_t First) {
  std::u16string_view Data = P[First + 1];
  if (Data.size() % 2 != 0 || kHeader + Data.size() / 2 > 0xFFFF) return std::nullopt;
  Bytes N = NewNode(Type, static_cast<UINT8>(Strtoi(P[First])), kHeader + Data.size() / 2);
  if (!ParseHex(Data, N.data() + kHeader, Data.size() / 2)) return std::nullopt;
  return N;
}

std::optional<Bytes> FilePathNode(std::u16string_view Text) {
  std::size_t Length = kHeader + (Text.size() + 1) * 2;
  if (Length > 0xFFFF) return std::nullopt;
  Bytes N = NewNode(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Length);
  for (std::size_t I = 0; I < Text.size(); ++I) {
    N[kHeader + 2 * I] = static_cast<UINT8>(Text[I]);
    N[kHeader + 2 * I + 1] = static_cast<UINT8>(Text[I] >> 8);
  }
  return N;
}

// A node text "Name(params)"; params end at the first ')', as EDK II reads them.
std::optional<Bytes> ParseNode(std::u16string_view Text) {
  if (Text.empty()) return std::nullopt;
  std::size_t Open = Text.find(u'(');
  std::size_t Close = Open == std::u16string_view::npos ? Open : Text.find(u')', Open);
  if (Open == std::u16string_view::npos || Close == std::u16string_view::npos) return FilePathNode(Text);
  std::u16string_view Name = Text.substr(0, Open);
  std::u16string_view Raw = Text.substr(Open + 1, Close - Open - 1);
  Params P = Split(Raw);

  if (Name == u"Pci") {
    Bytes N = NewNode(HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof(PCI_DEVICE_PATH));
    N[5] = static_cast<UINT8>(Strtoi(P[0]));
    N[4] = static_cast<UINT8>(Strtoi(P[1]));
    return N;
  }
  if (Name == u"PciRoot") return AcpiNode(0x0A03, P[0]);
  if (Name == u"PcieRoot") return AcpiNode(0x0A08, P[0]);
  if (Name == u"Floppy") return AcpiNode(0x0604, P[0]);
  if (Name == u"Keyboard") return AcpiNode(0x0301, P[0]);
  if (Name == u"Serial") return AcpiNode(0x0501, P[0]);
  if (Name == u"ParallelPort") return AcpiNode(0x0401, P[0]);
  if (Name == u"Acpi") {
    Bytes N = NewNode(ACPI_DEVICE_PATH, ACPI_DP, sizeof(ACPI_HID_DEVICE_PATH));
    std::u16string_view Hid = P[0];
    // The text form of a HID that is no EISA id is its number.
    UINT32 Value = Hid.substr(0, 2) == u"0x" || Hid.substr(0, 2) == u"0X" ? static_cast<UINT32>(Strtoi(Hid)) : EisaIdFromText(Hid);
    Store<UINT32>(N, 4, Value);
    Store<UINT32>(N, 8, static_cast<UINT32>(Strtoi(P[1])));
    return N;
  }
  if (Name == u"MAC") {
    Bytes N = NewNode(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, sizeof(MAC_ADDR_DEVICE_PATH));
    N[36] = static_cast<UINT8>(Strtoi(P[1]));
    std::size_t Size = (N[36] == 0 || N[36] == 1) ? 6 : 32;
    if (!ParseHex(P[0], N.data() + 4, Size)) return std::nullopt;
    return N;
  }
  if (Name == u"IPv4") {
    Bytes N = NewNode(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, sizeof(IPv4_DEVICE_PATH));
    if (!P[0].empty() && !ParseIpv4(P[0], N.data() + 8)) return std::nullopt;
    Store<UINT16>(N, 16, NetworkProtocol(P[1]));
    N[18] = P[2] == u"Static" ? 1 : 0;
    if (!P[3].empty() && !ParseIpv4(P[3], N.data() + 4)) return std::nullopt;
    if (!P[4].empty() && !P[5].empty()) {
      if (!ParseIpv4(P[4], N.data() + 19) || !ParseIpv4(P[5], N.data() + 23)) return std::nullopt;
    }
    return N;
  }
  if (Name == u"IPv6") {
    Bytes N = NewNode(MESSAGING_DEVICE_PATH, MSG_IPv6_DP, sizeof(IPv6_DEVICE_PATH));
    if (!P[0].empty() && !ParseIpv6(P[0], N.data() + 20)) return std::nullopt;
    Store<UINT16>(N, 40, NetworkProtocol(P[1]));
    N[42] = P[2] == u"Static" ? 0 : P[2] == u"StatelessAutoConfigure" ? 1 : 2;
    if (!P[3].empty() && !ParseIpv6(P[3], N.data() + 4)) return std::nullopt;
    if (!P[4].empty() && !P[5].empty()) {
      N[43] = static_cast<UINT8>(Strtoi(P[4]));
      if (!ParseIpv6(P[5], N.data() + 44)) return std::nullopt;
    }
    return N;
  }
  if (Name == u"Dns") {
    if (P.List.empty()) return std::nullopt;
    bool V6 = P[0].find(u':') != std::u16string_view::npos;
    Bytes N = NewNode(MESSAGING_DEVICE_PATH, MSG_DNS_DP, sizeof(DNS_DEVICE_PATH) + 16 * P.List.size());
    N[4] = V6 ? 1 : 0;
    for (std::size_t I = 0; I < P.List.size(); ++I)
      if (!(V6 ? ParseIpv6(P[I], N.data() + 5 + 16 * I) : ParseIpv4(P[I], N.data() + 5 + 16 * I))) return std::nullopt;
    return N;
  }
  if (Name == u"Uri") {
    if (kHeader + Raw.size() > 0xFFFF) return std::nullopt;
    Bytes N = NewNode(MESSAGING_DEVICE_PATH, MSG_URI_DP, kHeader + Raw.size());
    for (std::size_t I = 0; I < Raw.size(); ++I) N[kHeader + I] = static_cast<UINT8>(Raw[I]);
    return N;
  }
  if (Name == u"Scsi") {
    Bytes N = NewNode(MESSAGING_DEVICE_PATH, kMsgScsi, kScsiLength);
    Store<UINT16>(N, 4, static_cast<UINT16>(Strtoi(P[0])));
    Store<UINT16>(N, 6, static_cast<UINT16>(Strtoi(P[1])));
    return N;
  }
  if (Name == u"USB") {
    Bytes N = NewNode(MESSAGING_DEVICE_PATH, kMsgUsb, kUsbLength);
    N[4] = static_cast<UINT8>(Strtoi(P[0]));
    N[5] = static_cast<UINT8>(Strtoi(P[1]));
    return N;
  }
  if (Name == u"NVMe") {
    Bytes N = NewNode(MESSAGING_DEVICE_PATH, kMsgNvme, kNvmeLength);
    Store<UINT32>(N, 4, static_cast<UINT32>(Strtoi(P[0])));
    // Eight hex bytes joined by '-', the first of them the EUI-64's last byte.
    std::u16string_view Eui = P[1];
    for (std::size_t I = 0; I < 8; ++I) {
      if (Eui.size() < 2 || !ParseHex(Eui, N.data() + 15 - I, 1)) return std::nullopt;
      Eui.remove_prefix(2);
      if (I < 7) {
        if (Eui.empty() || Eui[0] != u'-') return std::nullopt;
        Eui.remove_prefix(1);
      }
    }
    if (!Eui.empty()) return std::nullopt;
    return N;
  }
  if (Name == u"Sata") {
    Bytes N = NewNode(MESSAGING_DEVICE_PATH, MSG_SATA_DP, sizeof(SATA_DEVICE_PATH));
    Store<UINT16>(N, 4, static_cast<UINT16>(Strtoi(P[0])));
    Store<UINT16>(N, 6, static_cast<UINT16>(Strtoi(P[1])));
    Store<UINT16>(N, 8, static_cast<UINT16>(Strtoi(P[2])));
    return N;
  }
  if (Name == u"Vlan") {
    Bytes N = NewNode(MESSAGING_DEVICE_PATH, MSG_VLAN_DP, sizeof(VLAN_DEVICE_PATH));
    Store<UINT16>(N, 4, static_cast<UINT16>(Strtoi(P[0])));
    return N;
  }
  if (Name == u"Wi-Fi") {
    if (Raw.size() > 32) return std::nullopt;
    Bytes N = NewNode(MESSAGING_DEVICE_PATH, MSG_WIFI_DP, sizeof(WIFI_DEVICE_PATH));
    for (std::size_t I = 0; I < Raw.size(); ++I) N[4 + I] = static_cast<UINT8>(Raw[I]);
    return N;
  }
  if (Name == u"HD") {
    Bytes N = NewNode(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH));
    Store<UINT32>(N, 4, static_cast<UINT32>(Strtoi(P[0])));
    if (P[1] == u"MBR") {
      N[41] = SIGNATURE_TYPE_MBR;
      N[40] = MBR_TYPE_PCAT;
      Store<UINT32>(N, 24, static_cast<UINT32>(Strtoi(P[2])));
    } else if (P[1] == u"GPT") {
      N[41] = SIGNATURE_TYPE_GUID;
      N[40] = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
      if (!ParseGuidText(P[2], N.data() + 24)) return std::nullopt;
    } else {
      N[41] = static_cast<UINT8>(Strtoi(P[1]));
    }
    Store<UINT64>(N, 8, Strtoi(P[3]));
    Store<UINT64>(N, 16, Strtoi(P[4]));
    return N;
  }
  if (Name == u"FvFile" || Name == u"Fv") {
    Bytes N = NewNode(MEDIA_DEVICE_PATH, Name == u"Fv" ? MEDIA_PIWG_FW_VOL_DP : MEDIA_PIWG_FW_FILE_DP, 20);
    if (!ParseGuidText(P[0], N.data() + 4)) return std::nullopt;
    return N;
  }
  if (Name == u"Path") {
    if (P.List.size() < 2) return std::nullopt;
    return GenericNode(static_cast<UINT8>(Strtoi(P[0])), P, 1);
  }
  if (Name == u"HardwarePath") return GenericNode(HARDWARE_DEVICE_PATH, P, 0);
  if (Name == u"AcpiPath") return GenericNode(ACPI_DEVICE_PATH, P, 0);
  if (Name == u"Msg") return GenericNode(MESSAGING_DEVICE_PATH, P, 0);
  if (Name == u"MediaPath") return GenericNode(MEDIA_DEVICE_PATH, P, 0);
  if (Name == u"BbsPath") return GenericNode(BBS_DEVICE_PATH, P, 0);
  // Text that names no node is a file path, as EDK II reads it.
  return FilePathNode(Text);
}

void AppendEnd(Bytes &Path, UINT8 SubType) {
  Bytes End = NewNode(END_DEVICE_PATH_TYPE, SubType, kHeader);
  Path.insert(Path.end(), End.begin(), End.end());
}

CHAR16 *ToPool(const std::u16string &Text) {
  VOID *Memory = nullptr;
  std::size_t Size = (Text.size() + 1) * sizeof(CHAR16);
  if (EFI_ERROR(Platform::Active().Pool().Allocate(EfiBootServicesData, Size, &Memory))) return nullptr;
  std::memcpy(Memory, Text.c_str(), Size);
  return static_cast<CHAR16 *>(Memory);
}

EFI_DEVICE_PATH_PROTOCOL *ToPool(const Bytes &Path) {
  VOID *Memory = nullptr;
  if (EFI_ERROR(Platform::Active().Pool().Allocate(EfiBootServicesData, Path.size(), &Memory))) return nullptr;
  std::memcpy(Memory, Path.data(), Path.size());
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Memory);
}

std::u16string_view TextOf(const CHAR16 *Text) {
  std::size_t N = 0;
  while (Text[N] != 0) {
    if (++N == kProtocolWalkLimit) return {};
  }
  return std::u16string_view(Text, N);
}

CHAR16 *EFIAPI ConvertDeviceNodeToText(const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN DisplayOnly, BOOLEAN) {
  if (Node == nullptr) return nullptr;
  auto Text = DeviceNodeToText(Node, kProtocolWalkLimit, DisplayOnly);
  return Text ? ToPool(*Text) : nullptr;
}

CHAR16 *EFIAPI ConvertDevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN DisplayOnly, BOOLEAN) {
  if (Path == nullptr) return nullptr;
  auto Text = DevicePathToText(Path, kProtocolWalkLimit, DisplayOnly);
  return Text ? ToPool(*Text) : nullptr;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI ConvertTextToDeviceNode(const CHAR16 *Text) {
  if (Text == nullptr || Text[0] == 0) return nullptr;
  auto Node = TextToDeviceNode(TextOf(Text));
  return Node ? ToPool(*Node) : nullptr;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI ConvertTextToDevicePath(const CHAR16 *Text) {
  if (Text == nullptr || Text[0] == 0) return nullptr;
  auto Path = TextToDevicePath(TextOf(Text));
  return Path ? ToPool(*Path) : nullptr;
}

constinit EFI_DEVICE_PATH_TO_TEXT_PROTOCOL gToText = {ConvertDeviceNodeToText, ConvertDevicePathToText};
constinit EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL gFromText = {ConvertTextToDeviceNode, ConvertTextToDevicePath};

}  // namespace

EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *DevicePathToTextProtocol() { return &gToText; }
EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *DevicePathFromTextProtocol() { return &gFromText; }

std::size_t DevicePathSize(const void *Path, std::size_t MaximumBytes) {
  auto Bytes = static_cast<const UINT8 *>(Path);
  std::size_t Offset = 0;
  for (;;) {
    const UINT8 *Node = Bytes + Offset;
    if (!WholeNode(Node, Offset, MaximumBytes)) return 0;
    Offset += NodeLength(Node);
    if (Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return Offset;
  }
}

std::optional<std::u16string> DeviceNodeToText(const void *Node, std::size_t MaximumBytes, bool DisplayOnly) {
  auto Bytes = static_cast<const UINT8 *>(Node);
  if (!WholeNode(Bytes, 0, MaximumBytes)) return std::nullopt;
  std::u16string Out;
  NodeText(Out, Bytes, DisplayOnly);
  return Out;
}

std::optional<std::u16string> DevicePathToText(const void *Path, std::size_t MaximumBytes, bool DisplayOnly) {
  auto Bytes = static_cast<const UINT8 *>(Path);
  std::u16string Out;
  std::size_t Offset = 0;
  for (;;) {
    const UINT8 *Node = Bytes + Offset;
    if (!WholeNode(Node, Offset, MaximumBytes)) return std::nullopt;
    if (Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return Out;
    bool Instance = Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_INSTANCE_DEVICE_PATH_SUBTYPE;
    // EDK II's check for a preceding ',' looks one past the text, so the node after an
    // end-instance node gets its '/' as well: "A,/B".
    if (!Out.empty() && !Instance) Out += u'/';
    NodeText(Out, Node, DisplayOnly);
    Offset += NodeLength(Node);
  }
}

std::optional<std::vector<UINT8>> TextToDeviceNode(std::u16string_view Text) { return ParseNode(Text); }

std::optional<std::vector<UINT8>> TextToDevicePath(std::u16string_view Text) {
  Bytes Path;
  std::size_t I = 0;
  for (;;) {
    // Separators and stray parentheses between nodes are skipped, as EDK II does.
    while (I < Text.size() && (Text[I] == u'/' || Text[I] == u',' || Text[I] == u'(' || Text[I] == u')')) ++I;
    if (I >= Text.size()) break;
    std::size_t Start = I;
    int Depth = 0;
    for (; I < Text.size(); ++I) {
      char16_t C = Text[I];
      if ((C == u'/' || C == u',') && Depth == 0) break;
      if (C == u'(') ++Depth;
      else if (C == u')') --Depth;
    }
    if (Depth != 0) return std::nullopt;
    auto Node = ParseNode(Text.substr(Start, I - Start));
    if (!Node) return std::nullopt;
    if (Path.size() + Node->size() + 2 * kHeader > 0x100000) return std::nullopt;
    Path.insert(Path.end(), Node->begin(), Node->end());
    if (I < Text.size() && Text[I] == u',') {
      AppendEnd(Path, END_INSTANCE_DEVICE_PATH_SUBTYPE);
      ++I;
    } else if (I < Text.size()) {
      ++I;
    }
  }
  AppendEnd(Path, END_ENTIRE_DEVICE_PATH_SUBTYPE);
  return Path;
}

}  // namespace sim
