// The platform's network stack as a recovery boot meets it: load-file
// handles (the HTTP boot children OVMF's HTTP boot driver creates, or any
// path a test gives, or none), PCI functions with PCI I/O and 64 bytes of
// configuration space, the wireless stack that starts on a wireless function
// when it is connected, stand-alone wireless MAC connection II handles, and
// the Wi-Fi profile sync protocol (absent unless described, as in 2022.11
// firmware).
//
// LoadFile on an IPv4 HTTP boot child (any load-file handle whose path ends
// MAC(...)/IPv4(...)/Uri(...)) plays a download from the scripted server
// given for the child's MAC, or else from the machine's server (see
// sim/HttpBoot.h); a load-file handle with no server faults.
//
// Paths are stated here as bytes from the device-path node layouts, not from
// any driver's view of them. An HTTP boot child of OVMF reads
//   PciRoot(0x0)/Pci(D,F)/MAC(<6 bytes>,0x1)/IPv4(0.0.0.0,...)/Uri()
// (or an all-zero IPv6 node) before its DHCP: the IP node's addresses are
// zero and the URI node is empty (length 4).
//
// The wireless stack is shaped as EDK II's: connecting a wireless PCI
// function creates the NIC handle (path ending in the MAC node) carrying the
// wireless MAC connection II protocol, and below it the HTTP boot children
// the description names. A second connect of a started function starts
// nothing. Every connect of a PCI function is recorded (Connects()).
//
//   sim::Platform P;
//   sim::NetworkStack Net(P);
//   Net.AddHttpBootChild(3, 0, kMac, sim::IpVersion::V4);
//   Net.AddPciFunction(4, 0, 0x02, 0x80, {sim::IpVersion::V4});   // a wireless controller
//   Net.SetProfileSync(EFI_SUCCESS);
//   Net.SetHttpServer(Script);       // LoadFile on the HTTP boot children plays it
//   P.StartBoot();   // the description is installed from the next boot prepared on
//                    // (a boot nothing has used yet keeps its number)
#pragma once

#include <array>
#include <deque>
#include <memory>
#include <string>
#include <optional>
#include <vector>

#include "sim/HttpBoot.h"
#include "uefi/Protocol/LoadFile.h"
#include "uefi/Uefi.h"

namespace sim {

class Platform;

enum class IpVersion { V4, V6 };
using MacAddress = std::array<UINT8, 6>;

// Node bytes.
std::vector<UINT8> PciNodePath(UINT8 Device, UINT8 Function);        // PciRoot(0x0)/Pci(D,F), no end node
std::vector<UINT8> MacNode(const MacAddress &Mac);                   // MAC(...,0x1), 37 bytes
std::vector<UINT8> ZeroIpNode(IpVersion Version);                    // all-zero IPv4 (27) / IPv6 (60) node
std::vector<UINT8> EmptyUriNode();                                   // Uri(), 4 bytes
std::vector<UINT8> EndNode();                                        // end of entire path
// A whole path: the nodes given, then the end node.
std::vector<UINT8> PathOf(const std::vector<std::vector<UINT8>> &Nodes);
// The NIC's path and its HTTP boot child's path, as OVMF gives them.
std::vector<UINT8> NicPath(UINT8 Device, UINT8 Function, const MacAddress &Mac);
std::vector<UINT8> HttpBootChildPath(UINT8 Device, UINT8 Function, const MacAddress &Mac, IpVersion Version);

class NetworkStack {
 public:
  struct Connect {
    unsigned Boot;
    EFI_HANDLE Controller;
    bool Recursive;
    bool Wireless;  // the function's class bytes say wireless controller
  };

  // Installs itself on P: the description below is installed at every boot
  // (the boot being prepared included) and P's ConnectController asks it.
  explicit NetworkStack(Platform &P);
  ~NetworkStack();
  NetworkStack(const NetworkStack &) = delete;
  NetworkStack &operator=(const NetworkStack &) = delete;

