/*
 * Simulates the network side of a machine: PCI functions, load-file handles with HTTP boot behind
 * them, and Wi-Fi protocols. The Add methods only record Items_ and Functions_; InstallBoot turns
 * them into handles and protocols on each boot, first dropping the previous boot's state.
 * OnConnect then grows a wireless function's NIC handle and its HTTP children. A load-file call
 * finds its record by protocol address, reads the MAC from the device path and picks the server
 * for it. Static protocol functions reach the stack through Active_, and unsupported members
 * fault.
 */
#include "sim/NetworkStack.h"

#include <string>

#include "sim/Platform.h"
#include "uefi/Protocol/PciIo.h"
#include "uefi/Protocol/WifiProfileSync.h"
#include "uefi/Protocol/WirelessMacConnectionII.h"

namespace sim {
namespace {

// Device-path GUID, node types and sub-types, from the UEFI node layouts.
constexpr EFI_GUID kDevicePathGuid = EfiGuid("09576E91-6D3F-11D2-8E39-00A0C969723B");
constexpr UINT8 kHardware = 0x01, kAcpi = 0x02, kMessaging = 0x03, kEnd = 0x7F;
constexpr UINT8 kPciSub = 0x01, kAcpiHidSub = 0x01, kMacSub = 0x0B, kIpv4Sub = 0x0C, kIpv6Sub = 0x0D, kUriSub = 0x18,
                kDnsSub = 0x1F, kEndEntireSub = 0xFF;

// Length covers the 4 header bytes as well as the data, so it must be at least 4. It is stored low
// byte first: 37 becomes 0x25, 0x00.
std::vector<UINT8> Node(UINT8 Type, UINT8 SubType, std::size_t Length) {
  std::vector<UINT8> N(Length, 0);
  N[0] = Type;
  N[1] = SubType;
  N[2] = static_cast<UINT8>(Length & 0xFF);
  N[3] = static_cast<UINT8>(Length >> 8);
  return N;
}

[[noreturn]] void NotSimulated(const std::string &What) { Fault(What + " is not simulated"); }

// The IPv4 HTTP boot child a path describes: its MAC when the path ends
// MAC(...)/IPv4(...)/[Dns(...)/]Uri(...).
struct HttpChildShape {
  // Set from the path's MAC node; it selects the HTTP server for this child.
  MacAddress Mac{};
  IpVersion Version = IpVersion::V4;
};
// Collects the nodes first and then matches from the end, since the number of hardware nodes in
// front of the MAC can vary. A null path or another ending gives nullopt, not a fault.
std::optional<HttpChildShape> HttpChildOf(const UINT8 *Path) {
  if (Path == nullptr) return std::nullopt;
  std::vector<const UINT8 *> Nodes;
  // The 512-node cap bounds the walk over a path that has no end node.
  for (std::size_t At = 0; Nodes.size() < 512;) {
    const UINT8 *N = Path + At;
    const UINT16 Length = static_cast<UINT16>(N[2] | N[3] << 8);
    // A length below 4 cannot cover its own header, and a length of 0 would keep the walk on the
    // same node for good.
    if (N[0] == kEnd || Length < 4) break;
    Nodes.push_back(N);
    At += Length;
  }
  auto Is = [](const UINT8 *N, UINT8 Sub) { return N[0] == kMessaging && N[1] == Sub; };
  std::size_t Count = Nodes.size();
  if (Count < 3 || !Is(Nodes[Count - 1], kUriSub)) return std::nullopt;
  std::size_t Ip = Count - 2;
  // Steps over an optional DNS node. For ACPI, PCI, MAC, IPv4, DNS, URI, Ip starts at 4 and moves
  // to 3, with the MAC at 2. Ip > 1 keeps the Ip - 1 below from going under zero.
  if (Is(Nodes[Ip], kDnsSub) && Ip > 1) --Ip;
  // IPv6 is recognised here as well, so that LoadFile can name it in its fault instead of
  // reporting a missing server.
  if (!Is(Nodes[Ip], kIpv4Sub) && !Is(Nodes[Ip], kIpv6Sub)) return std::nullopt;
  if (!Is(Nodes[Ip - 1], kMacSub)) return std::nullopt;
  HttpChildShape S;
  // The address is the 6 bytes right after the node header; the rest of the node's address field
  // is padding.
  std::copy(Nodes[Ip - 1] + 4, Nodes[Ip - 1] + 10, S.Mac.begin());
  S.Version = Is(Nodes[Ip], kIpv4Sub) ? IpVersion::V4 : IpVersion::V6;
  return S;
}

EFI_STATUS EFIAPI GetNetworksNotSimulated(EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL *, EFI_80211_GET_NETWORKS_TOKEN *) {
  NotSimulated("WirelessMacConnectionII.GetNetworks");
}
EFI_STATUS EFIAPI ConnectNetworkNotSimulated(EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL *, EFI_80211_CONNECT_NETWORK_TOKEN *) {
  NotSimulated("WirelessMacConnectionII.ConnectNetwork");
}
EFI_STATUS EFIAPI DisconnectNetworkNotSimulated(EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL *, EFI_80211_DISCONNECT_NETWORK_TOKEN *) {
  NotSimulated("WirelessMacConnectionII.DisconnectNetwork");
}
// One instance serves every wireless handle. That works because its functions keep no state:
// callers can find the protocol, but using it faults.
EFI_WIRELESS_MAC_CONNECTION_II_PROTOCOL gWirelessMac = {GetNetworksNotSimulated, ConnectNetworkNotSimulated,
                                                        DisconnectNetworkNotSimulated};

VOID EFIAPI SetConnectStateNotSimulated(EFI_80211_CONNECT_NETWORK_RESULT_CODE) {
  NotSimulated("WifiProfileSync.SetConnectState");
}
EFI_STATUS EFIAPI GetProfileNotSimulated(WIFI_MGR_NETWORK_PROFILE *, EFI_80211_MAC_ADDRESS) {
  NotSimulated("WifiProfileSync.GetProfile");
}

}  // namespace

// Returns the ACPI root and PCI nodes without an end node, so that more nodes can follow; PathOf
// closes the path.
std::vector<UINT8> PciNodePath(UINT8 Device, UINT8 Function) {
  auto Root = Node(kAcpi, kAcpiHidSub, 12);
  Root[4] = 0xD0, Root[5] = 0x41, Root[6] = 0x03, Root[7] = 0x0A;  // PNP0A03, UID 0
  auto Pci = Node(kHardware, kPciSub, 6);
  // The PCI node stores the function before the device, the reverse of this method's parameters.
  Pci[4] = Function;
  Pci[5] = Device;
  Root.insert(Root.end(), Pci.begin(), Pci.end());
  return Root;
}

std::vector<UINT8> MacNode(const MacAddress &Mac) {
  // 4 header bytes, a 32-byte address field and one interface-type byte make 37. A MAC fills the
  // first 6 address bytes and the rest stay zero.
  auto N = Node(kMessaging, kMacSub, 37);
  for (std::size_t I = 0; I < Mac.size(); ++I) N[4 + I] = Mac[I];
  N[36] = 1;  // Ethernet
  return N;
}

// The addresses stay zero because the child has no configuration yet; only the node type and its
// fixed length tell the two versions apart.
std::vector<UINT8> ZeroIpNode(IpVersion Version) {
  return Version == IpVersion::V4 ? Node(kMessaging, kIpv4Sub, 27) : Node(kMessaging, kIpv6Sub, 60);
}

std::vector<UINT8> EmptyUriNode() { return Node(kMessaging, kUriSub, 4); }
std::vector<UINT8> EndNode() { return Node(kEnd, kEndEntireSub, 4); }

// Joins the nodes and adds the single end node, so the parts passed in must not carry one of their
// own.
std::vector<UINT8> PathOf(const std::vector<std::vector<UINT8>> &Nodes) {
  std::vector<UINT8> Path;
  for (const auto &N : Nodes) Path.insert(Path.end(), N.begin(), N.end());
  auto End = EndNode();
  Path.insert(Path.end(), End.begin(), End.end());
  return Path;
}

std::vector<UINT8> NicPath(UINT8 Device, UINT8 Function, const MacAddress &Mac) {
  return PathOf({PciNodePath(Device, Function), MacNode(Mac)});
}

// Yields the ending that HttpChildOf looks for, so a child built here is recognised when its
// LoadFile is called.
std::vector<UINT8> HttpBootChildPath(UINT8 Device, UINT8 Function, const MacAddress &Mac, IpVersion Version) {
  return PathOf({PciNodePath(Device, Function), MacNode(Mac), ZeroIpNode(Version), EmptyUriNode()});
}

// PCI I/O of one function: configuration reads of 8-bit width within its 64
// bytes; every other member faults.
struct NetworkStack::PciIoInstance {
  EFI_PCI_IO_PROTOCOL Protocol;  // first: This points here
  std::array<UINT8, 64> Config;

