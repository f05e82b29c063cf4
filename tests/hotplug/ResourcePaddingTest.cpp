// GetResourcePadding: per-port amounts, shares below switches, the cache and
// the descriptor list, directly and through the PCI bus driver model.
#include <gtest/gtest.h>

#include <cstring>

#include "HotPlugFixture.h"
#include "hotplug/ResourcePadding.h"

namespace {

using hotplug::PortPadding;
using hotplug_test::HotPlugMachine;
using hotplug_test::PathFromText;

// The 46 bytes of one QWORD descriptor, written from the field offsets.
std::vector<UINT8> Descriptor(UINT8 ResType, UINT8 Flag, UINT64 Granularity, UINT64 RangeMax, UINT64 Length) {
  // Bytes left at zero matter too: they include the range minimum at 14 to 21 and the translation
  // offset at 30 to 37, so the comparison of a whole answer checks that those fields are clear.
  // The 0x2B written below is the length after the three-byte header: 43 + 3 = 46.
  std::vector<UINT8> D(46, 0);
  auto Put64 = [&D](std::size_t At, UINT64 V) {
    // Least significant byte first, whatever the host's byte order. 0x1800000, for example, puts
    // 0x80 at At + 2 and 0x01 at At + 3.
    for (int I = 0; I < 8; ++I) D[At + I] = static_cast<UINT8>(V >> (8 * I));
  };
  D[0] = 0x8A;
  D[1] = 0x2B;
  D[3] = ResType;
  D[5] = Flag;
  Put64(6, Granularity);
  Put64(22, RangeMax);
  Put64(38, Length);
  return D;
}

// Joins the descriptors in the given order and closes them with the two-byte end tag, whose
// checksum byte is zero. Four descriptors give 4 * 46 + 2 = 186 bytes, the block size that Ask()
// insists on.
std::vector<UINT8> Answer(std::vector<std::vector<UINT8>> Descriptors) {
  std::vector<UINT8> Bytes;
  for (const auto &D : Descriptors) Bytes.insert(Bytes.end(), D.begin(), D.end());
  Bytes.push_back(0x79);
  Bytes.push_back(0x00);
  return Bytes;
}

// Bytes is filled in only when Status is EFI_SUCCESS. After any other status it is empty, and the
// length helpers below then throw from at() and so fail the test.
struct Reply {
  EFI_STATUS Status;
  EFI_HPC_STATE State;
  UINT32 Attributes;
  std::vector<UINT8> Bytes;
  // Kept as an address to compare with. Ask() has freed the block by the time it returns a
  // successful reply, so this must not be dereferenced.
  const void *Buffer;
};

// Descriptor fields of an answer.
UINT64 Field64(const std::vector<UINT8> &Bytes, std::size_t At) {
  // Starts at the highest byte and shifts down to the lowest, the inverse of Put64 in
  // Descriptor().
  UINT64 V = 0;
  for (int I = 7; I >= 0; --I) V = (V << 8) | Bytes.at(At + I);
  return V;
}
// These helpers rely on the fixed order of the descriptors at 46-byte steps: bus numbers at 0,
// memory at 46, prefetchable memory at 92 and I/O at 138. Lengths sit at offset 38 of each
// descriptor and the granularity at offset 6.
UINT64 BusLength(const Reply &R) { return Field64(R.Bytes, 0 + 38); }
UINT64 MemLength(const Reply &R) { return Field64(R.Bytes, 46 + 38); }
UINT64 PMemLength(const Reply &R) { return Field64(R.Bytes, 92 + 38); }
UINT64 PMemGranularity(const Reply &R) { return Field64(R.Bytes, 92 + 6); }
UINT64 IoLength(const Reply &R) { return Field64(R.Bytes, 138 + 38); }

class PaddingTest : public HotPlugMachine {
 protected:
  // Asks the driver directly, as the bus driver would, and frees the answer.
  Reply Ask(const std::u16string &Path, UINT64 Address) {
    // The driver receives a pointer into this vector, so it has to live until the call has
    // returned.
    const std::vector<UINT8> Bytes = PathFromText(Path);
    Reply R{};
    VOID *Padding = nullptr;
    // Starts with a value other than the EfiPaddingPciBus that the tests expect, so an output the
    // driver forgot to write would be noticed.
    EFI_HPC_PADDING_ATTRIBUTES Attributes = EfiPaddingPciRootBridge;
    R.Status = Protocol()->GetResourcePadding(Protocol(), reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data()),
                                              Address, &R.State, &Padding, &Attributes);
    R.Attributes = Attributes;
    R.Buffer = Padding;
    if (R.Status == EFI_SUCCESS) {
      // The block is looked up, checked and copied before FreePool, since afterwards neither its
      // record nor its contents can be relied on.
      const auto Block = P.Pool().Find(Padding);
      EXPECT_TRUE(Block.has_value());
      EXPECT_EQ(Block->Size, 186u);
      EXPECT_EQ(Block->Type, EfiBootServicesData);
      R.Bytes.assign(static_cast<UINT8 *>(Padding), static_cast<UINT8 *>(Padding) + 186);
      P.BootServices()->FreePool(Padding);
    }
    return R;
  }

  // A cached root port, as if its padding had been asked for already.
  void CacheRootPort(UINT64 Address, const PortPadding &Padding) {
    // Writes the next slot directly, passing over the setup lookup. That lets a test give a root
    // port prefetchable memory, which none of the setup entries in these tests do. Callers run it
    // after Load(), and the address must be the key the driver will look for, including bit 32 for
    // root bridge 1.
    hotplug::gModule.PaddingCache[hotplug::gModule.PaddingCacheCount++] = {Address, Padding};
  }

