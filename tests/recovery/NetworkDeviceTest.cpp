// Network interface selection on the simulated network stack: wired HTTP boot
// children, malformed paths, the wireless controllers' start and the wireless
// interface's HTTP boot child, PCD 389 both ways, and failed allocations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "recovery/NetworkDevice.h"
#include "sim/NetworkStack.h"
#include "sim/PcdDatabase.h"
#include "sim/Platform.h"
#include "uefi/Protocol/PciIo.h"

namespace {

using sim::IpVersion;

constexpr sim::MacAddress kWiredMac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr sim::MacAddress kWiredMac2 = {0x52, 0x54, 0x00, 0x12, 0x34, 0x57};
constexpr sim::MacAddress kWirelessMac = {0x52, 0x54, 0x00, 0xAA, 0xBB, 0xCC};
constexpr EFI_GUID kWiFi2Guid = EfiGuid("1B0FB9BF-699D-4FDD-A7C3-2546681BF63B");

std::vector<UINT8> Bytes(const EFI_DEVICE_PATH_PROTOCOL *Path, std::size_t Size) {
  auto *B = reinterpret_cast<const UINT8 *>(Path);
  return std::vector<UINT8>(B, B + Size);
}

std::vector<UINT8> RawNode(UINT8 Type, UINT8 SubType, UINT16 Length, std::size_t Bytes) {
  std::vector<UINT8> N(Bytes, 0);
  N[0] = Type;
  N[1] = SubType;
  N[2] = static_cast<UINT8>(Length & 0xFF);
  N[3] = static_cast<UINT8>(Length >> 8);
  return N;
}

// One machine with a network stack; the pool must be empty when it goes.
struct Machine {
  sim::Platform P;
  sim::NetworkStack Net{P};

  ~Machine() {
    const auto Leaked = P.Pool().Outstanding();
    EXPECT_TRUE(Leaked.empty()) << Leaked.size() << " pool block(s) leaked";
  }

  // Declares PCD 389 and prepares the boot the description applies to.
  void Boot(bool WirelessAllowed) {
    P.Pcd().Declare(389, sim::PcdType::Bool, WirelessAllowed ? 1 : 0);
    P.StartBoot();
  }