  // Copies from the stored bytes, with This cast back to the instance that contains it. A null
  // buffer returns an error as real firmware might, while a width or range outside the simulation
  // faults.
  static EFI_STATUS EFIAPI PciRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                                   VOID *Buffer) {
    auto *Self = reinterpret_cast<PciIoInstance *>(This);
    if (Width != EfiPciIoWidthUint8) NotSimulated("PciIo.Pci.Read of a width other than 8 bits");
    if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
    // Testing Offset first keeps the subtraction from wrapping, and comparing Count with the rest
    // avoids an overflowing sum. Offset 0x3C with Count 4 passes, since 64 - 60 = 4; Count 5
    // faults.
    if (Offset > Self->Config.size() || Count > Self->Config.size() - Offset) {
      NotSimulated("PciIo.Pci.Read beyond the first 64 bytes of configuration space");
    }
    auto *Out = static_cast<UINT8 *>(Buffer);
    for (UINTN I = 0; I < Count; ++I) Out[I] = Self->Config[Offset + I];
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI PollMem(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64, UINT64, UINT64,
                                   UINT64 *) {
    NotSimulated("PciIo.PollMem/PollIo");
  }
  static EFI_STATUS EFIAPI MemIo(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID *) {
    NotSimulated("PciIo.Mem/Io");
  }
  static EFI_STATUS EFIAPI PciWrite(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT32, UINTN, VOID *) {
    NotSimulated("PciIo.Pci.Write");
  }
  static EFI_STATUS EFIAPI CopyMem(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT8, UINT64, UINTN) {
    NotSimulated("PciIo.CopyMem");
  }
  static EFI_STATUS EFIAPI Map(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_OPERATION, VOID *, UINTN *, EFI_PHYSICAL_ADDRESS *,
                               VOID **) {
    NotSimulated("PciIo.Map");
  }
  static EFI_STATUS EFIAPI Unmap(EFI_PCI_IO_PROTOCOL *, VOID *) { NotSimulated("PciIo.Unmap"); }
  static EFI_STATUS EFIAPI AllocateBuffer(EFI_PCI_IO_PROTOCOL *, EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, VOID **, UINT64) {
    NotSimulated("PciIo.AllocateBuffer");
  }
  static EFI_STATUS EFIAPI FreeBuffer(EFI_PCI_IO_PROTOCOL *, UINTN, VOID *) { NotSimulated("PciIo.FreeBuffer"); }
  static EFI_STATUS EFIAPI Flush(EFI_PCI_IO_PROTOCOL *) { NotSimulated("PciIo.Flush"); }
  static EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL *, UINTN *, UINTN *, UINTN *, UINTN *) {
    NotSimulated("PciIo.GetLocation");
  }
  static EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION, UINT64, UINT64 *) {
    NotSimulated("PciIo.Attributes");
  }
  static EFI_STATUS EFIAPI GetBarAttributes(EFI_PCI_IO_PROTOCOL *, UINT8, UINT64 *, VOID **) {
    NotSimulated("PciIo.GetBarAttributes");
  }
  static EFI_STATUS EFIAPI SetBarAttributes(EFI_PCI_IO_PROTOCOL *, UINT64, UINT8, UINT64 *, UINT64 *) {
    NotSimulated("PciIo.SetBarAttributes");
  }

  // Fills every function member, so a call to an unsupported one ends in a named fault, not a jump
  // through a null pointer. PollMem and MemIo each serve several members with the same signature.
  explicit PciIoInstance(const std::array<UINT8, 64> &Bytes) : Protocol{}, Config(Bytes) {
    Protocol.PollMem = PollMem;
    Protocol.PollIo = PollMem;
    Protocol.Mem = {MemIo, MemIo};
    Protocol.Io = {MemIo, MemIo};
    Protocol.Pci = {PciRead, PciWrite};
    Protocol.CopyMem = CopyMem;
    Protocol.Map = Map;
    Protocol.Unmap = Unmap;
    Protocol.AllocateBuffer = AllocateBuffer;
    Protocol.FreeBuffer = FreeBuffer;
    Protocol.Flush = Flush;
    Protocol.GetLocation = GetLocation;
    Protocol.Attributes = Attributes;
    Protocol.GetBarAttributes = GetBarAttributes;
    Protocol.SetBarAttributes = SetBarAttributes;
  }
};