  // Root port 0:28.0 with its switch below (bus 2): an other bridge at device
  // 0 and hot-plug bridges at devices 1 to 4.
  void BuildSwitch(unsigned R = 0) {
    // The root port leads to bus 1, where the switch's upstream port sits, and the switch's own
    // ports are on bus 2. Each triple gives a device number, the bus below it and whether it is
    // hot-plug capable.
    Pci.AddRootPort({R, 0, 28, 0}, 1, true, 5);
    Pci.AddSwitch({R, 1, 0, 0}, 2, {{0, 3, false}, {1, 4, true}, {2, 5, true}, {3, 6, true}, {4, 7, true}});
  }

  // Compared before and after a request, this tells an answer from the cache, which adds no
  // hardware read, from one that was worked out anew.
  UINT64 Reads() { return P.Hardware().TotalReads(); }
};

// Runs the whole path: the bus driver model finds the hot-plug bridges, asks the driver about each
// one and decodes the descriptors. The ports below the switch divide what is cached for the root
// port above them.
TEST_F(PaddingTest, TheWorkedExampleThroughThePciBusDriver) {
  Pci.AddHub(0x7A80);
  BuildSwitch();
  ASSERT_EQ(Load(), EFI_SUCCESS);
  // The key is the root port's PCI address: device 28 is 0x1C in bits 16 to 23 and bus 0 is in
  // bits 24 to 31. Without this entry the root port would have no setup amounts here, and the
  // shares below would be zero.
  CacheRootPort(0x001C0000, {.BusCount = 42, .MemMiB = 100, .PMemMiB = 1024, .IoKiB = 8});

  const sim::PciEnumeration E = Bus.Enumerate();
  EXPECT_TRUE(E.Problems.empty()) << sim::FormatPciEnumeration(E);
  EXPECT_EQ(E.RootBridges.at(0), EFI_SUCCESS);

  // The root port first, then the four hot-plug downstream ports; nothing else.
  std::vector<sim::PciLocation> Asked;
  for (const auto &B : E.Bridges) Asked.push_back(B.At);
  // The order is part of the check. A port below the switch needs the root port's amounts, so the
  // root port must come first. The switch's upstream port and device 0 on bus 2 are not hot-plug
  // capable and are not asked about.
  EXPECT_EQ(Asked, (std::vector<sim::PciLocation>{{0, 0, 28, 0}, {0, 2, 1, 0}, {0, 2, 2, 0}, {0, 2, 3, 0}, {0, 2, 4, 0}}));

  for (unsigned Device = 1; Device <= 3; ++Device) {
    const sim::BridgePadding *Port = E.Find({0, 2, Device, 0});
    ASSERT_NE(Port, nullptr);
    EXPECT_TRUE(Port->Kept);
    // A bus descriptor carries one less than BusCount, so a share of 9 buses arrives as 8.
    EXPECT_EQ(Port->BusNumbers, 8u) << Device;  // BusCount 9
    // One of the 100 MiB is set aside for the other bridge and the remaining 99 are divided by
    // four, rounded down to 24. Prefetchable memory and I/O are divided without that deduction:
    // 1024 / 4 = 256 MiB and 8 / 4 = 2 KiB.
    EXPECT_EQ(Port->Mem32, (sim::PaddingWindow{24ULL << 20, 1}));
    EXPECT_EQ(Port->PMem32, (sim::PaddingWindow{256ULL << 20, 1}));
    EXPECT_EQ(Port->Io, (sim::PaddingWindow{2048, 1}));
  }
  const sim::BridgePadding *Last = E.Find({0, 2, 4, 0});
  ASSERT_NE(Last, nullptr);
  EXPECT_EQ(Last->Path, "PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)/Pci(0x4,0x0)");
  // Bus 2 in bits 24 to 31 and device 4 in bits 16 to 23.
  EXPECT_EQ(Last->PciAddress, 0x02040000u);
  EXPECT_EQ(Last->State, EFI_HPC_STATE_INITIALIZED | EFI_HPC_STATE_ENABLED);
  EXPECT_EQ(Last->Attributes, static_cast<UINT32>(EfiPaddingPciBus));
  // The last hot-plug device also gets the buses left over by the division: 12 instead of 9, hence
  // a length of 11. The other lengths are 24 MiB, 256 MiB and 2 KiB, the same as its neighbours'.
  // Flag 6 marks the second memory descriptor as prefetchable.
  EXPECT_EQ(Last->Answer, Answer({Descriptor(2, 0, 0, 0, 11), Descriptor(0, 0, 32, 1, 0x1800000),
                                  Descriptor(0, 6, 32, 1, 0x10000000), Descriptor(1, 0, 0, 1, 2048)}));

  // Nothing stays allocated but the list's paths and the instance: every
  // answer went to the bus driver, and the path texts were freed.
  for (const auto &Block : P.Pool().Outstanding()) EXPECT_TRUE(Block.Size == 40 || Block.Size == 22) << Block.Size;
}

TEST_F(PaddingTest, AHubRootPortTakesItsSetupEntryByLinkPortNumber) {
  Pci.AddHub(0x7A80);
  Pci.AddRootPort({0, 0, 28, 0}, 1, true, /*PortNumber=*/5);
  // Every entry first gets conspicuous values, so that reading any entry but the intended one
  // changes the answer.
  for (unsigned Port = 0; Port < 28; ++Port) Hp.SetHubPortPadding(Port, {.BusCount = 99, .MemMiB = 999, .IoKiB = 99});
  // Port numbers count from 1 and setup entries from 0, so port 5 uses entry 4. The two bytes of
  // 0x0102 differ, which exposes a swapped or half-read 16-bit value.
  Hp.SetHubPortPadding(4, {.BusCount = 7, .MemMiB = 0x0102, .IoKiB = 3});
  ASSERT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(hotplug::sovelsetup::BusCount + 4, 1315u);
  // MemMiB entries are two bytes wide, so entry 4 is 8 bytes into its table. The BusCount and
  // IoKiB entries are single bytes and entry 4 is 4 bytes in.
  EXPECT_EQ(hotplug::sovelsetup::MemMiB + 2 * 4, 1347u);
  EXPECT_EQ(hotplug::sovelsetup::IoKiB + 4, 1399u);

  const Reply R = Ask(u"PciRoot(0x0)/Pci(0x1C,0x0)", 0x001C0000);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.Bytes, Answer({Descriptor(2, 0, 0, 0, 6), Descriptor(0, 0, 32, 1, 0x0102ULL << 20), Descriptor(0, 6, 32, 1, 0),
                             Descriptor(1, 0, 0, 1, 3 * 1024)}));
  EXPECT_EQ(R.State, EFI_HPC_STATE_INITIALIZED | EFI_HPC_STATE_ENABLED);
  EXPECT_EQ(R.Attributes, static_cast<UINT32>(EfiPaddingPciBus));
}

