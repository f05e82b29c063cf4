#include "sim/DevicePathText.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>

#include "sim/Platform.h"
#include "sim/Text.h"

namespace sim {

namespace {

// A caller of the protocols gives no size; this bounds the walk.
constexpr std::size_t kProtocolWalkLimit = 0x100000;
constexpr std::size_t kHeader = sizeof(EFI_DEVICE_PATH_PROTOCOL);
constexpr std::size_t kMaximumNodeLength = 0xFFFF;
constexpr std::size_t kIpAddressSize = 16;  // one EFI_IP_ADDRESS in a DNS node

using Bytes = std::vector<UINT8>;

UINT16 NodeLength(const UINT8 *Node) { return static_cast<UINT16>(Node[2] | Node[3] << 8); }

// A node whole within its buffer. Its kind's struct is read from a zeroed,
// aligned copy of at most the node's own bytes (EDK II too prints from a copy
// of each node), so no view reads past the node.
struct NodeView {
  const UINT8 *Data;
  std::size_t Length;

  UINT8 Type() const { return Data[0]; }
  UINT8 SubType() const { return Data[1]; }

  template <class T>
  T As() const {
    T Value{};
    std::memcpy(&Value, Data, std::min(Length, sizeof(T)));
    return Value;
  }

  // A little-endian number of Width bytes at Offset; bytes past the node read 0.
  UINT64 Number(std::size_t Offset, std::size_t Width) const {
    UINT64 Value = 0;
    for (std::size_t I = Width; I-- > 0;) Value = Value << 8 | (Offset + I < Length ? Data[Offset + I] : 0);
    return Value;
  }
};

// ----- Text pieces --------------------------------------------------------------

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

void AddGuid(std::u16string &Out, const EFI_GUID &Guid) { Out += Utf16(GuidText(Guid)); }

// ASCII bytes up to Count or a NUL, whichever comes first.
void AddAscii(std::u16string &Out, const UINT8 *Text, std::size_t Count) {
  for (std::size_t I = 0; I < Count && Text[I] != 0; ++I) Out += static_cast<char16_t>(Text[I]);
}

// ----- Reading text ---------------------------------------------------------------

bool IsHexDigit(char16_t C) { return (C >= u'0' && C <= u'9') || (C >= u'a' && C <= u'f') || (C >= u'A' && C <= u'F'); }
unsigned HexDigit(char16_t C) { return C <= u'9' ? C - u'0' : (C | 0x20) - u'a' + 10; }

constexpr UINT64 kAllOnes = std::numeric_limits<UINT64>::max();

std::size_t SkipPadAndZeros(std::u16string_view S) {
  std::size_t I = 0;
  while (I < S.size() && (S[I] == u' ' || S[I] == u'\t')) ++I;
  while (I < S.size() && S[I] == u'0') ++I;
  return I;
}

// Hexadecimal after spaces, tabs and zeros, with an optional "x" after a zero;
// a value beyond 64 bits reads as all ones.
UINT64 HexNumber(std::u16string_view S) {
  std::size_t I = SkipPadAndZeros(S);
  if (I < S.size() && (S[I] == u'x' || S[I] == u'X')) {
    if (I == 0 || S[I - 1] != u'0') return 0;
    ++I;
  }
  UINT64 Value = 0;
  for (; I < S.size() && IsHexDigit(S[I]); ++I) {
    if (Value > (kAllOnes - HexDigit(S[I])) >> 4) return kAllOnes;
    Value = Value << 4 | HexDigit(S[I]);
  }
  return Value;
}

UINT64 DecimalNumber(std::u16string_view S) {
  UINT64 Value = 0;
  for (std::size_t I = SkipPadAndZeros(S); I < S.size() && S[I] >= u'0' && S[I] <= u'9'; ++I) {
    unsigned Digit = S[I] - u'0';
    if (Value > (kAllOnes - Digit) / 10) return kAllOnes;
    Value = Value * 10 + Digit;
  }
  return Value;
}

// A number parameter as EDK II reads it: hexadecimal when an "x" follows the
// leading spaces (not tabs) and zeros, else decimal; reading stops at the first
// character that is no digit.
UINT64 Strtoi(std::u16string_view S) {
  std::size_t I = 0;
  while (I < S.size() && S[I] == u' ') ++I;
  while (I < S.size() && S[I] == u'0') ++I;
  bool Hex = I < S.size() && (S[I] == u'x' || S[I] == u'X');
  return Hex ? HexNumber(S) : DecimalNumber(S);
}

// The parameters of a node text, split at commas (missing ones read as "").
struct Params {
  std::vector<std::u16string_view> List;
  std::u16string_view operator[](std::size_t I) const { return I < List.size() ? List[I] : std::u16string_view(); }
  std::size_t Count() const { return List.size(); }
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
    for (; I < S.size() && Digits < 5 && IsHexDigit(S[I]); ++I, ++Digits) Value = Value << 4 | HexDigit(S[I]);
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

// Count bytes from the first 2 * Count hex digits of S (more may follow).
bool ParseHex(std::u16string_view S, UINT8 *Out, std::size_t Count) {
  if (S.size() < Count * 2) return false;
  for (std::size_t I = 0; I < 2 * Count; ++I)
    if (!IsHexDigit(S[I])) return false;
  for (std::size_t I = 0; I < Count; ++I) Out[I] = static_cast<UINT8>(HexDigit(S[2 * I]) << 4 | HexDigit(S[2 * I + 1]));
  return true;
}

bool ParseGuidText(std::u16string_view S, EFI_GUID &Guid) {
  std::string Ascii;
  for (char16_t C : S) {
    if (C > 0x7F) return false;
    Ascii += static_cast<char>(C);
  }
  return ParseGuid(Ascii, Guid);
}

UINT16 NetworkProtocol(std::u16string_view S) {
  if (S == u"UDP") return 17;
  if (S == u"TCP") return 6;
  return static_cast<UINT16>(Strtoi(S));
}

// "PNP0A03": three letters compressed into the low word, the hexadecimal
// product number shifted into the high word (characters missing from a short
// text read as NUL).
UINT32 EisaIdFromText(std::u16string_view S) {
  auto Letter = [&](std::size_t I) { return (static_cast<UINT32>(I < S.size() ? S[I] : 0) - u'A' + 1) & 0x1F; };
  UINT64 Number = S.size() > 3 ? HexNumber(S.substr(3)) : 0;
  return (Letter(0) << 10 | Letter(1) << 5 | Letter(2)) + static_cast<UINT32>(Number << 16);
}

// ----- The node kinds ------------------------------------------------------------------

Bytes NewNode(UINT8 Type, UINT8 SubType, std::size_t Length) {
  Bytes Node(Length, 0);
  Node[0] = Type;
  Node[1] = SubType;
  Node[2] = static_cast<UINT8>(Length);
  Node[3] = static_cast<UINT8>(Length >> 8);
  return Node;
}

// A fixed-size node built as its struct; the header is set here.
template <class T>
Bytes NodeBytes(UINT8 Type, UINT8 SubType, const T &Node) {
  Bytes Out(sizeof(T));
  std::memcpy(Out.data(), &Node, sizeof(T));
  Out[0] = Type;
  Out[1] = SubType;
  Out[2] = static_cast<UINT8>(sizeof(T));
  Out[3] = static_cast<UINT8>(sizeof(T) >> 8);
  return Out;
}

void StoreNumber(Bytes &Node, std::size_t Offset, std::size_t Width, UINT64 Value) {
  for (std::size_t I = 0; I < Width; ++I) Node[Offset + I] = static_cast<UINT8>(Value >> 8 * I);
}

// How a field's value is written: "0x1C", "12" or a GUID in registry form.
enum class Form : UINT8 { Hex, Decimal, Guid };

// One parameter of a node text: where the value sits in the node.
struct Field {
  std::size_t Offset;
  std::size_t Width;
  Form Shape;
};
#define NODE_FIELD(Struct, Member, Shape) (Field{offsetof(Struct, Member), sizeof(Struct::Member), Form::Shape})

// A field whose value tells nodes of the same type and subtype apart (the HID
// of PciRoot, Floppy...).
struct Selector {
  Field Where;
  UINT64 Value;
};

struct NodeKind;
using ToTextFunction = void (*)(std::u16string &Out, const NodeKind &Kind, const NodeView &Node, bool DisplayOnly);
using FromTextFunction = std::optional<Bytes> (*)(const NodeKind &Kind, const Params &P, std::u16string_view Text);

constexpr int kAny = -1;

// One kind of node: how it is recognised, how long it must be, and its text.
// A kind without functions of its own is written Name(field,field,...) and
// read back the same way.
struct NodeKind {
  int Type;                    // kAny: a node of every type
  int SubType;                 // kAny: every subtype of Type
  std::u16string_view Name;    // the node name in text; empty: the text names no node
  std::size_t MinimumLength;   // a shorter node is malformed
  std::size_t Length = 0;      // the node from-text builds from the fields
  std::optional<Selector> Selects = std::nullopt;
  std::vector<Field> Fields = {};
  ToTextFunction ToText = nullptr;
  FromTextFunction FromText = nullptr;

