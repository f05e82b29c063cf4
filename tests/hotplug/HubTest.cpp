// Controller-hub series recognition and root-port location.
#include <gtest/gtest.h>

#include <array>

#include "hub/ControllerHub.h"
#include "sim/PciHierarchy.h"
#include "sim/Platform.h"

namespace {

// Checks how a controller hub's device identifier maps to a series number, and how that series
// plus a port index yields the device and function of a root port. Each test writes the identifier
// into simulated configuration space before its first hub call, because a recognised series stays
// in the cache from then on. The port tests also load the hub registers whose four-bit fields
// supply the function numbers. Read counts on the simulated hardware show when the cache was used.
class HubTest : public ::testing::Test {
 protected:
  void SetHubId(UINT16 Id) { P.Hardware().PciConfig().Set16(0, 31, 0, 2, Id); }
  // The hub's device identifier: bus 0, device 31, function 0, register 2.
  UINT64 IdReads() { return P.Hardware().ReadCount(0xC00F8002); }

  sim::Platform P;
  // Googletest builds a new fixture for every test and parameter, so no case inherits a series
  // cached by an earlier one.
  hub::HubSeriesCache Cache;
};

struct SeriesCase {
  const char *Name;
  UINT16 DeviceId;
  UINT8 Series;
};

class HubSeriesTest : public HubTest, public ::testing::WithParamInterface<SeriesCase> {};

TEST_P(HubSeriesTest, RecognisesTheMaskedDeviceIdentifier) {
  SetHubId(GetParam().DeviceId);
  EXPECT_EQ(hub::GetHubSeries(Cache), GetParam().Series);
}

// The rows fit a mask that drops the low five bits: 0x519F becomes 0x5180 and gives 5, while
// 0x51A0 keeps its value and gives 0xFF, the result for an unrecognised hub.
INSTANTIATE_TEST_SUITE_P(Ids, HubSeriesTest,
                         ::testing::Values(SeriesCase{"Id5180", 0x5180, 5}, SeriesCase{"Id5181MasksTo5180", 0x5181, 5},
                                           SeriesCase{"Id519FMasksTo5180", 0x519F, 5}, SeriesCase{"Id51A0", 0x51A0, 0xFF},
                                           SeriesCase{"Id7A00", 0x7A00, 4}, SeriesCase{"Id7A85MasksTo7A80", 0x7A85, 4},
                                           SeriesCase{"Id7A40", 0x7A40, 0xFF}, SeriesCase{"Absent", 0xFFFF, 0xFF}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(HubTest, ARecognisedSeriesIsReadOnceAndAnUnrecognisedOneEveryTime) {
  SetHubId(0x7A40);
  EXPECT_EQ(hub::GetHubSeries(Cache), 0xFF);
  EXPECT_EQ(hub::GetHubSeries(Cache), 0xFF);
  EXPECT_EQ(IdReads(), 2u);

  SetHubId(0x7A80);
  EXPECT_EQ(hub::GetHubSeries(Cache), 4);
  SetHubId(0x5180);  // a later change is not seen: the series is cached
  EXPECT_EQ(hub::GetHubSeries(Cache), 4);
  // Two reads came from the unrecognised identifier and one from the first 0x7A80 call; the fourth
  // call added none.
  EXPECT_EQ(IdReads(), 3u);

  // Another image's cache recognises the hub on its own.
  hub::HubSeriesCache Other;
  EXPECT_EQ(hub::GetHubSeries(Other), 5);
}

struct PortCase {
  const char *Name;
  UINT16 DeviceId;
  UINTN Index;
  UINT8 PortId;      // register to set
  UINT32 Register;
  EFI_STATUS Status;
  // Device and Function are compared only on success, so the refused rows just carry 0.
  UINTN Device;
  UINTN Function;
};

class HubPortTest : public HubTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(HubPortTest, LocatesThePort) {
  const PortCase &C = GetParam();
  SetHubId(C.DeviceId);
  // A lookup in the wrong group would yield function 7, which no successful row expects. The
  // case's own register is written afterwards so that this fill cannot replace it.
  for (const sim::HubPortGroup &Row : sim::kHubPortGroups) P.Hardware().SetHubRegister(Row.PortId, 0, 0x77777777);
  P.Hardware().SetHubRegister(C.PortId, 0, C.Register);
  // Neither start value is a possible PCI device (0 to 31) or function (0 to 7), so a write on the
  // failure path would show.
  UINTN Device = 0xAA;
  UINTN Function = 0xBB;
  EXPECT_EQ(hub::GetHubPortDevFn(Cache, C.Index, &Device, &Function), C.Status);
  if (C.Status == EFI_SUCCESS) {
    EXPECT_EQ(Device, C.Device);
    EXPECT_EQ(Function, C.Function);
  } else {
    EXPECT_EQ(Device, 0xAAu);  // untouched
    EXPECT_EQ(Function, 0xBBu);
  }
}

// Index / 4 picks the group and index % 4 the field: index 9 is group 2, field 1, so 0x3210 gives
// function 1. The highest accepted index depends on the series: 23 for series 4, 11 for series 5.
INSTANTIATE_TEST_SUITE_P(
    Ports, HubPortTest,
    ::testing::Values(
        PortCase{"Index9FromGroup0x82", 0x7A80, 9, 0x82, 0x00003210, EFI_SUCCESS, 29, 1},
        PortCase{"Index2FromBits8To10", 0x7A80, 2, 0x80, 0x00000A00, EFI_SUCCESS, 28, 2},  // the fourth bit is not the function's
        PortCase{"Index4FromBits0To2", 0x7A80, 4, 0x81, 0x0000000D, EFI_SUCCESS, 28, 5},
        PortCase{"Index23LastOfGroup0x85", 0x7A80, 23, 0x85, 0x6000, EFI_SUCCESS, 27, 6},
        PortCase{"Series4Index24HasNoGroup", 0x7A80, 24, 0x85, 0, EFI_INVALID_PARAMETER, 0, 0},
        PortCase{"Series4Index27HasNoGroup", 0x7A80, 27, 0x85, 0, EFI_INVALID_PARAMETER, 0, 0},
        PortCase{"Series4Index28", 0x7A80, 28, 0x85, 0, EFI_INVALID_PARAMETER, 0, 0},
        PortCase{"Series5Index11", 0x5181, 11, 0x82, 0x3000, EFI_SUCCESS, 29, 3},
        PortCase{"Series5Index12", 0x5181, 12, 0x83, 0, EFI_INVALID_PARAMETER, 0, 0},
        PortCase{"Series5Index15", 0x5181, 15, 0x83, 0, EFI_INVALID_PARAMETER, 0, 0},
        PortCase{"UnrecognisedIndex0", 0x7A40, 0, 0x80, 0, EFI_INVALID_PARAMETER, 0, 0}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(HubTest, EveryPortOfA28PortHubSitsInItsGroup) {
  // The hub's groups of four: port indexes 0-7 on device 28 (port ids 0x80,
  // 0x81), 8-15 on device 29 (0x82, 0x83), 16-23 on device 27 (0x84, 0x85).
  constexpr std::array<UINTN, 24> kDevice = {28, 28, 28, 28, 28, 28, 28, 28, 29, 29, 29, 29,
                                             29, 29, 29, 29, 27, 27, 27, 27, 27, 27, 27, 27};
  constexpr std::array<UINT8, 6> kPortId = {0x80, 0x81, 0x82, 0x83, 0x84, 0x85};
  // Group g's field k holds function (g + k + 1) mod 8 with the fourth bit
  // set, so every port of every group reads a function of its own group.
  for (unsigned Group = 0; Group < kPortId.size(); ++Group) {
    UINT32 Fields = 0;
    // Group 5 gets 0x98FE; its field 2 is 8, so index 22 must give function 0 once the fourth bit
    // is dropped.
    for (unsigned K = 0; K < 4; ++K) Fields |= (0x8u | ((Group + K + 1) & 7)) << (4 * K);
    P.Hardware().SetHubRegister(kPortId[Group], 0, Fields);
  }
  SetHubId(0x7A80);
  for (UINTN Index = 0; Index < kDevice.size(); ++Index) {
    UINTN Device = 0;
    UINTN Function = 0;
    ASSERT_EQ(hub::GetHubPortDevFn(Cache, Index, &Device, &Function), EFI_SUCCESS) << Index;
    EXPECT_EQ(Device, kDevice[Index]) << Index;
    EXPECT_EQ(Function, (Index / 4 + Index % 4 + 1) & 7) << Index;
  }
}

TEST_F(HubTest, NullOutputsAreRefused) {
  // With a recognised series and the valid index 0, the null pointer is the only reason left for a
  // refusal.
  SetHubId(0x7A80);
  UINTN Value = 0;
  EXPECT_EQ(hub::GetHubPortDevFn(Cache, 0, nullptr, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(hub::GetHubPortDevFn(Cache, 0, &Value, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
