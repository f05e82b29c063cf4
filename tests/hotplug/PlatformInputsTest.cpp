// The bytes the platform hands the driver, written where the platform's own
// layouts put them: how large each setup variable may be, the flag and record
// bytes of the HOBs, and the shortest HOB or block that still holds every
// byte the driver reads.
#include <gtest/gtest.h>

#include <algorithm>

#include "HotPlugFixture.h"
#include "sim/HotPlugInputs.h"

namespace {

namespace in = sim::hotplug_inputs;
using hotplug_test::HotPlugMachine;
using hotplug_test::PathFromText;

UINT64 Le64(const std::vector<UINT8> &Bytes, std::size_t At) {
  UINT64 V = 0;
  for (int I = 7; I >= 0; --I) V = (V << 8) | Bytes.at(At + I);
  return V;
}

class PlatformInputsTest : public HotPlugMachine {
 protected:
  // The 186-byte answer for one port, asked directly and freed.
  std::vector<UINT8> Ask(const std::u16string &Path, UINT64 Address) {
    const std::vector<UINT8> Bytes = PathFromText(Path);
    VOID *Padding = nullptr;
    EFI_HPC_STATE State = 0;
    EFI_HPC_PADDING_ATTRIBUTES Attributes;
    EXPECT_EQ(Protocol()->GetResourcePadding(Protocol(), reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data()),
                                             Address, &State, &Padding, &Attributes),
              EFI_SUCCESS);
    if (Padding == nullptr) return std::vector<UINT8>(186, 0);
    std::vector<UINT8> Answer(static_cast<UINT8 *>(Padding), static_cast<UINT8 *>(Padding) + 186);
    P.BootServices()->FreePool(Padding);
    return Answer;
  }
  // AddrLen of the bus-number descriptor, and the prefetchable granularity.
  UINT64 BusLength(const std::u16string &Path, UINT64 Address) { return Le64(Ask(Path, Address), 38); }
  UINT64 PMemGranularity(const std::u16string &Path, UINT64 Address) { return Le64(Ask(Path, Address), 92 + 6); }

  // Integrated ports 0..3 at functions 0..3, all enabled by the map, with
  // override records whose BusCount is 10 + i, and the integrated override on.
  void IntegratedPortsWithOverrides() {
    Hp.SetIntegratedPortMap(true, {{0, true}, {1, true}, {2, true}, {3, true}});
    for (unsigned I = 0; I < 4; ++I) Hp.SetIntegratedPortOverride(I, {.BusCount = UINT8(10 + I)});
    Hp.SetOverrides(false, true, true);
  }
};

// Each setup variable is read with a buffer as large as the platform's
// layout: a variable one byte longer does not fit and contributes nothing; a
// shorter one is read and the bytes it lacks count as zero.
enum class Variable { None, Setup, SaSetup, SovelSetup };

struct SizeCase {
  const char *Name;
  Variable Resized;
  std::size_t Size;
};

class SetupVariableSizeTest : public PlatformInputsTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SetupVariableSizeTest, AVariableLargerThanItsLayoutIsNotRead) {
  const SizeCase &C = GetParam();
  // "Setup": the integrated override for port 0 (record 0, BusCount 10).
  IntegratedPortsWithOverrides();
  // "SaSetup": processor port function 0 with BusCount 5, 64-bit prefetchable window.
  Hp.SetProcessorPortPadding(0, {.BusCount = 5});
  Hp.SetPrefetchableAbove4G(1);
  // "SovelSetup": hub port 0 (0:28.0, port number 1) is a hot-plug controller with BusCount 6.
  Pci.AddHub(0x7A80);
  Pci.AddHubRootPort(0, 1, true);
  Hp.EnableHubHotPlugPort(0);
  Hp.SetHubPortPadding(0, {.BusCount = 6});
  if (C.Resized == Variable::Setup) Hp.Setup->resize(C.Size);
  if (C.Resized == Variable::SaSetup) Hp.SaSetup->resize(C.Size);
  if (C.Resized == Variable::SovelSetup) Hp.SovelSetup->resize(C.Size);
  ASSERT_EQ(Load(), EFI_SUCCESS);

