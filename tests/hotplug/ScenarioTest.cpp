// Whole boots: the driver loaded by the simulated loader, then the PCI bus
// driver's enumeration as a platform step, boot after boot.
#include <gtest/gtest.h>

#include "HotPlugFixture.h"

namespace {

using hotplug_test::HotPlugMachine;

TEST_F(HotPlugMachine, EveryBootStartsFromAFreshlyLoadedImage) {
  Pci.AddHub(0x7A80);
  Pci.AddRootPort({0, 0, 28, 0}, 1, true, 1);
  Pci.AddSwitch({0, 1, 0, 0}, 2, {{0, 3, true}, {1, 4, true}});
  Hp.EnableHubHotPlugPort(0);
  Hp.SetHubPortPadding(0, {.BusCount = 10, .MemMiB = 64, .IoKiB = 4});
  Hp.Install(P);

  std::vector<std::string> Reports;
  for (int Boot = 0; Boot < 2; ++Boot) {
    const sim::BootRecord Record = P.Boot({hotplug_test::HotPlugImage()}, {Bus.EnumerationStep()});
    ASSERT_EQ(Record.Images.size(), 1u);
    EXPECT_EQ(Record.Images[0].Status, EFI_SUCCESS);
    ASSERT_TRUE(Bus.Last().has_value());
    const sim::PciEnumeration &E = *Bus.Last();
    EXPECT_TRUE(E.Problems.empty()) << sim::FormatPciEnumeration(E);
    EXPECT_EQ(E.RootHpcList, std::vector<std::string>{"PciRoot(0x0)/Pci(0x1C,0x0)"});
    const sim::BridgePadding *Root = E.Find({0, 0, 28, 0});
    ASSERT_NE(Root, nullptr);
    EXPECT_TRUE(Root->RootHpc);
    EXPECT_EQ(Root->BusNumbers, 9u);
    // Both downstream ports share the root port's amounts: (10 - 0 - 2) / 2.
    const sim::BridgePadding *Down = E.Find({0, 2, 1, 0});
    ASSERT_NE(Down, nullptr);
    EXPECT_EQ(Down->BusNumbers, 3u);
    EXPECT_EQ(Down->Mem32.Length, 32ULL << 20);
    // Each bridge was asked in both bus scans, and the answers agreed.
    EXPECT_EQ(Root->Calls, 4u);
    // One root port and two downstream ports remembered: the cache of this boot only.
    EXPECT_EQ(hotplug::gModule.PaddingCacheCount, 3u);
    Reports.push_back(sim::FormatPciEnumeration(E));
  }
  EXPECT_EQ(Reports[0], Reports[1]);
}

}  // namespace
