// The driver entry, the root hot-plug controller list and the configuration
// blocks it reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "HotPlugFixture.h"
#include "hotplug/ConfigBlock.h"
#include "hotplug/RootHpcList.h"

namespace {

using hotplug_test::HotPlugMachine;
using Strings = std::vector<std::string>;

// Adds the hub that several tests share. Platform settings are made before Load(), because the
// driver builds its controller list when its entry point runs.
class RootHpcListTest : public HotPlugMachine {
 protected:
  // A 28-port hub whose port 5 sits at function 1 (group 0x81, field 1).
  void Hub28() {
    Pci.AddHub(0x7A80);
    Pci.SetHubPortFunction(5, 1);
  }
  // What is still allocated, by which the tests tell what the driver keeps and what it has
  // released.
  std::vector<sim::PoolStore::Block> DriverBlocks() { return P.Pool().Outstanding(); }
};

TEST_F(RootHpcListTest, SixEntriesInHubProcessorIntegratedOrder) {
  Hub28();
  Hp.EnableHubHotPlugPort(0);
  Hp.EnableHubHotPlugPort(5);
  Hp.EnableProcessorHotPlugPort(0);
  // Processor ports 0 to 2 are functions of device 1, while port 3 is device 6 function 0.
  Hp.EnableProcessorHotPlugPort(3);
  Hp.SetIntegratedPortPresent(0);
  Hp.SetIntegratedPortPresent(1);
  // Each pair is a function number and an enable flag, and the position in the list is the port
  // index. Ports 2 and 3 are neither present nor enabled and so do not appear.
  Hp.SetIntegratedPortMap(true, {{0, true}, {1, true}, {2, false}, {3, false}});
  ASSERT_EQ(Load(), EFI_SUCCESS);

  EXPECT_EQ(ListText(), (Strings{"PciRoot(0x0)/Pci(0x1C,0x0)", "PciRoot(0x0)/Pci(0x1C,0x1)", "PciRoot(0x0)/Pci(0x1,0x0)",
                                 "PciRoot(0x0)/Pci(0x6,0x0)", "PciRoot(0x0)/Pci(0x7,0x0)", "PciRoot(0x0)/Pci(0x7,0x1)"}));

  // Each entry is the 22-byte template with its device and function.
  UINTN Count = 0;
  EFI_HPC_LOCATION *List = nullptr;
  ASSERT_EQ(Protocol()->GetRootHpcList(Protocol(), &Count, &List), EFI_SUCCESS);
  // A 12-byte ACPI node for the root bridge, a 6-byte PCI node and a 4-byte end node. In the PCI
  // node the function comes before the device, so the 0x01, 0x1C of entry 1 is device 28 function
  // 1.
  const UINT8 Expected[22] = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00,
                              0x00, 0x01, 0x01, 0x06, 0x00, 0x01, 0x1C, 0x7F, 0xFF, 0x04, 0x00};
  EXPECT_EQ(std::memcmp(List[1].HpcDevicePath, Expected, sizeof(Expected)), 0);

  // What stays allocated for the driver's life: six paths and the instance.
  std::vector<std::size_t> Sizes;
  for (const auto &Block : DriverBlocks()) Sizes.push_back(Block.Size);
  // The order matters as well: the paths come first and the 40-byte instance last. Working buffers
  // used while building the list must have been freed.
  EXPECT_EQ(Sizes, (std::vector<std::size_t>{22, 22, 22, 22, 22, 22, 40}));
}

// Build changes the hierarchy and the platform, and Expected is the whole list as text. An empty
// Expected means that the driver loads but lists no controller.
struct ListCase {
  const char *Name;
  std::function<void(sim::PciHierarchy &, sim::HotPlugPlatform &)> Build;
  Strings Expected;
};

class RootHpcListCaseTest : public RootHpcListTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(RootHpcListCaseTest, ListsWhatThePlatformEnables) {
  // Has to come before Load(), since later changes would not reach a list that is already built.
  GetParam().Build(Pci, Hp);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(ListText(), GetParam().Expected);
}