  struct Result {
    EFI_STATUS Status;
    EFI_DEVICE_PATH_PROTOCOL *Path;
  };
  Result Select() {
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    EFI_STATUS Status = recovery::SelectNetworkDevicePath(&Path);
    return {Status, Path};
  }
  // The path must be the firmware's own instance on a handle, byte for byte Expected.
  void ExpectPath(const Result &R, const std::vector<UINT8> &Expected) {
    ASSERT_NE(R.Path, nullptr);
    EXPECT_EQ(Bytes(R.Path, Expected.size()), Expected);
    bool Installed = false;
    for (EFI_HANDLE H : P.AllHandles()) {
      Installed = Installed || P.InterfaceOn(H, gEfiDevicePathProtocolGuid) == R.Path;
    }
    EXPECT_TRUE(Installed) << "not a path installed on a handle";
  }
  std::size_t ConnectCalls() { return P.Calls().Count("ConnectController"); }
};

// ----- Wired interfaces --------------------------------------------------------

struct WiredCase {
  const char *Name;
  std::vector<std::vector<UINT8>> LoadFilePaths;  // empty entry: a handle without a path
  EFI_STATUS Expected;
  int ChosenIndex;  // index into LoadFilePaths of the path returned, -1: none
};

std::vector<WiredCase> WiredCases() {
  auto V4 = sim::HttpBootChildPath(3, 0, kWiredMac, IpVersion::V4);
  auto V6 = sim::HttpBootChildPath(3, 0, kWiredMac, IpVersion::V6);
  auto V4b = sim::HttpBootChildPath(5, 0, kWiredMac2, IpVersion::V4);
  auto Nic = sim::NicPath(3, 0, kWiredMac);
  // A PXE child ends in its IPv4 node.
  auto Pxe = sim::PathOf({sim::PciNodePath(3, 0), sim::MacNode(kWiredMac), sim::ZeroIpNode(IpVersion::V4)});
  // Sub-type 12 outside the messaging type is no IPv4 node.
  auto NotMessaging = sim::PathOf({sim::PciNodePath(3, 0), RawNode(0x01, 0x0C, 27, 27)});
  // An IPv4 node after the end node is not part of the path.
  auto AfterEnd = sim::NicPath(3, 0, kWiredMac);
  auto Ip = sim::ZeroIpNode(IpVersion::V4);
  AfterEnd.insert(AfterEnd.end(), Ip.begin(), Ip.end());
  // A node with Length 0 and one shorter than its header, each before an IPv4 node.
  auto ZeroLength = sim::PathOf({sim::PciNodePath(3, 0), RawNode(0x03, 0x0B, 0, 4), sim::ZeroIpNode(IpVersion::V4)});
  // The 2-byte node is followed by bytes that, read from its own length on,
  // make a 4-byte node and then an IPv4 node: a walk that trusts the short
  // length finds IPv4 there.
  auto ShortNode = sim::PathOf({sim::PciNodePath(3, 0), std::vector<UINT8>{0x03, 0x0B, 0x02, 0x00, 0x04, 0x00},
                                sim::ZeroIpNode(IpVersion::V4)});
  return {
      {"first handle IPv4", {V4, V4b}, EFI_SUCCESS, 0},
      {"PXE child ending in IPv4", {Pxe}, EFI_SUCCESS, 0},
      {"handle without path skipped", {{}, V4b}, EFI_SUCCESS, 1},
      {"NIC path without IP skipped", {Nic, V4b}, EFI_SUCCESS, 1},
      {"IPv6 first stops the search", {V6, V4b}, EFI_UNSUPPORTED, 0},
      {"IPv4 before IPv6 handle", {V4b, V6}, EFI_SUCCESS, 0},
      {"no IP node", {Nic, {}}, EFI_NOT_FOUND, -1},
      {"no load-file handle", {}, EFI_NOT_FOUND, -1},
      {"IP sub-type outside messaging", {NotMessaging}, EFI_NOT_FOUND, -1},
      {"IP node after the end node", {AfterEnd}, EFI_NOT_FOUND, -1},
      {"zero-length node", {ZeroLength}, EFI_NOT_FOUND, -1},
      {"node shorter than its header", {ShortNode}, EFI_NOT_FOUND, -1},
      {"malformed path is no match, next handle taken", {ZeroLength, V4b}, EFI_SUCCESS, 1},
  };
}

TEST(NetworkDevice, WiredSearchTable) {
  for (bool Wireless : {false, true}) {
    for (const auto &C : WiredCases()) {
      SCOPED_TRACE(std::string(C.Name) + (Wireless ? ", PCD 389 TRUE" : ", PCD 389 FALSE"));
      Machine M;
      for (const auto &Path : C.LoadFilePaths) M.Net.AddLoadFile(Path);
      M.Boot(Wireless);
      const auto Mark = M.P.Calls().Mark();
      auto R = M.Select();
      EXPECT_EQ(R.Status, C.Expected);
      if (C.ChosenIndex < 0) {
        EXPECT_EQ(R.Path, nullptr);
      } else {
        M.ExpectPath(R, C.LoadFilePaths[C.ChosenIndex]);
      }
      // With wireless allowed, every failed wired search goes on to the PCI functions.
      EXPECT_EQ(M.P.Calls().Count("LocateHandleBuffer", Mark), (Wireless && EFI_ERROR(C.Expected)) ? 2u : 1u);
    }
  }
}
// A path whose size nobody states is bounded by the largest path the library
// accepts (64 KiB): an IPv4 node that starts inside the bound but runs past it
// is no match, the same node ending inside the bound is.
TEST(NetworkDevice, NodeRunningPastTheBoundIsNoMatch) {
  for (UINT16 FirstLength : {UINT16(0xFFF0), UINT16(0xFFD0)}) {
    SCOPED_TRACE(FirstLength);
    auto Path = RawNode(0x01, 0x80, FirstLength, FirstLength);  // one large hardware node
    auto Ip = sim::ZeroIpNode(IpVersion::V4);
    auto End = sim::EndNode();
    Path.insert(Path.end(), Ip.begin(), Ip.end());
    Path.insert(Path.end(), End.begin(), End.end());
    Machine M;
    M.Net.AddLoadFile(Path);
    M.Boot(false);
    auto R = M.Select();
    if (FirstLength + Ip.size() > 0x10000) {
      EXPECT_EQ(R.Status, EFI_NOT_FOUND);
      EXPECT_EQ(R.Path, nullptr);
    } else {
      EXPECT_EQ(R.Status, EFI_SUCCESS);
      M.ExpectPath(R, Path);
    }
  }
}

// ----- Wireless controllers ---------------------------------------------------

// Only a class 0x02 / sub-class 0x80 function is connected, once, recursively,
// and only when PCD 389 allows wireless recovery and no wired interface qualified.
TEST(NetworkDevice, ConnectsEveryWirelessFunctionOnce) {
  for (bool Wireless : {false, true}) {
    for (bool WiredIpv4 : {false, true}) {
      SCOPED_TRACE(std::string(Wireless ? "PCD 389 TRUE" : "PCD 389 FALSE") + (WiredIpv4 ? ", wired IPv4" : ""));
      Machine M;
      if (WiredIpv4) M.Net.AddHttpBootChild(3, 0, kWiredMac, IpVersion::V4);
      M.Net.AddPciFunction(3, 0, 0x02, 0x00);  // wired Ethernet controller
      M.Net.AddPciFunction(4, 0, 0x02, 0x80);  // wireless
      M.Net.AddPciFunction(5, 0, 0x80, 0x02);  // class bytes the other way round
      M.Net.AddPciFunction(6, 0, 0x02, 0x80);  // a second wireless function
      M.Boot(Wireless);
      auto R = M.Select();
      if (WiredIpv4 || !Wireless) {
        EXPECT_EQ(R.Status, WiredIpv4 ? EFI_SUCCESS : EFI_NOT_FOUND);
        EXPECT_EQ(M.ConnectCalls(), 0u);
        EXPECT_TRUE(M.Net.Connects().empty());
        continue;
      }
      // No profile sync protocol (2022.11 firmware): nothing wireless is chosen.
      EXPECT_EQ(R.Status, EFI_NOT_FOUND);
      EXPECT_EQ(R.Path, nullptr);
      const auto Pci = M.Net.PciHandles();
      ASSERT_EQ(M.Net.Connects().size(), 2u);
      EXPECT_EQ(M.Net.Connects()[0].Controller, Pci[1]);
      EXPECT_EQ(M.Net.Connects()[1].Controller, Pci[3]);
      for (const auto &C : M.Net.Connects()) EXPECT_TRUE(C.Recursive);
      EXPECT_EQ(M.ConnectCalls(), 2u);
      // The wireless stacks came up: two NIC handles with the wireless MAC protocol.
      EXPECT_EQ(M.P.HandlesWith(kWiFi2Guid).size(), 2u);
    }
  }
}

// A failed PCI I/O lookup ends the controller loop and skips the connection check.
TEST(NetworkDevice, FailedPciIoLookupEndsTheControllerLoop) {
  Machine M;
  M.Net.AddPciFunction(4, 0, 0x02, 0x80);
  M.Net.AddPciFunction(6, 0, 0x02, 0x80);
  M.Net.SetProfileSync(EFI_SUCCESS);
  M.Boot(true);
  M.P.Calls().AddHook("HandleProtocol", [](const sim::ServiceCall &C) -> std::optional<EFI_STATUS> {
    if (C.Guid && std::memcmp(&*C.Guid, &gEfiPciIoProtocolGuid, sizeof(EFI_GUID)) == 0) return EFI_UNSUPPORTED;
    return std::nullopt;
  });
  auto R = M.Select();
  EXPECT_EQ(R.Status, EFI_NOT_FOUND);
  EXPECT_EQ(M.ConnectCalls(), 0u);
  EXPECT_EQ(M.Net.ConnectStateQueries(), 0u);
}

struct WirelessCase {
  const char *Name;
  std::optional<EFI_STATUS> ConnectState;   // profile sync protocol absent: nullopt
  std::vector<IpVersion> Children;          // HTTP boot children of the wireless NIC
  bool WiredIpv6;                           // a wired IPv6 HTTP boot child comes first
  EFI_STATUS Expected;
  enum { None, WirelessV4, WirelessV6, WiredV6, WirelessNic } Chosen;
};

TEST(NetworkDevice, WirelessSearchTable) {
  const std::vector<WirelessCase> Cases = {
      {"connected, IPv4 child", EFI_SUCCESS, {IpVersion::V4}, false, EFI_SUCCESS, WirelessCase::WirelessV4},
      {"connected, IPv4 then IPv6 child", EFI_SUCCESS, {IpVersion::V4, IpVersion::V6}, false, EFI_SUCCESS,
       WirelessCase::WirelessV4},
      {"connected, IPv6 child first", EFI_SUCCESS, {IpVersion::V6, IpVersion::V4}, false, EFI_UNSUPPORTED,
       WirelessCase::WirelessV6},
      {"connected, no child", EFI_SUCCESS, {}, false, EFI_NOT_FOUND, WirelessCase::WirelessNic},
      {"connected, wired IPv6 is not below the NIC", EFI_SUCCESS, {IpVersion::V4}, true, EFI_SUCCESS,
       WirelessCase::WirelessV4},
      {"not connected", EFI_NOT_READY, {IpVersion::V4}, false, EFI_NOT_FOUND, WirelessCase::None},
      {"not connected after wired IPv6", EFI_NOT_READY, {IpVersion::V4}, true, EFI_UNSUPPORTED, WirelessCase::WiredV6},
      {"no profile sync protocol", std::nullopt, {IpVersion::V4}, false, EFI_NOT_FOUND, WirelessCase::None},
      {"no profile sync protocol after wired IPv6", std::nullopt, {IpVersion::V4}, true, EFI_UNSUPPORTED,
       WirelessCase::WiredV6},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    Machine M;
    if (C.WiredIpv6) M.Net.AddHttpBootChild(3, 0, kWiredMac, IpVersion::V6);
    M.Net.AddPciFunction(4, 0, 0x02, 0x80, C.Children, kWirelessMac);
    M.Net.SetProfileSync(C.ConnectState);
    M.Boot(true);
    const auto Mark = M.P.Calls().Mark();
    auto R = M.Select();
    EXPECT_EQ(R.Status, C.Expected);
    EXPECT_EQ(M.ConnectCalls(), 1u);
    EXPECT_EQ(M.Net.ConnectStateQueries(), C.ConnectState ? 1u : 0u);
    // The wireless MAC handles are looked at only with the connection up.
    std::size_t WiFiSearches = 0;
    for (const auto &Call : M.P.Calls().Of("LocateHandleBuffer", Mark)) {
      WiFiSearches += Call.Guid && std::memcmp(&*Call.Guid, &kWiFi2Guid, sizeof(EFI_GUID)) == 0;
    }
    EXPECT_EQ(WiFiSearches, C.ConnectState == std::optional<EFI_STATUS>(EFI_SUCCESS) ? 1u : 0u);
    switch (C.Chosen) {
      case WirelessCase::None: EXPECT_EQ(R.Path, nullptr); break;
      case WirelessCase::WirelessV4: M.ExpectPath(R, sim::HttpBootChildPath(4, 0, kWirelessMac, IpVersion::V4)); break;
      case WirelessCase::WirelessV6: M.ExpectPath(R, sim::HttpBootChildPath(4, 0, kWirelessMac, IpVersion::V6)); break;
      case WirelessCase::WiredV6: M.ExpectPath(R, sim::HttpBootChildPath(3, 0, kWiredMac, IpVersion::V6)); break;
      case WirelessCase::WirelessNic: M.ExpectPath(R, sim::NicPath(4, 0, kWirelessMac)); break;
    }
  }
}

// Wireless MAC connection handles of their own: the first with a path is
// examined, and a path that carries an IP node itself is taken as it is.
TEST(NetworkDevice, FirstWirelessHandleWithAPathIsExamined) {
  const auto V4 = sim::HttpBootChildPath(7, 0, kWirelessMac, IpVersion::V4);
  const auto V6 = sim::HttpBootChildPath(8, 0, kWirelessMac, IpVersion::V6);
  const auto Broken = sim::PathOf({sim::PciNodePath(7, 0), RawNode(0x03, 0x0B, 0, 4), sim::ZeroIpNode(IpVersion::V4)});
  struct Case {
    const char *Name;
    std::vector<std::vector<UINT8>> Handles;
    bool WiredIpv6;
    EFI_STATUS Expected;
    std::vector<UINT8> Chosen;  // empty: none
  };
  const std::vector<Case> Cases = {
      {"second has the path", {{}, V4}, false, EFI_SUCCESS, V4},
      {"first with a path wins", {V6, V4}, false, EFI_UNSUPPORTED, V6},
      {"a malformed path is no match", {Broken, V4}, false, EFI_NOT_FOUND, Broken},
      // With the connection up the wireless choice replaces what the wired search left.
      {"none has a path", {{}, {}}, true, EFI_NOT_FOUND, {}},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    Machine M;
    if (C.WiredIpv6) M.Net.AddHttpBootChild(3, 0, kWiredMac, IpVersion::V6);
    M.Net.AddPciFunction(3, 0, 0x02, 0x00);  // the PCI search must find something to go on
    for (const auto &Path : C.Handles) M.Net.AddWirelessMac(Path);
    M.Net.SetProfileSync(EFI_SUCCESS);
    M.Boot(true);
    auto R = M.Select();
    EXPECT_EQ(R.Status, C.Expected);
    if (C.Chosen.empty()) {
      EXPECT_EQ(R.Path, nullptr);
    } else {
      M.ExpectPath(R, C.Chosen);
    }
    EXPECT_EQ(M.ConnectCalls(), 0u);
  }
}

// ----- Failures ------------------------------------------------------------------

// Every allocation of a full wireless run (a wired IPv6 child first, then the
// wireless NIC's IPv4 child) failed in turn: the four handle buffers, each
// lost search ending the step it belongs to, and nothing leaked (the
// machine checks the pool).
TEST(NetworkDevice, EveryAllocationFailedInTurn) {
  const auto WiredV6 = sim::HttpBootChildPath(3, 0, kWiredMac, IpVersion::V6);
  const auto WirelessV4 = sim::HttpBootChildPath(4, 0, kWirelessMac, IpVersion::V4);
  const auto Nic = sim::NicPath(4, 0, kWirelessMac);
  struct Case {
    const char *Lost;
    EFI_STATUS Expected;
    std::vector<UINT8> Chosen;
  };
  const std::vector<Case> Cases = {
      {"none", EFI_SUCCESS, WirelessV4},
      {"load-file handles: the wireless search still runs", EFI_SUCCESS, WirelessV4},
      {"PCI handles: the wired IPv6 path is examined", EFI_UNSUPPORTED, WiredV6},
      {"wireless MAC handles: the wired IPv6 path is examined", EFI_UNSUPPORTED, WiredV6},
      {"load-file handles below the NIC: the NIC path has no IP node", EFI_NOT_FOUND, Nic},
  };
  for (unsigned N = 0; N < Cases.size(); ++N) {
    SCOPED_TRACE(Cases[N].Lost);
    Machine M;
    M.Net.AddHttpBootChild(3, 0, kWiredMac, IpVersion::V6);
    M.Net.AddPciFunction(4, 0, 0x02, 0x80, {IpVersion::V4}, kWirelessMac);
    M.Net.SetProfileSync(EFI_SUCCESS);
    M.Boot(true);
    const UINT64 Before = M.P.Pool().AllocationCount();
    if (N > 0) M.P.Pool().FailAllocation(N);
    auto R = M.Select();
    EXPECT_EQ(R.Status, Cases[N].Expected);
    M.ExpectPath(R, Cases[N].Chosen);
    EXPECT_EQ(M.P.Pool().FailedCount(), N > 0 ? 1u : 0u);
    EXPECT_EQ(M.P.Pool().AllocationCount() - Before, N == 0 ? Cases.size() - 1 : N == 1 ? Cases.size() - 1 : N);
  }
}

// Without wireless recovery the handle search's own error is the answer.
TEST(NetworkDevice, HandleSearchErrorIsTheStatus) {
  for (bool Wireless : {false, true}) {
    SCOPED_TRACE(Wireless);
    Machine M;
    M.Net.AddHttpBootChild(3, 0, kWiredMac, IpVersion::V4);
    M.Boot(Wireless);
    M.P.Calls().FailNext("LocateHandleBuffer", 1, EFI_OUT_OF_RESOURCES);
    auto R = M.Select();
    EXPECT_EQ(R.Status, Wireless ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(R.Path, nullptr);
  }
}

}  // namespace

namespace {

// The simulated stack as a witness: a second connect starts nothing, a value
// that is no handle is refused, and PCI I/O reads other than 8-bit ones within
// the 64 bytes fault instead of answering.
TEST(SimulatedNetworkStack, ConnectAndPciIoRules) {
  Machine M;
  M.Net.AddPciFunction(4, 0, 0x02, 0x80, {IpVersion::V4, IpVersion::V6}, kWirelessMac);
  M.Boot(true);
  EFI_HANDLE Pci = M.Net.PciHandles().at(0);
  EXPECT_EQ(M.P.BootServices()->ConnectController(Pci, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_EQ(M.P.BootServices()->ConnectController(Pci, nullptr, nullptr, TRUE), EFI_NOT_FOUND);
  int NotAHandle = 0;
  EXPECT_EQ(M.P.BootServices()->ConnectController(&NotAHandle, nullptr, nullptr, TRUE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(M.Net.Connects().size(), 2u);
  // One NIC handle, and its two HTTP boot children below it, IPv4 first.
  ASSERT_EQ(M.P.HandlesWith(kWiFi2Guid).size(), 1u);
  ASSERT_EQ(M.Net.LoadFileHandles().size(), 2u);
  auto *Child = static_cast<const UINT8 *>(M.P.InterfaceOn(M.Net.LoadFileHandles()[1], gEfiDevicePathProtocolGuid));
  const auto V6 = sim::HttpBootChildPath(4, 0, kWirelessMac, IpVersion::V6);
  EXPECT_EQ(std::vector<UINT8>(Child, Child + V6.size()), V6);
  // The OVMF shape: MAC node of 37 bytes with IfType 1, a 60-byte IPv6 node, an empty Uri().
  EXPECT_EQ(V6.size(), 12u + 6u + 37u + 60u + 4u + 4u);
  EXPECT_EQ(V6[18 + 36], 1u);

  auto *PciIo = static_cast<EFI_PCI_IO_PROTOCOL *>(M.P.InterfaceOn(Pci, gEfiPciIoProtocolGuid));
  ASSERT_NE(PciIo, nullptr);
  UINT8 Config[64] = {};
  EXPECT_EQ(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, 0, 64, Config), EFI_SUCCESS);
  EXPECT_EQ(Config[0x0B], 0x02);
  EXPECT_EQ(Config[0x0A], 0x80);
  EXPECT_THROW(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint16, 0, 32, Config), sim::PlatformFault);
  EXPECT_THROW(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, 1, 64, Config), sim::PlatformFault);
  EXPECT_THROW(PciIo->Pci.Write(PciIo, EfiPciIoWidthUint8, 0, 1, Config), sim::PlatformFault);
}

}  // namespace
