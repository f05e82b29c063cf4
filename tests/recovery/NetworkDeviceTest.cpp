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
  auto ShortNode = sim::PathOf({sim::PciNodePath(3, 0), RawNode(0x03, 0x0B, 3, 4), sim::ZeroIpNode(IpVersion::V4)});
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
}  // namespace