// Protocol functions get no NetworkStack pointer, so the live one is kept here; hence only one may
// exist at a time.
NetworkStack *NetworkStack::Active_ = nullptr;

NetworkStack::NetworkStack(Platform &P) {
  if (Active_ != nullptr) Fault("NetworkStack: a second network stack on one machine");
  Active_ = this;
  // The platform keeps its hooks for its whole life; a stack gone before it answers nothing.
  P.OnBoot([this](Platform &M) {
    // Active_ is compared before any member is touched, since this may point to a stack already
    // destroyed.
    if (Active_ == this) InstallBoot(M);
  });
  P.OnConnectController([this](Platform &M, EFI_HANDLE Controller, bool Recursive) {
    return Active_ == this && OnConnect(M, Controller, Recursive);
  });
}

NetworkStack::~NetworkStack() {
  if (Active_ == this) Active_ = nullptr;
}

// Only records the item. A handle appears when InstallBoot next runs, in the order the items were
// added.
void NetworkStack::AddLoadFile(std::vector<UINT8> Path) { Items_.push_back({Item::LoadFile, std::move(Path)}); }

void NetworkStack::AddHttpBootChild(UINT8 Device, UINT8 Function, const MacAddress &Mac, IpVersion Version) {
  AddLoadFile(HttpBootChildPath(Device, Function, Mac, Version));
}

