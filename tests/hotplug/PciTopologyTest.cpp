// Configuration access and bus topology: capability walks, the upward
// root-port search and the bus census.
#include <gtest/gtest.h>

#include <set>

#include "HotPlugFixture.h"
#include "hotplug/PciTopology.h"

namespace {

using sim::ConfigSpace;
using hotplug_test::HotPlugMachine;

class TopologyTest : public HotPlugMachine {
 protected:
  // Root port 0:28.0 (secondary bus 1); switch upstream 1:0.0 (secondary 2);
  // downstream 2:0.0 to 2:3.0 of which 2:1.0 and 2:3.0 are hot-plug capable.
  void BuildExample() {
    Pci.AddRootPort({0, 0, 28, 0}, 1, true);
    Pci.AddSwitch({0, 1, 0, 0}, 2, {{0, 3, false}, {1, 4, true}, {2, 5, false}, {3, 6, true}});
  }
  UINT64 Reads() { return P.Hardware().TotalReads(); }
};

TEST_F(TopologyTest, TheExampleClimbsThroughTheSwitchAndCountsItsPorts) {
  BuildExample();
  EXPECT_EQ(hotplug::FindUpstreamRootPort(0, 2), 0x001C0000u);
  EXPECT_EQ(hotplug::FindUpstreamRootPort(0, 1), 0x001C0000u);
  EXPECT_EQ(hotplug::FindUpstreamRootPort(0, 4), 0x02010000u);  // a downstream port is no upstream port

  const hotplug::BusCensusEntry Census = hotplug::CountBusBridges(0, 2);
  EXPECT_EQ(Census.HotPlugCount, 2);
  EXPECT_EQ(Census.OtherCount, 2);
  EXPECT_EQ(Census.LastHotPlugDevice, 3);
  EXPECT_EQ(hotplug::gModule.BusCensusTable[0].Bus, 2);
  EXPECT_EQ(hotplug::gModule.BusCensusTable[1].Bus, 0);
}

TEST_F(TopologyTest, ACountedBusIsNotReadAgain) {
  BuildExample();
  hotplug::CountBusBridges(0, 2);
  const UINT64 Before = Reads();
  const hotplug::BusCensusEntry Again = hotplug::CountBusBridges(0, 2);
  EXPECT_EQ(Reads(), Before);
  EXPECT_EQ(Again.HotPlugCount, 2);
  // The same bus number on the other root bridge is a different bus.
  EXPECT_EQ(hotplug::CountBusBridges(1, 2).HotPlugCount, 0);
  EXPECT_GT(Reads(), Before);
}

TEST_F(TopologyTest, AnAbsentFunctionZeroHidesTheRestOfItsDevice) {
  // 3:4.1 exists but 3:4.0 does not: the scan never looks at function 1.
  Pci.AddRootPort({0, 3, 4, 1}, 9, true);
  Pci.AddRootPort({0, 3, 5, 0}, 10, true);
  const hotplug::BusCensusEntry Census = hotplug::CountBusBridges(0, 3);
  EXPECT_EQ(Census.HotPlugCount, 1);
  EXPECT_EQ(Census.LastHotPlugDevice, 5);
  EXPECT_EQ(P.Hardware().ReadCount(ConfigSpace::Address(0, 3, 4, 0, 2)), 1u);
  EXPECT_EQ(P.Hardware().ReadCount(ConfigSpace::Address(0, 3, 4, 1, 2)), 0u);
  // Functions after an absent function 1 are still visited.
  Pci.AddRootPort({0, 4, 6, 0}, 11, false);
  Pci.AddRootPort({0, 4, 6, 2}, 12, true);
  EXPECT_EQ(hotplug::CountBusBridges(0, 4).HotPlugCount, 1);
  EXPECT_EQ(hotplug::CountBusBridges(0, 4).OtherCount, 1);
}

struct CapabilityCase {
  const char *Name;
  std::vector<std::pair<UINT8, UINT8>> Chain;  // {offset, id}
  sim::CapabilityEnd End;
  UINT8 Expected;
};

class CapabilityTest : public TopologyTest, public ::testing::WithParamInterface<CapabilityCase> {};

TEST_P(CapabilityTest, FindsThePciExpressCapability) {
  const sim::PciLocation At = Pci.AddRootPort({0, 5, 0, 0}, 6, true);
  Pci.SetCapabilityChain(At, GetParam().Chain, GetParam().End);
  // A PCI Express capability right behind an 0xFF entry must stay unseen.
  Pci.Config().Set8(5, 0, 0, sim::kAfterIdFF, 0x10);
  Pci.Config().Set8(5, 0, 0, sim::kAfterIdFF + 1, 0x00);
  EXPECT_EQ(hotplug::FindPcieCapability(0, 5, 0, 0), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Chains, CapabilityTest,
    ::testing::Values(CapabilityCase{"First", {{0x40, 0x10}}, sim::CapabilityEnd::Zero, 0x40},
                      CapabilityCase{"Third", {{0x50, 0x01}, {0x60, 0x05}, {0x70, 0x10}}, sim::CapabilityEnd::Zero, 0x70},
                      CapabilityCase{"EndsInZero", {{0x50, 0x01}, {0x60, 0x05}}, sim::CapabilityEnd::Zero, 0},
                      CapabilityCase{"EndsInIdFF", {{0x50, 0x01}, {0x60, 0x05}}, sim::CapabilityEnd::IdFF, 0},
                      CapabilityCase{"LoopsWithout", {{0x50, 0x01}, {0x60, 0x05}, {0x70, 0x09}}, sim::CapabilityEnd::Loop, 0},
                      CapabilityCase{"LoopsAfterIt", {{0x50, 0x01}, {0x60, 0x10}}, sim::CapabilityEnd::Loop, 0x60},
                      CapabilityCase{"At0x3CIsAbsent", {{0x3C, 0x10}}, sim::CapabilityEnd::Zero, 0},
                      CapabilityCase{"NoList", {}, sim::CapabilityEnd::Zero, 0}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(TopologyTest, ALoopingChainEndsAfterAtMost48Capabilities) {
  const sim::PciLocation At = Pci.AddRootPort({0, 5, 0, 0}, 6, true);
  Pci.SetCapabilityChain(At, {{0x80, 0x01}}, sim::CapabilityEnd::Loop);  // points at itself
  EXPECT_EQ(hotplug::FindPcieCapability(0, 5, 0, 0), 0);
  EXPECT_EQ(P.Hardware().ReadCount(ConfigSpace::Address(0, 5, 0, 0, 0x80)), 48u);
}

TEST_F(TopologyTest, ACardBusBridgeKeepsItsPointerAt0x14) {
  const sim::PciLocation At = Pci.AddRootPort({0, 5, 0, 0}, 6, true);
  Pci.Config().Set8(5, 0, 0, 0x0E, 0x02);
  EXPECT_EQ(hotplug::FindPcieCapability(0, 5, 0, 0), 0);  // 0x14 holds 0
  Pci.Config().Set8(5, 0, 0, 0x14, 0x40);
  EXPECT_EQ(hotplug::FindPcieCapability(At.RootBridge, 5, 0, 0), 0x40);
}

TEST_F(TopologyTest, ABridgeOnBus200OfRootBridge1KeepsBits33UpClear) {
  Pci.AddRootPort({1, 200, 3, 0}, 202, true);
  Pci.AddRootPort({1, 200, 3, 5}, 201, true);
  const UINT64 Address = hotplug::FindUpstreamRootPort(1, 201);
  EXPECT_EQ(Address, 0x1C8030500ULL);
  EXPECT_EQ(Address >> 33, 0u);
}

TEST_F(TopologyTest, NoBridgeAboveTheBusEndsAfterBus255WithNone) {
  BuildExample();
  // A bridge to bus 77 on the other root bridge, whose bus 0 lies right
  // above bus 255 of root bridge 0 in the configuration window.
  Pci.AddRootPort({1, 0, 2, 0}, 77, true);
  EXPECT_EQ(hotplug::FindUpstreamRootPort(0, 77), hotplug::kNoUpstreamPort);
  // Every bus was looked at, the last one included, and nothing beyond it.
  EXPECT_EQ(P.Hardware().ReadCount(ConfigSpace::Address(0, 255, 0, 0, 2)), 1u);
  EXPECT_EQ(P.Hardware().ReadCount(ConfigSpace::Address(1, 0, 0, 0, 2)), 0u);
  EXPECT_EQ(hotplug::FindUpstreamRootPort(1, 77), 0x100020000ULL);
}

TEST_F(TopologyTest, SwitchesPointingAtEachOtherEnd) {
  // Two upstream ports, each leading to the other's bus: climbing never
  // reaches a root port.
  sim::BridgeLayout Up;
  Up.PortType = 5;
  Up.SecondaryBus = 8;
  Pci.AddBridge({0, 7, 0, 0}, Up);
  Up.SecondaryBus = 7;
  Pci.AddBridge({0, 8, 0, 0}, Up);
  EXPECT_EQ(hotplug::FindUpstreamRootPort(0, 8), hotplug::kNoUpstreamPort);
}

TEST_F(TopologyTest, ABridgeWithoutPortTypeIsPassedOver) {
  sim::BridgeLayout Conventional;
  Conventional.PciExpress = false;
  Conventional.SecondaryBus = 3;
  Pci.AddBridge({0, 0, 30, 0}, Conventional);
  EXPECT_EQ(hotplug::FindUpstreamRootPort(0, 3), hotplug::kNoUpstreamPort);
  // Its port type is looked at first, so its secondary bus is never read.
  EXPECT_EQ(P.Hardware().ReadCount(ConfigSpace::Address(0, 0, 30, 0, 0x19)), 0u);
  // In the census it is an other bridge.
  Pci.AddBridge({0, 9, 0, 0}, Conventional);
  EXPECT_EQ(hotplug::CountBusBridges(0, 9).OtherCount, 1);
}

TEST_F(TopologyTest, ABusOf256HotPlugBridgesCountsThemAll) {
  for (unsigned Device = 0; Device < 32; ++Device) {
    for (unsigned Function = 0; Function < 8; ++Function) Pci.AddRootPort({0, 3, Device, Function}, 4, true);
  }
  const hotplug::BusCensusEntry Census = hotplug::CountBusBridges(0, 3);
  EXPECT_EQ(Census.HotPlugCount, 256);
  EXPECT_EQ(Census.OtherCount, 0);
  EXPECT_EQ(Census.LastHotPlugDevice, 31);
}

TEST_F(TopologyTest, EveryCensusRowIsUsedAndAFullCensusStillAnswers) {
  // 384 buses with one hot-plug bridge each: buses 1-255 of root bridge 0 and
  // 1-129 of root bridge 1, then one more.
  std::vector<std::pair<unsigned, unsigned>> Buses;
  for (unsigned Bus = 1; Bus <= 255; ++Bus) Buses.push_back({0, Bus});
  for (unsigned Bus = 1; Bus <= 130; ++Bus) Buses.push_back({1, Bus});
  for (const auto &[R, Bus] : Buses) Pci.AddRootPort({R, Bus, 2, 0}, 0, true);
  for (std::size_t I = 0; I < 384; ++I) hotplug::CountBusBridges(Buses[I].first, Buses[I].second);

  const UINT64 Before = Reads();
  const hotplug::BusCensusEntry Row300 = hotplug::CountBusBridges(Buses[300].first, Buses[300].second);
  EXPECT_EQ(Reads(), Before);
  EXPECT_EQ(Row300.RootBridge, 1);
  EXPECT_EQ(Row300.Bus, Buses[300].second);

  // The 385th bus is counted correctly each time it is asked about.
  for (int Round = 0; Round < 2; ++Round) {
    const UINT64 Start = Reads();
    const hotplug::BusCensusEntry Extra = hotplug::CountBusBridges(1, 130);
    EXPECT_EQ(Extra.HotPlugCount, 1);
    EXPECT_EQ(Extra.LastHotPlugDevice, 2);
    EXPECT_GT(Reads(), Start);
  }
}

struct ReadCase {
  const char *Name;
  unsigned Offset;
  unsigned Count;
  std::set<unsigned> ReadsAt;  // offsets where an access starts
};

class ReadConfigBufferTest : public TopologyTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadConfigBufferTest, UsesNaturallyAlignedAccesses) {
  for (unsigned I = 0; I < 16; ++I) Pci.Config().Set8(6, 1, 2, 0x40 + I, static_cast<UINT8>(0xA0 + I));
  const ReadCase &C = GetParam();
  UINT8 Buffer[16] = {};
  EXPECT_EQ(hotplug::ReadConfigBuffer(ConfigSpace::Address(0, 6, 1, 2, 0x40 + C.Offset), C.Count, Buffer), C.Count);
  for (unsigned I = 0; I < C.Count; ++I) EXPECT_EQ(Buffer[I], 0xA0 + C.Offset + I) << I;
  EXPECT_EQ(Reads(), C.ReadsAt.size());
  for (unsigned At : C.ReadsAt) EXPECT_EQ(P.Hardware().ReadCount(ConfigSpace::Address(0, 6, 1, 2, 0x40 + At)), 1u) << At;
}

INSTANTIATE_TEST_SUITE_P(Alignments, ReadConfigBufferTest,
                         ::testing::Values(ReadCase{"TwoAtEven", 2, 2, {2}}, ReadCase{"OddSeven", 1, 7, {1, 2, 4}},
                                           ReadCase{"EvenSeven", 0, 7, {0, 4, 6}}, ReadCase{"OneOdd", 3, 1, {3}},
                                           ReadCase{"TenFromTwo", 2, 10, {2, 4, 8}}, ReadCase{"None", 0, 0, {}}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(TopologyTest, ReadConfigBufferWithoutBufferReadsNothing) {
  EXPECT_EQ(hotplug::ReadConfigBuffer(ConfigSpace::Address(0, 0, 0, 0, 0), 4, nullptr), 0u);
  EXPECT_EQ(Reads(), 0u);
}

}  // namespace