// The port number is the one reported by the root port's link register. BusCount is the setup
// value that the answer must reflect, not an input.
struct PortNumberCase {
  const char *Name;
  UINT8 PortNumber;
  UINT8 BusCount;  // 0 = defaults
};

class PortNumberTest : public PaddingTest, public ::testing::WithParamInterface<PortNumberCase> {};

TEST_P(PortNumberTest, OnlyPortNumbers1To28HaveSetupValues) {
  Pci.AddRootPort({0, 0, 29, 0}, 1, true, GetParam().PortNumber);
  // Entry n holds n + 10 buses, so the bus length identifies the entry used. Port 1 reads entry 0
  // and gets 10, port 28 reads entry 27 and gets 37.
  for (unsigned Port = 0; Port < 28; ++Port) Hp.SetHubPortPadding(Port, {.BusCount = UINT8(Port + 10), .MemMiB = 1, .IoKiB = 1});
  ASSERT_EQ(Load(), EFI_SUCCESS);
  const Reply R = Ask(u"PciRoot(0x0)/Pci(0x1D,0x0)", 0x001D0000);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  if (GetParam().BusCount == 0) {
    // The memory and I/O lengths must be zero as well. Every entry has 1 MiB and 1 KiB, so a port
    // that had taken any of them would not match this answer.
    EXPECT_EQ(R.Bytes, Answer({Descriptor(2, 0, 0, 0, 0), Descriptor(0, 0, 32, 1, 0), Descriptor(0, 6, 32, 1, 0),
                               Descriptor(1, 0, 0, 1, 0)}));
  } else {
    EXPECT_EQ(BusLength(R), GetParam().BusCount - 1u);
  }
}