void NetworkStack::AddPciFunction(UINT8 Device, UINT8 Function, UINT8 ClassCode, UINT8 SubClass,
                                  std::vector<IpVersion> Children, MacAddress Mac) {
  // Configuration bytes not set below stay zero.
  PciFunction F{Device, Function, {}, std::move(Children), Mac};
  F.Config[0] = 0x86, F.Config[1] = 0x80;  // vendor id 0x8086
  // The class bytes decide what OnConnect does: class 0x02 with subclass 0x80 counts as wireless.
  F.Config[0x0A] = SubClass;
  F.Config[0x0B] = ClassCode;
  Functions_.push_back(F);
  // The function must be pushed first, as the item refers to it by index. The same index selects
  // its entry in Live_.
  Items_.push_back({Item::Pci, PathOf({PciNodePath(Device, Function)}), Functions_.size() - 1});
}

// An empty path is allowed and gives a handle with the protocol but no device path.
void NetworkStack::AddWirelessMac(std::vector<UINT8> Path) { Items_.push_back({Item::WirelessMac, std::move(Path)}); }

// With no value, the profile sync protocol is left out of the next boot; with one, that status is
// what GetConnectState returns.
void NetworkStack::SetProfileSync(std::optional<EFI_STATUS> State) { SyncState_ = State; }