  // ----- Description (installed in the order given) ----------------------
  // A load-file handle with Path as its device path (empty: no path).
  void AddLoadFile(std::vector<UINT8> Path);
  void AddHttpBootChild(UINT8 Device, UINT8 Function, const MacAddress &Mac, IpVersion Version);
  // A PCI function with PCI I/O and the path PciRoot(0x0)/Pci(D,F). Its
  // configuration space holds vendor 0x8086, the class bytes given at 0x0B
  // and 0x0A, zero elsewhere. With class 0x02/0x80 a connect starts the
  // wireless stack: the NIC handle (MAC Mac) and an HTTP boot child per entry
  // of Children, in that order.
  void AddPciFunction(UINT8 Device, UINT8 Function, UINT8 ClassCode, UINT8 SubClass,
                      std::vector<IpVersion> Children = {}, MacAddress Mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x60});
  // A wireless MAC connection II handle of its own (empty Path: no path).
  void AddWirelessMac(std::vector<UINT8> Path);
  // The profile sync protocol: GetConnectState answers State. std::nullopt
  // (the default) leaves the protocol out.
  void SetProfileSync(std::optional<EFI_STATUS> State);
  // The HTTP server every HTTP boot child downloads from, or the one of the
  // children with MAC Mac (both IP versions). A server keeps its place in
  // its answers across boots; setting one again starts it afresh.
  void SetHttpServer(HttpServerScript Script);
  void SetHttpServer(const MacAddress &Mac, HttpServerScript Script);

  // ----- What happened --------------------------------------------------------
  const std::vector<Connect> &Connects() const { return Connects_; }
  // The handles of the current boot's PCI functions, in description order.
  std::vector<EFI_HANDLE> PciHandles() const;
  // The current boot's load-file handles, the wireless ones started by a
  // connect included, in installation order.
  std::vector<EFI_HANDLE> LoadFileHandles() const;
  unsigned ConnectStateQueries() const { return ConnectStateQueries_; }
  // What the HTTP servers and the HTTP boot driver did, every boot in order.
  const std::vector<HttpServerLogEntry> &HttpLog() const { return HttpLog_; }
  std::vector<std::string> HttpLogTexts(unsigned Boot) const;

 private:
  struct PciFunction {
    UINT8 Device, Function;
    std::array<UINT8, 64> Config;
    std::vector<IpVersion> Children;
    MacAddress Mac;
  };
  struct Item {
    enum Kind { LoadFile, Pci, WirelessMac } What;
    std::vector<UINT8> Path;
    std::size_t PciIndex = 0;
  };
  struct PciIoInstance;
  struct LiveLoadFile {
    EFI_LOAD_FILE_PROTOCOL Protocol;
    EFI_HANDLE Handle = nullptr;
    const UINT8 *Path = nullptr;  // as installed (NULL: no path)
    std::unique_ptr<HttpBootChild> Http;
  };
  struct LiveFunction {
    EFI_HANDLE Handle = nullptr;
    bool Started = false;
  };

  void InstallBoot(Platform &P);
  bool OnConnect(Platform &P, EFI_HANDLE Controller, bool Recursive);
  EFI_HANDLE InstallPath(Platform &P, const std::vector<UINT8> &Path, EFI_HANDLE Handle = nullptr);
  EFI_HANDLE InstallLoadFile(Platform &P, const std::vector<UINT8> &Path);

  static EFI_STATUS EFIAPI GetConnectState();
  static EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                                    UINTN *BufferSize, VOID *Buffer);
  HttpServer *ServerFor(const MacAddress &Mac);

  std::vector<Item> Items_;
  std::vector<PciFunction> Functions_;
  std::optional<EFI_STATUS> SyncState_;
  std::vector<Connect> Connects_;
  unsigned ConnectStateQueries_ = 0;
  std::unique_ptr<HttpServer> Server_;
  std::vector<std::pair<MacAddress, std::unique_ptr<HttpServer>>> ChildServers_;
  std::vector<HttpServerLogEntry> HttpLog_;

  // Per boot: rebuilt by InstallBoot.
  std::deque<std::vector<UINT8>> Paths_;
  std::deque<PciIoInstance> PciIo_;
  std::vector<LiveFunction> Live_;
  std::deque<LiveLoadFile> LoadFiles_;

  static NetworkStack *Active_;
};

}  // namespace sim