// Two rules recur for integrated ports. Presence decides whether a port is listed, and the map
// decides its address. A port that is present but not enabled by the map keeps its place as
// Pci(0x0,0x0) instead of being dropped.
INSTANTIATE_TEST_SUITE_P(
    Platforms, RootHpcListCaseTest,
    ::testing::Values(
        ListCase{"TwelvePortHubSkipsPort15",
                 [](sim::PciHierarchy &Pci, sim::HotPlugPlatform &Hp) {
                   Pci.AddHub(0x5181);
                   Pci.SetHubPortFunction(11, 3);
                   // Ports 12 and 15 are beyond a twelve-port hub, whose indexes end at 11. Port
                   // 11 is in the second group of eight, hence device 0x1D, with the function set
                   // above.
                   for (unsigned I : {0u, 11u, 12u, 15u}) Hp.EnableHubHotPlugPort(I);
                 },
                 {"PciRoot(0x0)/Pci(0x1C,0x0)", "PciRoot(0x0)/Pci(0x1D,0x3)"}},
        ListCase{"UnrecognisedHubListsNoHubPort",
                 [](sim::PciHierarchy &Pci, sim::HotPlugPlatform &Hp) {
                   Pci.AddHub(0x7A40);
                   Hp.EnableHubHotPlugPort(0);
                   Hp.EnableProcessorHotPlugPort(1);
                   Hp.SetIntegratedPortPresent(2);
                   // Port 2 is found at function 4, as the map says. An unrecognised hub stops the
                   // hub ports alone, and the processor and integrated ports are still listed.
                   Hp.SetIntegratedPortMap(true, {{0, false}, {0, false}, {4, true}, {0, false}});
                 },
                 {"PciRoot(0x0)/Pci(0x1,0x1)", "PciRoot(0x0)/Pci(0x7,0x4)"}},
        ListCase{"PresentPortTheMapDoesNotEnable",
                 [](sim::PciHierarchy &, sim::HotPlugPlatform &Hp) {
                   Hp.SetIntegratedPortPresent(0);
                   Hp.SetIntegratedPortMap(true, {{2, false}});
                 },
                 {"PciRoot(0x0)/Pci(0x0,0x0)"}},
        ListCase{"InvalidMapStillGivesEnabledPorts",
                 [](sim::PciHierarchy &, sim::HotPlugPlatform &Hp) {
                   Hp.SetIntegratedPortPresent(0);
                   Hp.SetIntegratedPortPresent(1);
                   // The flag marking the map as invalid does not stop its entries from being
                   // used: port 0 is enabled and gets function 3, while port 1 is not and gets the
                   // zero address.
                   Hp.SetIntegratedPortMap(false, {{3, true}, {5, false}});
                 },
                 {"PciRoot(0x0)/Pci(0x7,0x3)", "PciRoot(0x0)/Pci(0x0,0x0)"}},
        ListCase{"PresentWithoutAnyMap",
                 [](sim::PciHierarchy &, sim::HotPlugPlatform &Hp) { Hp.SetIntegratedPortPresent(3); },
                 {"PciRoot(0x0)/Pci(0x0,0x0)"}},
        ListCase{"NoPresenceHobListsNoIntegratedPort",
                 [](sim::PciHierarchy &, sim::HotPlugPlatform &Hp) { Hp.SetIntegratedPortMap(true, {{0, true}, {1, true}}); },
                 {}},
        ListCase{"PresenceHobTooShortCountsAsAbsent",
                 [](sim::PciHierarchy &, sim::HotPlugPlatform &Hp) {
                   Hp.IntegratedPortPresenceHob = std::vector<UINT8>{1, 0, 0, 0, 1, 0, 0, 0};
                 },
                 {}},
        ListCase{"MapHobTooShortCountsAsAbsent",
                 [](sim::PciHierarchy &, sim::HotPlugPlatform &Hp) {
                   Hp.SetIntegratedPortPresent(0);
                   // The bytes are all 1, so partial use of the map would give port 0 another
                   // address than the zero one expected here.
                   Hp.IntegratedPortMapHob = std::vector<UINT8>(24, 1);  // no enable bytes
                 },
                 {"PciRoot(0x0)/Pci(0x0,0x0)"}},
        ListCase{"ProcessorBlockTooShortCountsAsAbsent",
                 [](sim::PciHierarchy &, sim::HotPlugPlatform &Hp) {
                   Hp.ProcessorPortPolicy.emplace();
                   // One byte short of the 36 needed. The enable byte of port 0 at offset 32 is
                   // present and set, yet the block is rejected as a whole.
                   Hp.ProcessorPortPolicy->AddBlock(sim::hotplug_inputs::processorportconfig::Guid, 35).at(32) = 1;
                 },
                 {}},
        ListCase{"ProcessorBlockBehindAnotherBlock",
                 [](sim::PciHierarchy &, sim::HotPlugPlatform &Hp) {
                   Hp.ProcessorPortPolicy.emplace();
                   // This block comes first, so the search has to step over its 40 bytes to reach
                   // the processor block. Offset 34 there is the enable byte of processor port 2.
                   Hp.ProcessorPortPolicy->AddBlock(sim::hotplug_inputs::integratedportconfig::Guid, 40);
                   Hp.ProcessorPortPolicy->AddBlock(sim::hotplug_inputs::processorportconfig::Guid, 36).at(34) = 1;
                 },
                 {"PciRoot(0x0)/Pci(0x1,0x2)"}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(RootHpcListTest, TheListIsTheDriversOwnAndStaysTheSame) {
  Hub28();
  Hp.EnableHubHotPlugPort(3);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  UINTN Count1 = 0, Count2 = 0;
  EFI_HPC_LOCATION *List1 = nullptr, *List2 = nullptr;
  EXPECT_EQ(Protocol()->GetRootHpcList(Protocol(), &Count1, &List1), EFI_SUCCESS);
  EXPECT_EQ(Protocol()->GetRootHpcList(Protocol(), &Count2, &List2), EFI_SUCCESS);
  EXPECT_EQ(Count1, 1u);
  EXPECT_EQ(Count2, 1u);
  // Both calls return the same pointer, the driver's own list. A caller must not free or change
  // it, since later callers see the same memory.
  EXPECT_EQ(List1, List2);
  EXPECT_EQ(List1, hotplug::gModule.RootHpcList);
  EXPECT_EQ(Protocol()->GetRootHpcList(Protocol(), nullptr, &List1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Protocol()->GetRootHpcList(Protocol(), &Count1, nullptr), EFI_INVALID_PARAMETER);
}

// Counts through the context pointer, so a test can tell one signal from none or several.
VOID EFIAPI CountSignal(EFI_EVENT, VOID *Context) { ++*static_cast<int *>(Context); }

TEST_F(RootHpcListTest, InitializeRootHpcSignalsAtOnceAndReportsInitialised) {
  ASSERT_EQ(Load(), EFI_SUCCESS);
  int Signals = 0;
  EFI_EVENT Event = nullptr;
  // The notification runs at TPL_CALLBACK, above the level of the test, so the count is already up
  // to date when InitializeRootHpc returns.
  ASSERT_EQ(P.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &Signals, &Event), EFI_SUCCESS);
  EFI_HPC_STATE State = 0;
  EXPECT_EQ(Protocol()->InitializeRootHpc(Protocol(), nullptr, 0x001C0000, Event, &State), EFI_SUCCESS);
  EXPECT_EQ(Signals, 1);
  EXPECT_EQ(State, EFI_HPC_STATE_INITIALIZED);

  // Cleared so that the next check sees what the second call wrote and not what the first one
  // left. That call passes no event, which is allowed and must not signal anything.
  State = 0;
  EXPECT_EQ(Protocol()->InitializeRootHpc(Protocol(), nullptr, 0, nullptr, &State), EFI_SUCCESS);
  EXPECT_EQ(State, EFI_HPC_STATE_INITIALIZED);
  EXPECT_EQ(Signals, 1);
  EXPECT_EQ(Protocol()->InitializeRootHpc(Protocol(), nullptr, 0, Event, nullptr), EFI_INVALID_PARAMETER);
  // The missing state pointer is refused before the event is signalled, so the count stays at 1.
  EXPECT_EQ(Signals, 1);
  P.BootServices()->CloseEvent(Event);
}

TEST_F(RootHpcListTest, TheInstanceCarriesItsSignatureAndTheThreeFunctions) {
  ASSERT_EQ(Load(), EFI_SUCCESS);
  // The protocol structure is embedded in the driver's instance. Subtracting its offset from the
  // interface pointer leads back to the start of the instance, as the driver would do to reach its
  // own data.
  const auto *Instance = reinterpret_cast<const hotplug::HotPlugInitInstance *>(
      reinterpret_cast<const UINT8 *>(Protocol()) - __builtin_offsetof(hotplug::HotPlugInitInstance, HotPlugInit));
  EXPECT_EQ(Instance->Signature, 0x504C5547u);
  EXPECT_TRUE(P.IsHandle(Instance->Handle));
  // The handle stored in the instance must be the very one that carries this interface.
  EXPECT_EQ(P.InterfaceOn(Instance->Handle, gEfiPciHotPlugInitProtocolGuid), Protocol());
  EXPECT_NE(Protocol()->GetResourcePadding, nullptr);
}

TEST_F(RootHpcListTest, EveryAllocationFailureEndsTheEntryWithNothingLeft) {
  Hub28();
  Hp.EnableHubHotPlugPort(0);
  Hp.EnableProcessorHotPlugPort(0);
  Hp.SetIntegratedPortPresent(0);
  Hp.Install(P);
  // Three paths and the instance: each one of the four allocations may fail.
  for (unsigned Failing = 1; Failing <= 4; ++Failing) {
    // Each round starts a new boot, so allocations are counted from the first again and nothing
    // from the round before can hide a leak.
    P.StartBoot();
    P.Pool().FailAllocation(Failing);
    EXPECT_EQ(P.LoadImage(hotplug_test::HotPlugImage()).Status, EFI_OUT_OF_RESOURCES) << Failing;
    EXPECT_EQ(Protocol(), nullptr) << Failing;
    // Later failures have more to undo. When the fourth allocation, the instance, fails, the three
    // paths made before it must be freed too.
    EXPECT_TRUE(P.Pool().Outstanding().empty()) << Failing;
    EXPECT_EQ(hotplug::gModule.RootHpcCount, 0u);
  }
  P.StartBoot();
  // A fifth allocation never happens, so the load succeeds. This confirms that the loop above
  // covered all four.
  P.Pool().FailAllocation(5);
  EXPECT_EQ(P.LoadImage(hotplug_test::HotPlugImage()).Status, EFI_SUCCESS);
  EXPECT_EQ(ListText().size(), 3u);
}

TEST_F(RootHpcListTest, AFailedInstallationIsReportedAndUndone) {
  Hub28();
  Hp.EnableHubHotPlugPort(0);
  Hp.Install(P);
  P.Calls().AddHook("InstallProtocolInterface", [](const sim::ServiceCall &C) -> std::optional<EFI_STATUS> {
    // Fails the driver's own installation alone. Returning nullopt lets an installation of any
    // other protocol go ahead as usual.
    if (C.Guid == gEfiPciHotPlugInitProtocolGuid) return EFI_INVALID_PARAMETER;
    return std::nullopt;
  });
  P.StartBoot();
  EXPECT_EQ(P.LoadImage(hotplug_test::HotPlugImage()).Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Protocol(), nullptr);
  // By the time of the installation the path and the instance have both been allocated, so both
  // have to be released.
  EXPECT_TRUE(P.Pool().Outstanding().empty());
}

// Containers as bytes: FindConfigBlock over outside data.
struct BlockLayout {
  EFI_GUID Guid;
  UINT16 Size;       // written into the block header
  std::size_t Bytes; // bytes actually placed
};

// Builds a 36-byte container header followed by the blocks. The total size goes to bytes 2 and 3
// and the block count to bytes 30 and 31, low byte first. Without a Total the true size is used,
// and Count is written as given even if it does not match the blocks.
std::vector<UINT8> Container(const std::vector<BlockLayout> &Blocks, std::optional<UINT16> Total, UINT16 Count) {
  std::vector<UINT8> Bytes(36, 0);
  for (const BlockLayout &B : Blocks) {
    // At least 24 bytes, so that the GUID at offsets 8 to 23 fits even for a block that ends up
    // shorter. The resize below then cuts it to the requested length.
    std::vector<UINT8> Block(std::max<std::size_t>(B.Bytes, 24), 0);
    Block[2] = static_cast<UINT8>(B.Size);
    Block[3] = static_cast<UINT8>(B.Size >> 8);
    std::memcpy(Block.data() + 8, &B.Guid, sizeof(EFI_GUID));
    Block.resize(B.Bytes);  // a block cut short by the end of the container
    Bytes.insert(Bytes.end(), Block.begin(), Block.end());
  }
  const UINT16 T = Total.value_or(static_cast<UINT16>(Bytes.size()));
  Bytes[2] = static_cast<UINT8>(T);
  Bytes[3] = static_cast<UINT8>(T >> 8);
  Bytes[30] = static_cast<UINT8>(Count);
  Bytes[31] = static_cast<UINT8>(Count >> 8);
  return Bytes;
}

constexpr EFI_GUID kWanted = sim::hotplug_inputs::integratedportconfig::Guid;
constexpr EFI_GUID kOther = sim::hotplug_inputs::processorportconfig::Guid;

// BytesRead is how much of the block the caller intends to read. A block counts as found only if
// its stated size and the container both cover that much.
struct FindCase {
  const char *Name;
  std::vector<BlockLayout> Blocks;
  std::optional<UINT16> Total;
  UINT16 Count;
  UINTN BytesRead;
  long Found;  // offset of the block found, or -1
};

class FindConfigBlockTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindConfigBlockTest, StaysInsideTheContainer) {
  const FindCase &C = GetParam();
  const std::vector<UINT8> Bytes = Container(C.Blocks, C.Total, C.Count);
  // The container's own buffer ends where its bytes end, so a read past it is
  // an AddressSanitizer report in the sanitizer build.
  auto Exact = std::make_unique<UINT8[]>(Bytes.size());
  std::memcpy(Exact.get(), Bytes.data(), Bytes.size());
  // Starts as null, so the not-found cases also show that the output was not set.
  const UINT8 *Block = nullptr;
  const EFI_STATUS Status = hotplug::FindConfigBlock(Exact.get(), kWanted, C.BytesRead, &Block);
  if (C.Found < 0) {
    EXPECT_EQ(Status, EFI_NOT_FOUND);
    EXPECT_EQ(Block, nullptr);
  } else {
    ASSERT_EQ(Status, EFI_SUCCESS);
    EXPECT_EQ(Block - Exact.get(), C.Found);
  }
}

// The first block is at offset 36, so after one of 40 bytes the next is at 76, and after one of 8
// bytes at 44. With 20 bytes placed at 76 the container ends at 96, before the 24-byte header
// would end at 100. A size of zero never moves the search forward, so the count has to end it. A
// stated size of 60 and a container with 60 bytes left both fall short of the 67 wanted.
INSTANTIATE_TEST_SUITE_P(
    Containers, FindConfigBlockTest,
    ::testing::Values(
        FindCase{"SecondBlock", {{kOther, 40, 40}, {kWanted, 68, 68}}, std::nullopt, 2, 67, 76},
        FindCase{"NoBlocks", {{kWanted, 68, 68}}, std::nullopt, 0, 67, -1},
        FindCase{"CountStopsBeforeIt", {{kOther, 40, 40}, {kWanted, 68, 68}}, std::nullopt, 1, 67, -1},
        FindCase{"TotalSizeCutsTheHeader", {{kOther, 40, 40}, {kWanted, 68, 20}}, std::nullopt, 2, 0, -1},
        FindCase{"TotalSizeBelowFirstBlock", {{kWanted, 68, 68}}, 40, 1, 0, -1},
        FindCase{"ZeroSizedBlockEndsWithTheCount", {{kOther, 0, 40}}, std::nullopt, 60000, 0, -1},
        // A size below the header's is still where the next block starts.
        FindCase{"ShortBlockIsSteppedOverByItsSize", {{kOther, 8, 8}, {kWanted, 68, 68}}, std::nullopt, 2, 67, 44},
        FindCase{"BlockSizeRunsPastTheContainer", {{kOther, 0x7FFF, 40}}, std::nullopt, 3, 0, -1},
        FindCase{"TooShortByItsSize", {{kWanted, 60, 68}}, std::nullopt, 1, 67, -1},
        FindCase{"TooShortByTheContainer", {{kWanted, 68, 60}}, std::nullopt, 1, 67, -1},
        FindCase{"HeaderOnlyIsEnoughForNoBytes", {{kWanted, 24, 24}}, std::nullopt, 1, 24, 36}),
    [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