void NetworkStack::SetHttpServer(HttpServerScript Script) { Server_ = std::make_unique<HttpServer>(std::move(Script)); }

void NetworkStack::SetHttpServer(const MacAddress &Mac, HttpServerScript Script) {
  // A MAC has at most one server: setting it again replaces the script in place, so ServerFor need
  // not choose between duplicates.
  for (auto &[M, S] : ChildServers_) {
    if (M != Mac) continue;
    S = std::make_unique<HttpServer>(std::move(Script));
    return;
  }
  ChildServers_.emplace_back(Mac, std::make_unique<HttpServer>(std::move(Script)));
}

// A server set for this MAC wins over the common one. The result is null when neither exists, and
// LoadFile has to check for that.
HttpServer *NetworkStack::ServerFor(const MacAddress &Mac) {
  for (auto &[M, S] : ChildServers_)
    if (M == Mac) return S.get();
  return Server_.get();
}

std::vector<std::string> NetworkStack::HttpLogTexts(unsigned Boot) const {
  std::vector<std::string> Texts;
  for (const auto &E : HttpLog_)
    if (E.Boot == Boot) Texts.push_back(E.Text);
  return Texts;
}

// Finds the record whose protocol address equals This, then passes the call to its HTTP child. A
// call with an unknown instance faults.
EFI_STATUS EFIAPI NetworkStack::LoadFile(EFI_LOAD_FILE_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                         BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer) {
  if (Active_ == nullptr) Fault("LoadFile without a network stack");
  for (LiveLoadFile &L : Active_->LoadFiles_) {
    if (&L.Protocol != This) continue;
    // The child is made on the first call and then kept, so that repeated calls, such as a size
    // query followed by the download, meet the same object. InstallBoot drops it with its record.
    if (L.Http == nullptr) {
      const std::optional<HttpChildShape> Shape = HttpChildOf(L.Path);
      // Without an HTTP-shaped path, Server stays null and the next line faults, so Shape holds a
      // value wherever it is read below.
      HttpServer *Server = Shape ? Active_->ServerFor(Shape->Mac) : nullptr;
      if (Server == nullptr) NotSimulated("LoadFile.LoadFile of a load-file handle without an HTTP server");
      if (Shape->Version == IpVersion::V6) NotSimulated("HTTP boot over IPv6");
      L.Http = std::make_unique<HttpBootChild>(Platform::Active(), L.Handle, L.Path, Shape->Mac, *Server, Active_->HttpLog_);
    }
    return L.Http->LoadFile(FilePath, BootPolicy, BufferSize, Buffer);
  }
  Fault("LoadFile called with an instance the network stack did not install");
}

// Handles come in the order of the AddPciFunction calls and belong to the current boot;
// InstallBoot replaces them.
std::vector<EFI_HANDLE> NetworkStack::PciHandles() const {
  std::vector<EFI_HANDLE> Handles;
  for (const auto &L : Live_) Handles.push_back(L.Handle);
  return Handles;
}

// Also includes children that OnConnect added during this boot, after those from Items_.
std::vector<EFI_HANDLE> NetworkStack::LoadFileHandles() const {
  std::vector<EFI_HANDLE> Handles;
  for (const auto &L : LoadFiles_) Handles.push_back(L.Handle);
  return Handles;
}

// Counts each query, so a user of the simulation can see how often the state was polled.
EFI_STATUS EFIAPI NetworkStack::GetConnectState() {
  if (Active_ == nullptr) Fault("WifiProfileSync.GetConnectState without a network stack");
  ++Active_->ConnectStateQueries_;
  return *Active_->SyncState_;
}

// The platform gets a pointer into the stack's own copy, so Paths_ must keep its elements in place
// as it grows and hold them until the next boot.
EFI_HANDLE NetworkStack::InstallPath(Platform &P, const std::vector<UINT8> &Path, EFI_HANDLE Handle) {
  Paths_.push_back(Path);
  return P.InstallProtocol(kDevicePathGuid, Paths_.back().data(), Handle);
}