  const auto Read = [&C](Variable V, std::size_t LayoutSize) { return C.Resized != V || C.Size <= LayoutSize; };
  const bool SetupRead = Read(Variable::Setup, 3224);
  const bool SaSetupRead = Read(Variable::SaSetup, 1400);
  const bool SovelSetupRead = Read(Variable::SovelSetup, 2061);

  EXPECT_EQ(BusLength(u"PciRoot(0x0)/Pci(0x7,0x0)", 0x00070000), SetupRead ? 9u : 0u);
  EXPECT_EQ(BusLength(u"PciRoot(0x0)/Pci(0x1,0x0)", 0x00010000), SaSetupRead ? 4u : 0u);
  EXPECT_EQ(PMemGranularity(u"PciRoot(0x0)/Pci(0x3,0x0)", 0x00030000), SaSetupRead ? 64u : 32u);
  const std::vector<std::string> List = ListText();
  EXPECT_EQ(std::count(List.begin(), List.end(), "PciRoot(0x0)/Pci(0x1C,0x0)"), SovelSetupRead ? 1 : 0);
  EXPECT_EQ(BusLength(u"PciRoot(0x0)/Pci(0x1C,0x0)", 0x001C0000), SovelSetupRead ? 5u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SetupVariableSizeTest,
    ::testing::Values(SizeCase{"AllAtTheirLayoutSizes", Variable::None, 0},
                      SizeCase{"SetupOneByteLonger", Variable::Setup, 3225},
                      SizeCase{"SaSetupOneByteLonger", Variable::SaSetup, 1401},
                      SizeCase{"SovelSetupOneByteLonger", Variable::SovelSetup, 2062},
                      // Each ends right after the last byte this platform sets in it.
                      SizeCase{"SetupEndingAfterTheAllowance", Variable::Setup, 2473},
                      SizeCase{"SaSetupEndingAfterByte126", Variable::SaSetup, 127},
                      SizeCase{"SovelSetupEndingAfterPort0sIoKiB", Variable::SovelSetup, 1396}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Bit 0 of the port map's first byte says whether the map is valid; only a
// valid map loads the integrated-port table. A loaded table locates a port
// only when it is enabled; without it the function map alone locates it.
struct MapFlagsCase {
  const char *Name;
  UINT8 Flags;
  bool Loaded;
};

class PortMapFlagsTest : public PlatformInputsTest, public ::testing::WithParamInterface<MapFlagsCase> {};

TEST_P(PortMapFlagsTest, OnlyBit0LoadsTheTable) {
  IntegratedPortsWithOverrides();
  // Port 1 sits at function 5 and its map enable byte is clear.
  Hp.SetIntegratedPortMap(true, {{0, true}, {5, false}, {2, true}, {3, true}});
  Hp.IntegratedPortMapHob->at(in::portmaphob::Flags) = GetParam().Flags;
  for (unsigned I = 0; I < 4; ++I) Hp.SetIntegratedPortEnabled(I, true);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(hotplug::gModulePreset.IntegratedPortTableLoaded, GetParam().Loaded ? 1 : 0);
  // Loaded: 0:7.5 is no enabled row, so index 0 and record 0 (BusCount 10);
  // not loaded: the map makes it port 1, record 1 (BusCount 11).
  EXPECT_EQ(BusLength(u"PciRoot(0x0)/Pci(0x7,0x5)", 0x00070500), GetParam().Loaded ? 9u : 10u);
}

INSTANTIATE_TEST_SUITE_P(Flags, PortMapFlagsTest,
                         ::testing::Values(MapFlagsCase{"Zero", 0x00, false}, MapFlagsCase{"Bit0", 0x01, true},
                                           MapFlagsCase{"Bit1Only", 0x02, false}, MapFlagsCase{"Bits0And1", 0x03, true},
                                           MapFlagsCase{"AllButBit0", 0xFE, false}, MapFlagsCase{"All", 0xFF, true}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// DiscreteHpcHob: a record names the controller on a root port when its valid
// byte is 1, its kind matches and (with its "Setup" enable byte) its root port
// number is the port's; the HOB must hold both records' bytes.
struct DiscreteCase {
  const char *Name;
  UINT8 PortNumber;  // Link Capabilities port number of the hub root port 0:28.0
  sim::DiscreteHpc Record0, Record1;
  bool Enabled0, Enabled1;
  std::size_t HobSize;
  UINT64 BusLength;  // 3 from the hub port's setup entry, 32 from override record 0, 43 from record 1
};

class DiscreteHobTest : public PlatformInputsTest, public ::testing::WithParamInterface<DiscreteCase> {};

TEST_P(DiscreteHobTest, NamesTheControllerOfAHubRootPort) {
  const DiscreteCase &C = GetParam();
  Pci.AddRootPort({0, 0, 28, 0}, 1, true, C.PortNumber);
  Hp.SetHubPortPadding(C.PortNumber - 1u, {.BusCount = 4});
  Hp.SetDiscreteHpc(0, C.Record0);
  Hp.SetDiscreteHpc(1, C.Record1);
  Hp.SetDiscreteHpcEnabled(0, C.Enabled0);
  Hp.SetDiscreteHpcEnabled(1, C.Enabled1);
  Hp.DiscreteHpcHob->resize(C.HobSize);
  Hp.SetDiscreteHpcOverride(0, {.BusCount = 33});
  Hp.SetDiscreteHpcOverride(1, {.BusCount = 44});
  Hp.SetOverrides(true, false, true);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(BusLength(u"PciRoot(0x0)/Pci(0x1C,0x0)", 0x001C0000), C.BusLength);
}

constexpr sim::DiscreteHpc kOnHubPort3{.Valid = 1, .Kind = 1, .RootPortNumber = 3};
constexpr sim::DiscreteHpc kOnHubPort5{.Valid = 1, .Kind = 1, .RootPortNumber = 5};
constexpr sim::DiscreteHpc kNone{.Valid = 0, .Kind = 0, .RootPortNumber = 0};

INSTANTIATE_TEST_SUITE_P(
    Records, DiscreteHobTest,
    ::testing::Values(
        DiscreteCase{"Record0", 3, kOnHubPort3, kNone, true, false, 72, 32},
        DiscreteCase{"Record1", 3, kOnHubPort5, kOnHubPort3, true, true, 72, 43},
        DiscreteCase{"InvalidRecordIsPassedOver", 3, {.Valid = 0, .Kind = 1, .RootPortNumber = 3}, kNone, true, false, 72, 3},
        DiscreteCase{"ValidMeansOne", 3, {.Valid = 3, .Kind = 1, .RootPortNumber = 3}, kNone, true, false, 72, 3},
        DiscreteCase{"ProcessorKindIsPassedOver", 3, {.Valid = 1, .Kind = 2, .RootPortNumber = 3}, kNone, true, false, 72, 3},
        DiscreteCase{"NotEnabledNamesOnlyIndex0", 3, kOnHubPort3, kNone, false, false, 72, 3},
        DiscreteCase{"Index0TakesTheFirstRecordOfItsKindEnabledOrNot", 1, kOnHubPort5, kNone, false, false, 72, 32},
        // Record 1's last byte read is data byte 42; the PEI core rounds the
        // HOB to 48 bytes of data.
        DiscreteCase{"HobHoldingRecord1sBytes", 3, kOnHubPort3, kNone, true, false, 43, 32},
        DiscreteCase{"HobEndingBeforeRecord1CountsAsAbsent", 3, kOnHubPort3, kNone, true, false, 40, 3}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// The IntegratedPortConfig block must hold record 3 up to its last byte read
// (block byte 66); a shorter block counts as absent and device 7 ports get
// the defaults.
struct BlockCase {
  const char *Name;
  std::size_t BlockSize;
  bool Found;
};

class IntegratedBlockSizeTest : public PlatformInputsTest, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(IntegratedBlockSizeTest, TheBlockHoldsEveryRecord) {
  IntegratedPortsWithOverrides();
  Hp.IntegratedPortPolicy->FindBlock(in::integratedportconfig::Guid)->resize(GetParam().BlockSize);
  ASSERT_EQ(Load(), EFI_SUCCESS);
  EXPECT_EQ(BusLength(u"PciRoot(0x0)/Pci(0x7,0x0)", 0x00070000), GetParam().Found ? 9u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, IntegratedBlockSizeTest,
                         ::testing::Values(BlockCase{"Whole", 68, true}, BlockCase{"EndingAfterRecord3sLastByte", 67, true},
                                           BlockCase{"OneByteShort", 66, false}, BlockCase{"OnlyThreeRecords", 60, false}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