// Both ends of the valid range are paired with the first number outside it, and 255 is the largest
// value the byte can hold.
INSTANTIATE_TEST_SUITE_P(Numbers, PortNumberTest,
                         ::testing::Values(PortNumberCase{"Zero", 0, 0}, PortNumberCase{"One", 1, 10},
                                           PortNumberCase{"TwentyEight", 28, 37}, PortNumberCase{"TwentyNine", 29, 0},
                                           PortNumberCase{"Max", 255, 0}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// BusCount and MemMiB go into setup, while BusLength and MemLength are what must come out in the
// descriptors.
struct AmountCase {
  const char *Name;
  UINT8 BusCount;
  UINT16 MemMiB;
  UINT64 BusLength;
  UINT64 MemLength;
};

class ProcessorPortAmountTest : public PaddingTest, public ::testing::WithParamInterface<AmountCase> {};

TEST_P(ProcessorPortAmountTest, BecomeDescriptorLengths) {
  Hp.SetProcessorPortPadding(0, {.BusCount = GetParam().BusCount, .MemMiB = GetParam().MemMiB, .IoKiB = 0});
  ASSERT_EQ(Load(), EFI_SUCCESS);
  const Reply R = Ask(u"PciRoot(0x0)/Pci(0x1,0x0)", 0x00010000);
  EXPECT_EQ(BusLength(R), GetParam().BusLength);
  EXPECT_EQ(MemLength(R), GetParam().MemLength);
}

// BusCount 0 and 1 both give a length of 0, because subtracting one from 0 must not wrap around.
// The memory cases need 64-bit arithmetic: 2048 MiB reaches bit 31, where a signed 32-bit value
// would turn negative, and 4096 MiB is 2^32, which 32 bits cannot hold.
INSTANTIATE_TEST_SUITE_P(Amounts, ProcessorPortAmountTest,
                         ::testing::Values(AmountCase{"Bus0", 0, 0, 0, 0}, AmountCase{"Bus1", 1, 0, 0, 0},
                                           AmountCase{"Bus2", 2, 0, 1, 0}, AmountCase{"Bus255", 255, 0, 254, 0},
                                           AmountCase{"Mem2048", 0, 2048, 0, 0x80000000ULL},
                                           AmountCase{"Mem4096", 0, 4096, 0, 0x100000000ULL},
                                           AmountCase{"Mem65535", 0, 65535, 0, 65535ULL << 20}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(PaddingTest, ProcessorPortsTakeTheSaSetupEntryOfTheirFunction) {
  Hp.SetProcessorPortPadding(0, {.BusCount = 5, .MemMiB = 6, .IoKiB = 7});
  Hp.SetProcessorPortPadding(2, {.BusCount = 8, .MemMiB = 9, .IoKiB = 10});
  // Entry 3 has values unlike the rest, so it would show up if a request below picked it by
  // mistake.
  Hp.SetProcessorPortPadding(3, {.BusCount = 50, .MemMiB = 60, .IoKiB = 70});
  ASSERT_EQ(Load(), EFI_SUCCESS);
  const Reply Dev1Fn0 = Ask(u"PciRoot(0x0)/Pci(0x1,0x0)", 0x00010000);
  // The function number alone selects the entry. Device 6 function 0 therefore uses entry 0, as
  // device 1 function 0 does, even though processor port 3 is listed as device 6 in the root
  // controller list.
  const Reply Dev6Fn0 = Ask(u"PciRoot(0x0)/Pci(0x6,0x0)", 0x00060000);
  EXPECT_EQ(Dev1Fn0.Bytes, Dev6Fn0.Bytes);
  EXPECT_EQ(BusLength(Dev6Fn0), 4u);
  EXPECT_EQ(MemLength(Dev6Fn0), 6ULL << 20);
  EXPECT_EQ(IoLength(Dev6Fn0), 7u * 1024);
  EXPECT_EQ(BusLength(Ask(u"PciRoot(0x0)/Pci(0x1,0x2)", 0x00010200)), 7u);
  // A function without an entry gets none, not the bytes behind the table
  // (function 4's would be the low byte of function 0's MemMiB).
  EXPECT_EQ(BusLength(Ask(u"PciRoot(0x0)/Pci(0x1,0x4)", 0x00010400)), 0u);
}

struct GranularityCase {
  const char *Name;
  std::optional<UINT8> Byte126;  // nullopt: no "SaSetup"
  UINT64 Granularity;
};

class GranularityTest : public PaddingTest, public ::testing::WithParamInterface<GranularityCase> {};

TEST_P(GranularityTest, ComesFromSaSetupByte126) {
  // With nullopt nothing is set, which is the case without the variable and must behave like a
  // byte of 0.
  if (GetParam().Byte126) Hp.SetPrefetchableAbove4G(*GetParam().Byte126);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  // Device 3 on bus 0 has no padding amounts of its own, which shows that the granularity is
  // filled in even for an empty prefetchable window.
  EXPECT_EQ(PMemGranularity(Ask(u"PciRoot(0x0)/Pci(0x3,0x0)", 0x00030000)), GetParam().Granularity);
}

// Exactly 1 selects 64-bit addressing. The value 2 is there to catch a test for merely non-zero.
INSTANTIATE_TEST_SUITE_P(Byte126, GranularityTest,
                         ::testing::Values(GranularityCase{"One", 1, 64}, GranularityCase{"Two", 2, 32},
                                           GranularityCase{"Zero", 0, 32}, GranularityCase{"Missing", std::nullopt, 32}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// A mask has as many low bits set as asked for. Shifting a 64-bit value by 64 or more is undefined
// in C++, so 64 and 255 need their own path and must give all ones. The cases from 32 to 63 would
// fail if the shift were done in 32 bits.
TEST(AlignmentMaskTest, FormsTheMaskIn64Bits) {
  const std::pair<UINTN, UINT64> Cases[] = {{0, 0},           {1, 1},           {20, 0xFFFFF},
                                            {31, 0x7FFFFFFF}, {32, 0xFFFFFFFF}, {40, 0xFFFFFFFFFFULL},
                                            {63, ~0ULL >> 1}, {64, ~0ULL},      {255, ~0ULL}};
  for (const auto &[Bits, Mask] : Cases) EXPECT_EQ(hotplug::AlignmentMask(Bits), Mask) << Bits;
}

TEST_F(PaddingTest, DeviceThreeOnBusZeroGetsNothingAndAlignmentsOfOne) {
  // Both setup tables are filled in, so the zeros below come from the device number and not from
  // empty setup. The RangeMax of 1 in the two memory descriptors is the mask for a single
  // alignment bit.
  Hp.SetProcessorPortPadding(0, {.BusCount = 5, .MemMiB = 6, .IoKiB = 7});
  Hp.SetHubPortPadding(0, {.BusCount = 5, .MemMiB = 6, .IoKiB = 7});
  ASSERT_EQ(Load(), EFI_SUCCESS);
  const Reply R = Ask(u"PciRoot(0x0)/Pci(0x3,0x0)", 0x00030000);
  EXPECT_EQ(R.Bytes, Answer({Descriptor(2, 0, 0, 0, 0), Descriptor(0, 0, 32, 1, 0), Descriptor(0, 6, 32, 1, 0),
                             Descriptor(1, 0, 0, 1, 0)}));
}

// Address is passed in the request and Cached is the key under which the answer must be stored.
struct RootBridgeCase {
  const char *Name;
  const char16_t *Path;
  UINT64 Address;
  UINT64 Cached;
};

class RootBridgeFlagTest : public PaddingTest, public ::testing::WithParamInterface<RootBridgeCase> {};

TEST_P(RootBridgeFlagTest, TheFirstNodeDecidesBit32) {
  ASSERT_EQ(Load(), EFI_SUCCESS);
  ASSERT_EQ(Ask(GetParam().Path, GetParam().Address).Status, EFI_SUCCESS);
  // This was the first request after Load(), so its entry is in slot 0.
  EXPECT_EQ(hotplug::gModule.PaddingCache[0].Address, GetParam().Cached);
}

// Bit 32 separates root bridge 1 from root bridge 0 in the cache key. PciRoot(0x0) turns
// 0x100030000 into 0x00030000 and PciRoot(0x1) does the reverse. A PcieRoot node or another number
// leaves the bit as the caller passed it.
INSTANTIATE_TEST_SUITE_P(
    Paths, RootBridgeFlagTest,
    ::testing::Values(RootBridgeCase{"PciRoot0Clears", u"PciRoot(0x0)/Pci(0x3,0x0)", 0x100030000ULL, 0x00030000},
                      RootBridgeCase{"PciRoot1Sets", u"PciRoot(0x1)/Pci(0x3,0x0)", 0x00030000, 0x100030000ULL},
                      RootBridgeCase{"PcieRoot0Leaves", u"PcieRoot(0x0)/Pci(0x3,0x0)", 0x100030000ULL, 0x100030000ULL},
                      RootBridgeCase{"PciRoot2Leaves", u"PciRoot(0x2)/Pci(0x3,0x0)", 0x00030000, 0x00030000}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(PaddingTest, SwitchesBelowRootBridge1AreCountedInItsWindow) {
  BuildSwitch(/*R=*/1);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  // The key has bit 32 set to match what the driver forms for PciRoot(0x1). Without the bit the
  // ports below would find no root port and get nothing.
  CacheRootPort(0x1001C0000ULL, {.BusCount = 42, .MemMiB = 100, .PMemMiB = 1024, .IoKiB = 8});
  const sim::PciEnumeration E = Bus.Enumerate();
  const sim::BridgePadding *Last = E.Find({1, 2, 4, 0});
  ASSERT_NE(Last, nullptr);
  EXPECT_EQ(Last->Path, "PciRoot(0x1)/Pci(0x1C,0x0)/Pci(0x0,0x0)/Pci(0x4,0x0)");
  // The same 12 buses, less one, as for the last port under root bridge 0. The switch is present
  // under root bridge 1 alone, so bridges must be counted there to give this share.
  EXPECT_EQ(Last->BusNumbers, 11u);
  EXPECT_EQ(Last->Io.Length, 2048u);
}

TEST_F(PaddingTest, ACacheHitReadsNoRegisterLocatesNothingButReadsSaSetupAfresh) {
  Pci.AddHub(0x7A80);
  Pci.AddRootPort({0, 0, 28, 0}, 1, true, 1);
  Hp.SetHubPortPadding(0, {.BusCount = 4, .MemMiB = 16, .IoKiB = 4});
  ASSERT_EQ(Load(), EFI_SUCCESS);
  const Reply First = Ask(u"PciRoot(0x0)/Pci(0x1C,0x0)", 0x001C0000);

  const std::size_t Calls = P.Calls().Mark();
  const UINT64 Before = Reads();
  // Changed setup is not seen for a cached port, except the granularity.
  Hp.SetHubPortPadding(0, {.BusCount = 9, .MemMiB = 9, .IoKiB = 9});
  Hp.SetPrefetchableAbove4G(1);
  // The changed setup is placed in the variable store, so a driver that read either variable again
  // would see it. Old amounts in the second answer can then come only from the cache.
  P.Variables().Preset(hotplug::kSovelSetupVariableName, hotplug::gSovelSetupVariableGuid, 7, *Hp.SovelSetup);
  P.Variables().Preset(hotplug::kSaSetupVariableName, hotplug::gSaSetupVariableGuid, 7, *Hp.SaSetup);
  const Reply Second = Ask(u"PciRoot(0x0)/Pci(0x1C,0x0)", 0x001C0000);

  EXPECT_EQ(Reads(), Before);
  EXPECT_EQ(P.Calls().Count("LocateProtocol", Calls), 0u);
  std::vector<std::u16string> VariableReads;
  for (const sim::ServiceCall &Read : P.Calls().Of("GetVariable", Calls)) VariableReads.push_back(Read.Name);
  // SaSetup is read even on a hit because the granularity is not part of the cached amounts. Each
  // answer takes it from the variable anew.
  EXPECT_EQ(VariableReads, std::vector<std::u16string>{u"SaSetup"});
  EXPECT_NE(First.Buffer, nullptr);
  // Still 4 - 1 from the first request. The new BusCount of 9 would give 8.
  EXPECT_EQ(BusLength(Second), 3u);
  EXPECT_EQ(PMemGranularity(First), 32u);
  EXPECT_EQ(PMemGranularity(Second), 64u);
  std::vector<UINT8> FirstWith64 = First.Bytes;
  // Offset 98 is the low byte of the prefetchable descriptor's granularity. Patching that one byte
  // must make the answers equal, so nothing else may differ between a miss and a hit.
  FirstWith64[92 + 6] = 64;
  EXPECT_EQ(Second.Bytes, FirstWith64);
  EXPECT_EQ(hotplug::gModule.PaddingCacheCount, 1u);
}

TEST_F(PaddingTest, AddressZeroTakesASlotButIsNeverFoundThere) {
  ASSERT_EQ(Load(), EFI_SUCCESS);
  // A missed lookup is not an error: the answer is worked out again each time and the request
  // still succeeds.
  for (int Round = 0; Round < 2; ++Round) ASSERT_EQ(Ask(u"PciRoot(0x0)/Pci(0x0,0x0)", 0).Status, EFI_SUCCESS);
  ASSERT_EQ(Ask(u"PciRoot(0x0)/Pci(0x3,0x0)", 0x00030000).Status, EFI_SUCCESS);
  // Both requests for address 0 missed and were written; the next address follows them.
  EXPECT_EQ(hotplug::gModule.PaddingCacheCount, 3u);
  EXPECT_EQ(hotplug::gModule.PaddingCache[1].Address, 0u);
  EXPECT_EQ(hotplug::gModule.PaddingCache[2].Address, 0x00030000u);
}

TEST_F(PaddingTest, TheSameAddressTwiceGivesEqualSeparateBuffers) {
  ASSERT_EQ(Load(), EFI_SUCCESS);
  const std::vector<UINT8> Path = PathFromText(u"PciRoot(0x0)/Pci(0x1,0x0)");
  const auto *Dp = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
  VOID *A = nullptr;
  VOID *B = nullptr;
  EFI_HPC_STATE State;
  EFI_HPC_PADDING_ATTRIBUTES Attributes;
  ASSERT_EQ(Protocol()->GetResourcePadding(Protocol(), Dp, 0x00010000, &State, &A, &Attributes), EFI_SUCCESS);
  ASSERT_EQ(Protocol()->GetResourcePadding(Protocol(), Dp, 0x00010000, &State, &B, &Attributes), EFI_SUCCESS);
  // The second answer comes from the cache but has its own allocation, because each caller frees
  // what it receives. Sharing one buffer would lead to a double free.
  EXPECT_NE(A, B);
  EXPECT_EQ(std::memcmp(A, B, 186), 0);
  EXPECT_EQ(hotplug::gModule.PaddingCacheCount, 1u);
  P.BootServices()->FreePool(A);
  P.BootServices()->FreePool(B);
}

// Gives four integrated ports override records and enables the override for port 1 alone, leaving
// ports 0, 2 and 3 with a clear enable byte. The map sends functions 0 to 3 to ports 0 to 3.
class IntegratedOverrideTest : public PaddingTest {
 protected:
  void SetUp() override {
    Hp.SetIntegratedPortMap(true, {{0, true}, {1, true}, {2, true}, {3, true}});
    for (unsigned I = 0; I < 4; ++I) {
      // Each field has its own base and grows with the index, so any value in an answer shows both
      // the record and the field it came from.
      Hp.SetIntegratedPortOverride(I, {.BusCount = UINT8(10 + I), .MemAlignBits = UINT8(20 + I), .MemMiB = UINT16(100 + I),
                                       .PMemMiB = UINT16(200 + I), .PMemAlignBits = UINT8(40 + I)});
    }
    Hp.SetOverrides(false, true, true);
    Hp.SetIntegratedPortEnabled(1, true);
  }
};

TEST_F(IntegratedOverrideTest, IndexZeroTakesRecordZeroEvenWhenItsEnableByteIsClear) {
  ASSERT_EQ(Load(), EFI_SUCCESS);
  const Reply R = Ask(u"PciRoot(0x0)/Pci(0x7,0x0)", 0x00070000);
  // Record 0 in full: 10 buses give 9, 20 alignment bits give the mask 0xFFFFF and 40 bits give
  // 0xFFFFFFFFFF. A record has no I/O amount, so that length is zero.
  EXPECT_EQ(R.Bytes, Answer({Descriptor(2, 0, 0, 0, 9), Descriptor(0, 0, 32, 0xFFFFF, 100ULL << 20),
                             Descriptor(0, 6, 32, 0xFFFFFFFFFFULL, 200ULL << 20), Descriptor(1, 0, 0, 1, 0)}));
  EXPECT_EQ(BusLength(Ask(u"PciRoot(0x0)/Pci(0x7,0x1)", 0x00070100)), 10u);
}

TEST_F(IntegratedOverrideTest, AnIndexWhoseEnableByteIsClearGetsNoOverride) {
  ASSERT_EQ(Load(), EFI_SUCCESS);
  const Reply R = Ask(u"PciRoot(0x0)/Pci(0x7,0x2)", 0x00070200);
  // Record 2 would have given a bus length of 11. The port falls back to the defaults instead.
  EXPECT_EQ(R.Bytes, Answer({Descriptor(2, 0, 0, 0, 0), Descriptor(0, 0, 32, 1, 0), Descriptor(0, 6, 32, 1, 0),
                             Descriptor(1, 0, 0, 1, 0)}));
}

TEST_F(IntegratedOverrideTest, AMapHobEndingAfterTheFunctionMapStillLocatesThePort) {
  // Entry 2 now names function 5, so a driver that used the function number directly as the index
  // would not reach record 2.
  Hp.SetIntegratedPortMap(true, {{0, false}, {1, false}, {5, false}, {3, false}});
  Hp.IntegratedPortMapHob->resize(24);  // no enable bytes: the table stays unloaded
  // Index 2 needs its enable byte for the override, unlike index 0, so all four are set to leave
  // the map as the one thing under test.
  for (unsigned I = 0; I < 4; ++I) Hp.SetIntegratedPortEnabled(I, true);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(hotplug::gModulePreset.IntegratedPortTableLoaded, 0);
  // Function 5 is port 2 by the map, so record 2 (BusCount 12) applies.
  EXPECT_EQ(BusLength(Ask(u"PciRoot(0x0)/Pci(0x7,0x5)", 0x00070500)), 11u);
}

TEST_F(IntegratedOverrideTest, WithoutTheAllowanceOrThePolicyNothingApplies) {
  // Differs from SetUp() in the last argument alone. The request that returned 9 for record 0 must
  // now return 0.
  Hp.SetOverrides(false, true, false);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(BusLength(Ask(u"PciRoot(0x0)/Pci(0x7,0x0)", 0x00070000)), 0u);
}

// Sets up a hub root port with port number 3, hence setup entry 2, and two controller records that
// both name root port 3. Record 1 is the one that has to match. The override amounts are left to
// each test, so the setup amounts can be seen without them.
class DiscreteOverrideTest : public PaddingTest {
 protected:
  void SetUp() override {
    Pci.AddRootPort({0, 0, 28, 0}, 1, true, /*PortNumber=*/3);
    Hp.SetHubPortPadding(2, {.BusCount = 4, .MemMiB = 16, .IoKiB = 4});
    Hp.SetDiscreteHpc(0, {.Valid = 1, .Kind = 2, .RootPortNumber = 3});  // a processor port: no match
    Hp.SetDiscreteHpc(1, {.Valid = 1, .Kind = 1, .RootPortNumber = 3});
    Hp.SetDiscreteHpcEnabled(1, true);
    Hp.SetOverrides(true, false, true);
  }
};

TEST_F(DiscreteOverrideTest, TheControllerOnTheHubPortReplacesItsSetupAmounts) {
  Hp.SetDiscreteHpcOverride(1, {.BusCount = 33, .MemAlignBits = 21, .MemMiB = 64, .PMemMiB = 512, .PMemAlignBits = 28});
  ASSERT_EQ(Load(), EFI_SUCCESS);
  const Reply R = Ask(u"PciRoot(0x0)/Pci(0x1C,0x0)", 0x001C0000);
  // The record replaces the setup amounts as a whole: 33 buses give 32, 21 and 28 alignment bits
  // give the two masks, and the 4 KiB of I/O from setup are gone too.
  EXPECT_EQ(R.Bytes, Answer({Descriptor(2, 0, 0, 0, 32), Descriptor(0, 0, 32, 0x1FFFFF, 64ULL << 20),
                             Descriptor(0, 6, 32, 0xFFFFFFF, 512ULL << 20), Descriptor(1, 0, 0, 1, 0)}));
}

TEST_F(DiscreteOverrideTest, WithoutTheProtocolTheSetupAmountsStay) {
  ASSERT_EQ(Load(), EFI_SUCCESS);
  const Reply R = Ask(u"PciRoot(0x0)/Pci(0x1C,0x0)", 0x001C0000);
  EXPECT_EQ(BusLength(R), 3u);
  EXPECT_EQ(IoLength(R), 4096u);
}

TEST_F(DiscreteOverrideTest, AHobTooShortForBothRecordsCountsAsAbsent) {
  Hp.SetDiscreteHpcOverride(1, {.BusCount = 33});
  Hp.DiscreteHpcHob->resize(40);  // record 1's bytes are cut off
  ASSERT_EQ(Load(), EFI_SUCCESS);
  // An override of 33 buses exists, but without a usable controller record it is not applied and
  // the setup value of 4 gives 3.
  EXPECT_EQ(BusLength(Ask(u"PciRoot(0x0)/Pci(0x1C,0x0)", 0x001C0000)), 3u);
}

struct ShareCase {
  const char *Name;
  PortPadding Root;
  hotplug::BusCensusEntry Census;
  UINT8 Device;
  PortPadding Expected;
};

// Calls the sharing function directly with a made-up census, so no machine is built and no driver
// is loaded.
class ShareTest : public ::testing::TestWithParam<ShareCase> {};

TEST_P(ShareTest, DividesTheRootPortsAmounts) {
  // The last argument is both input and output. It starts from the defaults, and the call may
  // change the amounts but has to leave both alignments as they were.
  PortPadding Padding = hotplug::kDefaultPortPadding;
  Padding.MemAlignBits = 5;  // alignments are not passed down
  hotplug::ShareRootPadding(GetParam().Root, GetParam().Census, GetParam().Device, Padding);
  PortPadding Expected = GetParam().Expected;
  Expected.MemAlignBits = 5;
  Expected.PMemAlignBits = 1;
  EXPECT_EQ(Padding, Expected);
}

// In the worked example 3 of the 42 buses are not shared. The other 39 give 9 each to four ports,
// and the last port adds the remainder of 3 to reach 12. With 7 buses 4 remain, one each. With 6
// only 3 remain for four ports, so even the last one gets 0 and not the remainder. Where 2 MiB
// face three other bridges the deduction must stop at zero instead of wrapping around.
INSTANTIATE_TEST_SUITE_P(
    Shares, ShareTest,
    ::testing::Values(
        ShareCase{"WorkedExample", {.BusCount = 42, .MemMiB = 100, .PMemMiB = 1024, .IoKiB = 8}, {0, 2, 4, 4, 1}, 2,
                  {.BusCount = 9, .MemMiB = 24, .PMemMiB = 256, .IoKiB = 2}},
        ShareCase{"WorkedExampleLastDevice", {.BusCount = 42, .MemMiB = 100, .PMemMiB = 1024, .IoKiB = 8}, {0, 2, 4, 4, 1}, 4,
                  {.BusCount = 12, .MemMiB = 24, .PMemMiB = 256, .IoKiB = 2}},
        ShareCase{"TooFewBusesForAll", {.BusCount = 6, .MemMiB = 100, .PMemMiB = 10, .IoKiB = 8}, {0, 2, 4, 4, 1}, 4,
                  {.BusCount = 0, .MemMiB = 24, .PMemMiB = 2, .IoKiB = 2}},
        ShareCase{"ExactlyEnoughBuses", {.BusCount = 7, .MemMiB = 0, .PMemMiB = 0, .IoKiB = 0}, {0, 2, 4, 4, 1}, 4,
                  {.BusCount = 1, .MemMiB = 0, .PMemMiB = 0, .IoKiB = 0}},
        ShareCase{"LessMemoryThanOtherBridges", {.BusCount = 0, .MemMiB = 2, .PMemMiB = 0, .IoKiB = 0}, {0, 2, 1, 1, 3}, 1,
                  {}},
        ShareCase{"NoHotPlugBridgeGetsNoShare", {.BusCount = 42, .MemMiB = 100, .PMemMiB = 1024, .IoKiB = 8}, {0, 2, 0, 0, 3},
                  0, {}},
        ShareCase{"NothingCachedAbove", {}, {0, 2, 4, 2, 0}, 4, {}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(PaddingTest, ADownstreamPortOnABusWithoutHotPlugBridgesGetsNoShare) {
  Pci.AddRootPort({0, 0, 28, 0}, 1, true);
  Pci.AddSwitch({0, 1, 0, 0}, 2, {{0, 3, false}, {1, 4, false}});
  ASSERT_EQ(Load(), EFI_SUCCESS);
  // The root port has plenty to give, so the zero answer comes from the bus having no hot-plug
  // bridge to divide by. That count must be checked before the division.
  CacheRootPort(0x001C0000, {.BusCount = 42, .MemMiB = 100, .PMemMiB = 1024, .IoKiB = 8});
  const Reply R = Ask(u"PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)/Pci(0x1,0x0)", 0x02010000);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.Bytes, Answer({Descriptor(2, 0, 0, 0, 0), Descriptor(0, 0, 32, 1, 0), Descriptor(0, 6, 32, 1, 0),
                             Descriptor(1, 0, 0, 1, 0)}));
}

TEST_F(PaddingTest, ADownstreamPortWithNothingAboveGetsZeroAndIsCached) {
  Pci.AddRootPort({0, 9, 0, 0}, 10, true);  // bus 9 is reached by no bridge
  ASSERT_EQ(Load(), EFI_SUCCESS);
  // A slot holding the "none" answer must not be matched either.
  CacheRootPort(hotplug::kNoUpstreamPort, {.BusCount = 42, .MemMiB = 100, .PMemMiB = 1024, .IoKiB = 8});
  const Reply R = Ask(u"PciRoot(0x0)/Pci(0x0,0x0)", 0x09000000);
  EXPECT_EQ(BusLength(R), 0u);
  EXPECT_EQ(MemLength(R), 0u);
  EXPECT_EQ(PMemLength(R), 0u);
  // Slot 0 was filled by hand above, so this entry is in slot 1. An answer of zero is cached like
  // any other.
  EXPECT_EQ(hotplug::gModule.PaddingCache[1].Address, 0x09000000u);
}

TEST_F(PaddingTest, EverySlotIsUsedAndAFullCacheStillAnswers) {
  Pci.AddRootPort({0, 0, 28, 0}, 1, true, 1);
  // The remaining functions of device 28 report port number 1 as well, so an address with a
  // non-zero function reads the same setup entry 0 and the same bus length is expected throughout.
  for (unsigned F = 1; F < 8; ++F) Pci.AddRootPort({0, 0, 28, F}, 0, true, 1);
  Hp.SetHubPortPadding(0, {.BusCount = 4, .MemMiB = 16, .IoKiB = 4});
  ASSERT_EQ(Load(), EFI_SUCCESS);
  // 400 distinct addresses of hub root ports: function and register byte vary.
  auto AddressOf = [](unsigned I) { return 0x001C0000ULL | (UINT64(I / 256) << 8) | (I % 256); };
  for (unsigned I = 0; I < 400; ++I) ASSERT_EQ(BusLength(Ask(u"PciRoot(0x0)/Pci(0x1C,0x0)", AddressOf(I))), 3u) << I;
  EXPECT_EQ(hotplug::gModule.PaddingCacheCount, 384u);
  // An index kept in eight bits would wrap from 300 to 44, so this slot shows that the cache index
  // is wider.
  EXPECT_EQ(hotplug::gModule.PaddingCache[300].Address, AddressOf(300));

  UINT64 Before = Reads();
  EXPECT_EQ(BusLength(Ask(u"PciRoot(0x0)/Pci(0x1C,0x0)", AddressOf(300))), 3u);
  EXPECT_EQ(Reads(), Before);  // slot 300 answers
  // Request 390 came after the 384 slots were taken, so it has no entry and must be worked out
  // from the registers again.
  EXPECT_EQ(BusLength(Ask(u"PciRoot(0x0)/Pci(0x1C,0x0)", AddressOf(390))), 3u);
  EXPECT_GT(Reads(), Before);  // computed again, not recorded
  // Entries written early must survive the later ones: a full cache stops recording and does not
  // overwrite its first slots.
  for (unsigned I = 0; I < 256; ++I) EXPECT_EQ(hotplug::gModule.PaddingCache[I].Address, AddressOf(I)) << I;
}

TEST_F(PaddingTest, PoolExhaustionHandsOutNothing) {
  ASSERT_EQ(Load(), EFI_SUCCESS);
  const std::vector<UINT8> Path = PathFromText(u"PciRoot(0x0)/Pci(0x1,0x0)");
  const auto *Dp = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
  const std::size_t Kept = P.Pool().Outstanding().size();
  for (unsigned Failing = 1; Failing <= 2; ++Failing) {  // the answer, then the path text
    P.Pool().FailAllocation(Failing);
    // Recognisable values in the outputs show that a failed request leaves them untouched, so a
    // caller can't mistake them for an answer.
    VOID *Padding = reinterpret_cast<VOID *>(0x1234);
    EFI_HPC_STATE State = 0x55;
    EFI_HPC_PADDING_ATTRIBUTES Attributes = EfiPaddingPciRootBridge;
    EXPECT_EQ(Protocol()->GetResourcePadding(Protocol(), Dp, 0x00010000, &State, &Padding, &Attributes), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Padding, reinterpret_cast<VOID *>(0x1234));
    EXPECT_EQ(State, 0x55);
    // In the second round the answer was already allocated when the path text failed, so it has to
    // be freed on the way out.
    EXPECT_EQ(P.Pool().Outstanding().size(), Kept) << Failing;
    P.Pool().ClearFailures();
  }
  // A failed request must not leave an entry behind, or a later one would be answered from amounts
  // that were never completed.
  EXPECT_EQ(hotplug::gModule.PaddingCacheCount, 0u);
}

TEST_F(PaddingTest, NoPathOrNoOutputsIsRefused) {
  ASSERT_EQ(Load(), EFI_SUCCESS);
  const std::size_t Kept = P.Pool().Outstanding().size();
  VOID *Padding = nullptr;
  EFI_HPC_STATE State = 0;
  EFI_HPC_PADDING_ATTRIBUTES Attributes;
  // A missing path gives the same status as a path text that could not be allocated, while a
  // missing output below gives EFI_INVALID_PARAMETER.
  EXPECT_EQ(Protocol()->GetResourcePadding(Protocol(), nullptr, 0x00010000, &State, &Padding, &Attributes), EFI_OUT_OF_RESOURCES);
  const std::vector<UINT8> Path = PathFromText(u"PciRoot(0x0)/Pci(0x1,0x0)");
  const auto *Dp = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
  EXPECT_EQ(Protocol()->GetResourcePadding(Protocol(), Dp, 0, nullptr, &Padding, &Attributes), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Protocol()->GetResourcePadding(Protocol(), Dp, 0, &State, nullptr, &Attributes), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Protocol()->GetResourcePadding(Protocol(), Dp, 0, &State, &Padding, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P.Pool().Outstanding().size(), Kept);
}

TEST_F(PaddingTest, AnErrorEndsTheBusDriversEnumerationOfThatRootBridge) {
  BuildSwitch();
  ASSERT_EQ(Load(), EFI_SUCCESS);
  // Every allocation from the next one on fails, so the first request, for the root port, already
  // ends in an error.
  P.Pool().FailAllocationsFrom(1);
  const sim::PciEnumeration E = Bus.Enumerate();
  P.Pool().ClearFailures();
  EXPECT_EQ(E.RootBridges.at(0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(E.Bridges.size(), 1u);  // the switch below was never reached
}

}  // namespace