EFI_HANDLE NetworkStack::InstallLoadFile(Platform &P, const std::vector<UINT8> &Path) {
  // The record goes into LoadFiles_ before its protocol is installed, because LoadFile later
  // recognises the call by this very address; the record must not move afterwards.
  LoadFiles_.emplace_back();
  LiveLoadFile &L = LoadFiles_.back();
  L.Protocol.LoadFile = LoadFile;
  L.Handle = P.Install(&L.Protocol);
  if (!Path.empty()) {
    InstallPath(P, Path, L.Handle);
    // Points at the stored copy, not at the argument, which may be a temporary of the caller.
    L.Path = Paths_.back().data();
  }
  return L.Handle;
}

// Rebuilds the boot's state from the recorded items. Items_, Functions_, the servers and the logs
// are not cleared, so they carry over from boot to boot.
void NetworkStack::InstallBoot(Platform &P) {
  Paths_.clear();
  PciIo_.clear();
  // Sized to Functions_ before the loop, which writes by PciIndex. The fresh entries also clear
  // Started, so a wireless function can be connected anew on each boot.
  Live_.assign(Functions_.size(), {});
  LoadFiles_.clear();
  for (const auto &I : Items_) {
    switch (I.What) {
      case Item::LoadFile:
        InstallLoadFile(P, I.Path);
        break;
      case Item::Pci: {
        // The instance is built in its final place, as the platform is handed the address of its
        // Protocol.
        PciIo_.emplace_back(Functions_[I.PciIndex].Config);
        EFI_HANDLE Handle = P.Install(&PciIo_.back().Protocol);
        InstallPath(P, I.Path, Handle);
        Live_[I.PciIndex].Handle = Handle;
        break;
      }
      case Item::WirelessMac: {
        EFI_HANDLE Handle = P.Install(&gWirelessMac);
        if (!I.Path.empty()) InstallPath(P, I.Path, Handle);
        break;
      }
    }
  }
  if (SyncState_) {
    // Static, because the platform keeps its address after this method returns.
    static EDKII_WIFI_PROFILE_SYNC_PROTOCOL Sync = {EDKII_WIFI_PROFILE_SYNC_PROTOCOL_REVISION, SetConnectStateNotSimulated,
                                                    GetConnectState, GetProfileNotSimulated};
    P.Install(&Sync);
  }
}

// Returns true only when the connect started something. Handles that are not PCI functions of this
// stack are neither logged nor acted on.
bool NetworkStack::OnConnect(Platform &P, EFI_HANDLE Controller, bool Recursive) {
  for (std::size_t I = 0; I < Live_.size(); ++I) {
    if (Live_[I].Handle != Controller) continue;
    const PciFunction &F = Functions_[I];
    bool Wireless = F.Config[0x0B] == 0x02 && F.Config[0x0A] == 0x80;
    // Logged before the early return, so connects of wired or already started functions are
    // recorded too.
    Connects_.push_back({P.BootIndex(), Controller, Recursive, Wireless});
    // Started limits this to one NIC handle per function and boot; a second connect only adds a
    // log entry.
    if (!Wireless || Live_[I].Started) return false;
    Live_[I].Started = true;
    // The Wi-Fi NIC driver's handle, and (a recursive connect reaches them)
    // the HTTP boot driver's children below it.
    EFI_HANDLE Nic = P.Install(&gWirelessMac);
    InstallPath(P, NicPath(F.Device, F.Function, F.Mac), Nic);
    if (Recursive) {
      // One child per configured IP version: with V4 and V6 listed, two load-file handles appear
      // that share the MAC and differ in the IP node.
      for (IpVersion V : F.Children) InstallLoadFile(P, HttpBootChildPath(F.Device, F.Function, F.Mac, V));
    }
    return true;
  }
  return false;
}

}  // namespace sim