  bool Matches(const NodeView &Node) const {
    return (Type == kAny || Type == Node.Type()) && (SubType == kAny || SubType == Node.SubType()) &&
           (!Selects || Node.Number(Selects->Where.Offset, Selects->Where.Width) == Selects->Value);
  }
};

void FieldsToText(std::u16string &Out, const NodeKind &Kind, const NodeView &Node) {
  Out += Kind.Name;
  Out += u'(';
  for (std::size_t I = 0; I < Kind.Fields.size(); ++I) {
    const Field &F = Kind.Fields[I];
    if (I) Out += u',';
    if (F.Shape == Form::Guid) {
      EFI_GUID Guid;
      std::memcpy(&Guid, Node.Data + F.Offset, sizeof(Guid));
      AddGuid(Out, Guid);
    } else {
      Add(Out, F.Shape == Form::Hex ? "0x%llX" : "%llu", static_cast<unsigned long long>(Node.Number(F.Offset, F.Width)));
    }
  }
  Out += u')';
}

std::optional<Bytes> FieldsFromText(const NodeKind &Kind, const Params &P) {
  Bytes Node = NewNode(static_cast<UINT8>(Kind.Type), static_cast<UINT8>(Kind.SubType), Kind.Length);
  if (Kind.Selects) StoreNumber(Node, Kind.Selects->Where.Offset, Kind.Selects->Where.Width, Kind.Selects->Value);
  for (std::size_t I = 0; I < Kind.Fields.size(); ++I) {
    const Field &F = Kind.Fields[I];
    if (F.Shape == Form::Guid) {
      EFI_GUID Guid;
      if (!ParseGuidText(P[I], Guid)) return std::nullopt;
      std::memcpy(Node.data() + F.Offset, &Guid, sizeof(Guid));
    } else {
      StoreNumber(Node, F.Offset, F.Width, Strtoi(P[I]));
    }
  }
  return Node;
}

// ACPI_HID nodes with no name of their own: an EISA id as "PNPxxxx", any
// other HID as its number.
void AcpiToText(std::u16string &Out, const NodeKind &, const NodeView &Node, bool) {
  const auto Acpi = Node.As<ACPI_HID_DEVICE_PATH>();
  if ((Acpi.HID & 0xFFFF) == PNP_EISA_ID_CONST) Add(Out, "Acpi(PNP%04X,0x%X)", Acpi.HID >> 16, Acpi.UID);
  else Add(Out, "Acpi(0x%08X,0x%X)", Acpi.HID, Acpi.UID);
}

// The HID is always read as an EISA id, so the text of a HID that is none
// ("0x12345678") does not read back to the same HID.
std::optional<Bytes> AcpiFromText(const NodeKind &Kind, const Params &P, std::u16string_view) {
  ACPI_HID_DEVICE_PATH Acpi{};
  Acpi.HID = EisaIdFromText(P[0]);
  Acpi.UID = static_cast<UINT32>(Strtoi(P[1]));
  return NodeBytes(ACPI_DEVICE_PATH, static_cast<UINT8>(Kind.SubType), Acpi);
}

// The address is 6 bytes for Ethernet (IfType 0 or 1), else all 32.
std::size_t MacAddressSize(UINT8 IfType) { return IfType == 0 || IfType == 1 ? 6 : sizeof(MAC_ADDR_DEVICE_PATH::MacAddress); }

void MacToText(std::u16string &Out, const NodeKind &, const NodeView &Node, bool) {
  const auto Mac = Node.As<MAC_ADDR_DEVICE_PATH>();
  Add(Out, "MAC(");
  for (std::size_t I = 0; I < MacAddressSize(Mac.IfType); ++I) Add(Out, "%02X", Mac.MacAddress[I]);
  Add(Out, ",0x%X)", Mac.IfType);
}

std::optional<Bytes> MacFromText(const NodeKind &, const Params &P, std::u16string_view) {
  MAC_ADDR_DEVICE_PATH Mac{};
  Mac.IfType = static_cast<UINT8>(Strtoi(P[1]));
  if (!ParseHex(P[0], Mac.MacAddress, MacAddressSize(Mac.IfType))) return std::nullopt;
  return NodeBytes(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Mac);
}

// The older node ends before the gateway; its text leaves gateway and mask out.
void Ipv4ToText(std::u16string &Out, const NodeKind &, const NodeView &Node, bool DisplayOnly) {
  const auto Ip = Node.As<IPv4_DEVICE_PATH>();
  Add(Out, "IPv4(");
  AddIpv4(Out, Ip.RemoteIpAddress);
  if (!DisplayOnly) {
    Add(Out, ",");
    AddProtocol(Out, Ip.Protocol);
    Add(Out, Ip.StaticIpAddress ? ",Static," : ",DHCP,");
    AddIpv4(Out, Ip.LocalIpAddress);
    if (Node.Length == sizeof(IPv4_DEVICE_PATH)) {
      Add(Out, ",");
      AddIpv4(Out, Ip.GatewayIpAddress);
      Add(Out, ",");
      AddIpv4(Out, Ip.SubnetMask);
    }
  }
  Add(Out, ")");
}

std::optional<Bytes> Ipv4FromText(const NodeKind &, const Params &P, std::u16string_view) {
  IPv4_DEVICE_PATH Ip{};
  if (!P[0].empty() && !ParseIpv4(P[0], Ip.RemoteIpAddress)) return std::nullopt;
  Ip.Protocol = NetworkProtocol(P[1]);
  Ip.StaticIpAddress = P[2] == u"Static" ? 1 : 0;
  if (!P[3].empty() && !ParseIpv4(P[3], Ip.LocalIpAddress)) return std::nullopt;
  if (!P[4].empty() && !P[5].empty()) {
    if (!ParseIpv4(P[4], Ip.GatewayIpAddress) || !ParseIpv4(P[5], Ip.SubnetMask)) return std::nullopt;
  }
  return NodeBytes(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Ip);
}

// The older node ends before the prefix length; its text leaves prefix and
// gateway out.
void Ipv6ToText(std::u16string &Out, const NodeKind &, const NodeView &Node, bool DisplayOnly) {
  const auto Ip = Node.As<IPv6_DEVICE_PATH>();
  Add(Out, "IPv6(");
  AddIpv6(Out, Ip.RemoteIpAddress);
  if (!DisplayOnly) {
    Add(Out, ",");
    AddProtocol(Out, Ip.Protocol);
    Add(Out, Ip.IpAddressOrigin == 0   ? ",Static,"
             : Ip.IpAddressOrigin == 1 ? ",StatelessAutoConfigure,"
                                       : ",StatefulAutoConfigure,");
    AddIpv6(Out, Ip.LocalIpAddress);
    if (Node.Length == sizeof(IPv6_DEVICE_PATH)) {
      Add(Out, ",0x%X,", Ip.PrefixLength);
      AddIpv6(Out, Ip.GatewayIpAddress);
    }
  }
  Add(Out, ")");
}

std::optional<Bytes> Ipv6FromText(const NodeKind &, const Params &P, std::u16string_view) {
  IPv6_DEVICE_PATH Ip{};
  if (!P[0].empty() && !ParseIpv6(P[0], Ip.RemoteIpAddress)) return std::nullopt;
  Ip.Protocol = NetworkProtocol(P[1]);
  Ip.IpAddressOrigin = P[2] == u"Static" ? 0 : P[2] == u"StatelessAutoConfigure" ? 1 : 2;
  if (!P[3].empty() && !ParseIpv6(P[3], Ip.LocalIpAddress)) return std::nullopt;
  if (!P[4].empty() && !P[5].empty()) {
    Ip.PrefixLength = static_cast<UINT8>(Strtoi(P[4]));
    if (!ParseIpv6(P[5], Ip.GatewayIpAddress)) return std::nullopt;
  }
  return NodeBytes(MESSAGING_DEVICE_PATH, MSG_IPv6_DP, Ip);
}

void DnsToText(std::u16string &Out, const NodeKind &, const NodeView &Node, bool) {
  const bool V6 = Node.As<DNS_DEVICE_PATH>().IsIPv6 != 0;
  const std::size_t Count = (Node.Length - sizeof(DNS_DEVICE_PATH)) / kIpAddressSize;
  Add(Out, "Dns(");
  for (std::size_t I = 0; I < Count; ++I) {
    if (I) Add(Out, ",");
    const UINT8 *Address = Node.Data + sizeof(DNS_DEVICE_PATH) + kIpAddressSize * I;
    if (V6) AddIpv6(Out, Address);
    else AddIpv4(Out, Address);
  }
  Add(Out, ")");
}

// The kind of every address follows from the first one.
std::optional<Bytes> DnsFromText(const NodeKind &, const Params &P, std::u16string_view) {
  if (P.Count() == 0) return std::nullopt;
  const bool V6 = P[0].find(u':') != std::u16string_view::npos;
  Bytes Node = NewNode(MESSAGING_DEVICE_PATH, MSG_DNS_DP, sizeof(DNS_DEVICE_PATH) + kIpAddressSize * P.Count());
  Node[offsetof(DNS_DEVICE_PATH, IsIPv6)] = V6 ? 1 : 0;
  for (std::size_t I = 0; I < P.Count(); ++I) {
    UINT8 *Address = Node.data() + sizeof(DNS_DEVICE_PATH) + kIpAddressSize * I;
    if (!(V6 ? ParseIpv6(P[I], Address) : ParseIpv4(P[I], Address))) return std::nullopt;
  }
  return Node;
}

// The bytes up to the node's end or a NUL, whichever comes first.
void UriToText(std::u16string &Out, const NodeKind &, const NodeView &Node, bool) {
  Add(Out, "Uri(");
  AddAscii(Out, Node.Data + sizeof(URI_DEVICE_PATH), Node.Length - sizeof(URI_DEVICE_PATH));
  Add(Out, ")");
}

// The whole parameter text, commas included; no NUL is stored.
std::optional<Bytes> UriFromText(const NodeKind &, const Params &, std::u16string_view Text) {
  if (sizeof(URI_DEVICE_PATH) + Text.size() > kMaximumNodeLength) return std::nullopt;
  Bytes Node = NewNode(MESSAGING_DEVICE_PATH, MSG_URI_DP, sizeof(URI_DEVICE_PATH) + Text.size());
  for (std::size_t I = 0; I < Text.size(); ++I) Node[sizeof(URI_DEVICE_PATH) + I] = static_cast<UINT8>(Text[I]);
  return Node;
}

// The EUI-64 is written from its last byte to its first, joined by '-'.
void NvmeToText(std::u16string &Out, const NodeKind &, const NodeView &Node, bool) {
  const auto Nvme = Node.As<NVME_NAMESPACE_DEVICE_PATH>();
  Add(Out, "NVMe(0x%X,", Nvme.NamespaceId);
  for (int I = 7; I >= 0; --I) Add(Out, I == 7 ? "%02X" : "-%02X", static_cast<unsigned>(Nvme.NamespaceUuid >> 8 * I & 0xFF));
  Add(Out, ")");
}

std::optional<Bytes> NvmeFromText(const NodeKind &, const Params &P, std::u16string_view) {
  NVME_NAMESPACE_DEVICE_PATH Nvme{};
  Nvme.NamespaceId = static_cast<UINT32>(Strtoi(P[0]));
  std::u16string_view Eui = P[1];
  UINT64 Uuid = 0;
  for (int I = 0; I < 8; ++I) {
    UINT8 Byte;
    if (!ParseHex(Eui, &Byte, 1)) return std::nullopt;
    Uuid = Uuid << 8 | Byte;
    Eui.remove_prefix(2);
    if (I < 7) {
      if (Eui.empty() || Eui[0] != u'-') return std::nullopt;
      Eui.remove_prefix(1);
    }
  }
  if (!Eui.empty()) return std::nullopt;
  Nvme.NamespaceUuid = Uuid;
  return NodeBytes(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, Nvme);
}

void WifiToText(std::u16string &Out, const NodeKind &, const NodeView &Node, bool) {
  const auto Wifi = Node.As<WIFI_DEVICE_PATH>();
  Add(Out, "Wi-Fi(");
  AddAscii(Out, Wifi.SSId, sizeof(Wifi.SSId));
  Add(Out, ")");
}

// The SSID is the first parameter: EDK II cuts it at a comma as any other.
std::optional<Bytes> WifiFromText(const NodeKind &, const Params &P, std::u16string_view) {
  WIFI_DEVICE_PATH Wifi{};
  if (P[0].size() > sizeof(Wifi.SSId)) return std::nullopt;
  for (std::size_t I = 0; I < P[0].size(); ++I) Wifi.SSId[I] = static_cast<UINT8>(P[0][I]);
  return NodeBytes(MESSAGING_DEVICE_PATH, MSG_WIFI_DP, Wifi);
}

// EDK II writes the partition number as a signed number, start and size in
// the display-only form too.
void HardDriveToText(std::u16string &Out, const NodeKind &, const NodeView &Node, bool) {
  const auto Hd = Node.As<HARDDRIVE_DEVICE_PATH>();
  const int Partition = static_cast<INT32>(Hd.PartitionNumber);
  if (Hd.SignatureType == SIGNATURE_TYPE_MBR) {
    UINT32 Signature;
    std::memcpy(&Signature, Hd.Signature, sizeof(Signature));
    Add(Out, "HD(%d,MBR,0x%08X", Partition, Signature);
  } else if (Hd.SignatureType == SIGNATURE_TYPE_GUID) {
    EFI_GUID Guid;
    std::memcpy(&Guid, Hd.Signature, sizeof(Guid));
    Add(Out, "HD(%d,GPT,", Partition);
    AddGuid(Out, Guid);
  } else {
    Add(Out, "HD(%d,%u,0", Partition, Hd.SignatureType);
  }
  Add(Out, ",0x%llX,0x%llX)", static_cast<unsigned long long>(Hd.PartitionStart), static_cast<unsigned long long>(Hd.PartitionSize));
}

std::optional<Bytes> HardDriveFromText(const NodeKind &, const Params &P, std::u16string_view) {
  HARDDRIVE_DEVICE_PATH Hd{};
  Hd.PartitionNumber = static_cast<UINT32>(Strtoi(P[0]));
  if (P[1] == u"MBR") {
    Hd.SignatureType = SIGNATURE_TYPE_MBR;
    Hd.MBRType = MBR_TYPE_PCAT;
    const auto Signature = static_cast<UINT32>(Strtoi(P[2]));
    std::memcpy(Hd.Signature, &Signature, sizeof(Signature));
  } else if (P[1] == u"GPT") {
    Hd.SignatureType = SIGNATURE_TYPE_GUID;
    Hd.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
    EFI_GUID Guid;
    if (!ParseGuidText(P[2], Guid)) return std::nullopt;
    std::memcpy(Hd.Signature, &Guid, sizeof(Guid));
  } else {
    Hd.SignatureType = static_cast<UINT8>(Strtoi(P[1]));
  }
  Hd.PartitionStart = Strtoi(P[3]);
  Hd.PartitionSize = Strtoi(P[4]);
  return NodeBytes(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, Hd);
}

// The path name itself, up to its NUL or the node's end.
void FilePathToText(std::u16string &Out, const NodeKind &, const NodeView &Node, bool) {
  for (std::size_t I = sizeof(FILEPATH_DEVICE_PATH); I + 1 < Node.Length; I += 2) {
    const auto C = static_cast<char16_t>(Node.Data[I] | Node.Data[I + 1] << 8);
    if (C == 0) break;
    Out += C;
  }
}

// Text that names no node: the whole of it, NUL-terminated.
std::optional<Bytes> FilePathFromText(const NodeKind &, const Params &, std::u16string_view Text) {
  const std::size_t Length = sizeof(FILEPATH_DEVICE_PATH) + (Text.size() + 1) * sizeof(CHAR16);
  if (Length > kMaximumNodeLength) return std::nullopt;
  Bytes Node = NewNode(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Length);
  for (std::size_t I = 0; I < Text.size(); ++I) StoreNumber(Node, sizeof(FILEPATH_DEVICE_PATH) + 2 * I, 2, Text[I]);
  return Node;
}

void EndInstanceToText(std::u16string &Out, const NodeKind &, const NodeView &, bool) { Out += u','; }

// A node no other kind describes: its name (with the type when the type has
// no name), the subtype, then the bytes after the header in hexadecimal.
void GenericToText(std::u16string &Out, const NodeKind &Kind, const NodeView &Node, bool) {
  Out += Kind.Name;
  if (Kind.Type == kAny) Add(Out, "(%u,%u", Node.Type(), Node.SubType());
  else Add(Out, "(%u", Node.SubType());
  if (Node.Length > kHeader) {
    Add(Out, ",");
    for (std::size_t I = kHeader; I < Node.Length; ++I) Add(Out, "%02X", Node.Data[I]);
  }
  Add(Out, ")");
}

std::optional<Bytes> GenericFromText(const NodeKind &Kind, const Params &P, std::u16string_view) {
  std::size_t First = 0;
  UINT8 Type = static_cast<UINT8>(Kind.Type);
  if (Kind.Type == kAny) {
    if (P.Count() < 2) return std::nullopt;
    Type = static_cast<UINT8>(Strtoi(P[0]));
    First = 1;
  }
  std::u16string_view Data = P[First + 1];
  if (Data.size() % 2 != 0 || kHeader + Data.size() / 2 > kMaximumNodeLength) return std::nullopt;
  Bytes Node = NewNode(Type, static_cast<UINT8>(Strtoi(P[First])), kHeader + Data.size() / 2);
  if (!ParseHex(Data, Node.data() + kHeader, Data.size() / 2)) return std::nullopt;
  return Node;
}

NodeKind AcpiNamed(std::u16string_view Name, UINT32 PnpNumber) {
  return {.Type = ACPI_DEVICE_PATH,
          .SubType = ACPI_DP,
          .Name = Name,
          .MinimumLength = sizeof(ACPI_HID_DEVICE_PATH),
          .Length = sizeof(ACPI_HID_DEVICE_PATH),
          .Selects = Selector{NODE_FIELD(ACPI_HID_DEVICE_PATH, HID, Hex), EisaPnpId(PnpNumber)},
          .Fields = {NODE_FIELD(ACPI_HID_DEVICE_PATH, UID, Hex)}};
}

NodeKind Custom(UINT8 Type, UINT8 SubType, std::u16string_view Name, std::size_t MinimumLength, ToTextFunction ToText,
                FromTextFunction FromText) {
  return {.Type = Type, .SubType = SubType, .Name = Name, .MinimumLength = MinimumLength, .ToText = ToText, .FromText = FromText};
}

NodeKind GenericOf(int Type, std::u16string_view Name) {
  return {.Type = Type, .SubType = kAny, .Name = Name, .MinimumLength = kHeader, .ToText = GenericToText, .FromText = GenericFromText};
}

// Every node kind, searched in order: a node takes the first kind it matches,
// a node text the kind of its name, and text naming no kind is a file path.
const std::vector<NodeKind> &Kinds() {
  static const std::vector<NodeKind> Table = {
      {.Type = HARDWARE_DEVICE_PATH,
       .SubType = HW_PCI_DP,
       .Name = u"Pci",
       .MinimumLength = sizeof(PCI_DEVICE_PATH),
       .Length = sizeof(PCI_DEVICE_PATH),
       .Fields = {NODE_FIELD(PCI_DEVICE_PATH, Device, Hex), NODE_FIELD(PCI_DEVICE_PATH, Function, Hex)}},
      AcpiNamed(u"PciRoot", 0x0A03),
      AcpiNamed(u"PcieRoot", 0x0A08),
      AcpiNamed(u"Floppy", 0x0604),
      AcpiNamed(u"Keyboard", 0x0301),
      AcpiNamed(u"Serial", 0x0501),
      AcpiNamed(u"ParallelPort", 0x0401),
      Custom(ACPI_DEVICE_PATH, ACPI_DP, u"Acpi", sizeof(ACPI_HID_DEVICE_PATH), AcpiToText, AcpiFromText),
      {.Type = MESSAGING_DEVICE_PATH,
       .SubType = MSG_SCSI_DP,
       .Name = u"Scsi",
       .MinimumLength = sizeof(SCSI_DEVICE_PATH),
       .Length = sizeof(SCSI_DEVICE_PATH),
       .Fields = {NODE_FIELD(SCSI_DEVICE_PATH, Pun, Hex), NODE_FIELD(SCSI_DEVICE_PATH, Lun, Hex)}},
      {.Type = MESSAGING_DEVICE_PATH,
       .SubType = MSG_USB_DP,
       .Name = u"USB",
       .MinimumLength = sizeof(USB_DEVICE_PATH),
       .Length = sizeof(USB_DEVICE_PATH),
       .Fields = {NODE_FIELD(USB_DEVICE_PATH, ParentPortNumber, Hex), NODE_FIELD(USB_DEVICE_PATH, InterfaceNumber, Hex)}},
      Custom(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, u"NVMe", sizeof(NVME_NAMESPACE_DEVICE_PATH), NvmeToText, NvmeFromText),
      {.Type = MESSAGING_DEVICE_PATH,
       .SubType = MSG_SATA_DP,
       .Name = u"Sata",
       .MinimumLength = sizeof(SATA_DEVICE_PATH),
       .Length = sizeof(SATA_DEVICE_PATH),
       .Fields = {NODE_FIELD(SATA_DEVICE_PATH, HBAPortNumber, Hex), NODE_FIELD(SATA_DEVICE_PATH, PortMultiplierPortNumber, Hex),
                  NODE_FIELD(SATA_DEVICE_PATH, Lun, Hex)}},
      Custom(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, u"MAC", sizeof(MAC_ADDR_DEVICE_PATH), MacToText, MacFromText),
      Custom(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, u"IPv4", offsetof(IPv4_DEVICE_PATH, GatewayIpAddress), Ipv4ToText, Ipv4FromText),
      Custom(MESSAGING_DEVICE_PATH, MSG_IPv6_DP, u"IPv6", offsetof(IPv6_DEVICE_PATH, PrefixLength), Ipv6ToText, Ipv6FromText),
      {.Type = MESSAGING_DEVICE_PATH,
       .SubType = MSG_VLAN_DP,
       .Name = u"Vlan",
       .MinimumLength = sizeof(VLAN_DEVICE_PATH),
       .Length = sizeof(VLAN_DEVICE_PATH),
       .Fields = {NODE_FIELD(VLAN_DEVICE_PATH, VlanId, Decimal)}},
      Custom(MESSAGING_DEVICE_PATH, MSG_URI_DP, u"Uri", sizeof(URI_DEVICE_PATH), UriToText, UriFromText),
      Custom(MESSAGING_DEVICE_PATH, MSG_WIFI_DP, u"Wi-Fi", sizeof(WIFI_DEVICE_PATH), WifiToText, WifiFromText),
      Custom(MESSAGING_DEVICE_PATH, MSG_DNS_DP, u"Dns", sizeof(DNS_DEVICE_PATH), DnsToText, DnsFromText),
      Custom(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, u"HD", sizeof(HARDDRIVE_DEVICE_PATH), HardDriveToText, HardDriveFromText),
      Custom(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, u"", sizeof(FILEPATH_DEVICE_PATH), FilePathToText, FilePathFromText),
      {.Type = MEDIA_DEVICE_PATH,
       .SubType = MEDIA_PIWG_FW_FILE_DP,
       .Name = u"FvFile",
       .MinimumLength = sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH),
       .Length = sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH),
       .Fields = {NODE_FIELD(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH, FvFileName, Guid)}},
      {.Type = MEDIA_DEVICE_PATH,
       .SubType = MEDIA_PIWG_FW_VOL_DP,
       .Name = u"Fv",
       .MinimumLength = sizeof(MEDIA_FW_VOL_DEVICE_PATH),
       .Length = sizeof(MEDIA_FW_VOL_DEVICE_PATH),
       .Fields = {NODE_FIELD(MEDIA_FW_VOL_DEVICE_PATH, FvName, Guid)}},
      Custom(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, u"", kHeader, EndInstanceToText, nullptr),
      GenericOf(HARDWARE_DEVICE_PATH, u"HardwarePath"),
      GenericOf(ACPI_DEVICE_PATH, u"AcpiPath"),
      GenericOf(MESSAGING_DEVICE_PATH, u"Msg"),
      GenericOf(MEDIA_DEVICE_PATH, u"MediaPath"),
      GenericOf(BBS_DEVICE_PATH, u"BbsPath"),
      GenericOf(kAny, u"Path"),
  };
  return Table;
}

const NodeKind &KindOf(const NodeView &Node) {
  for (const NodeKind &Kind : Kinds())
    if (Kind.Matches(Node)) return Kind;
  return Kinds().back();  // the last kind matches every node
}

const NodeKind *KindNamed(std::u16string_view Name) {
  for (const NodeKind &Kind : Kinds())
    if (!Kind.Name.empty() && Kind.Name == Name) return &Kind;
  return nullptr;
}

const NodeKind &FilePathKind() {
  for (const NodeKind &Kind : Kinds())
    if (Kind.Type == MEDIA_DEVICE_PATH && Kind.SubType == MEDIA_FILEPATH_DP) return Kind;
  return Kinds().back();
}

// ----- The walks -------------------------------------------------------------------------

bool WholeNode(const UINT8 *Node, std::size_t Offset, std::size_t MaximumBytes) {
  if (Offset + kHeader > MaximumBytes) return false;
  UINT16 Length = NodeLength(Node);
  return Length >= kHeader && Offset + Length <= MaximumBytes;
}

// One node in its EDK II text form; false when the node is too short for its
// kind. The node is whole (its length checked against the buffer).
bool NodeText(std::u16string &Out, const UINT8 *Data, bool DisplayOnly) {
  const NodeView Node{Data, NodeLength(Data)};
  const NodeKind &Kind = KindOf(Node);
  if (Node.Length < Kind.MinimumLength) return false;
  if (Kind.ToText) Kind.ToText(Out, Kind, Node, DisplayOnly);
  else FieldsToText(Out, Kind, Node);
  return true;
}

// A node text "Name(params)"; params end at the first ')', as EDK II reads them.
std::optional<Bytes> ParseNode(std::u16string_view Text) {
  if (Text.empty()) return std::nullopt;
  const std::size_t Open = Text.find(u'(');
  const std::size_t Close = Open == std::u16string_view::npos ? Open : Text.find(u')', Open);
  const NodeKind *Kind = Close == std::u16string_view::npos ? nullptr : KindNamed(Text.substr(0, Open));
  if (Kind == nullptr) return FilePathKind().FromText(FilePathKind(), Params{}, Text);
  const std::u16string_view Raw = Text.substr(Open + 1, Close - Open - 1);
  const Params P = Split(Raw);
  return Kind->FromText ? Kind->FromText(*Kind, P, Raw) : FieldsFromText(*Kind, P);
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

std::vector<std::u16string> DevicePathNodeNames() {
  std::vector<std::u16string> Names;
  for (const NodeKind &Kind : Kinds())
    if (!Kind.Name.empty()) Names.emplace_back(Kind.Name);
  return Names;
}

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
  if (!NodeText(Out, Bytes, DisplayOnly)) return std::nullopt;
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
    if (!NodeText(Out, Node, DisplayOnly)) return std::nullopt;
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
    if (Path.size() + Node->size() + 2 * kHeader > kProtocolWalkLimit) return std::nullopt;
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
