// The driver entry and its notifications: family selection, when the
// post-enumeration hook runs, the ready-to-boot hook, QueryBoardId, and a
// platform without a PCD database.
#include <vector>

#include "board/BoardHooks.h"
#include "tests/board/BoardTestSupport.h"
#include "uefi/Protocol/PciEnumerationComplete.h"

namespace {

using DispatchTest = boardtest::BoardPlatformTest;

// Boots the same description once per family, changing only PCD 279 in between. The installed
// protocol is compared by address, so each family has to publish its own table and not merely an
// equal one.
TEST_F(DispatchTest, FamilySelectsItsHookTable) {
  const std::pair<UINT8, const board::BoardHooksProtocol *> Families[] = {
      {2, &board::kFamily2Hooks}, {3, &board::kFamily3Hooks}, {4, &board::kFamily4Hooks}, {7, &board::kFamily7Hooks}};
  Describe(boardtest::Board(2, 27));
  for (const auto &[Family, Hooks] : Families) {
    SCOPED_TRACE("family " + std::to_string(Family));
    P.StartBoot();
    P.Pcd().Set(279, sim::PcdDatabase::Width::Set8, Family);
    // Drops the test's own write to PCD 279, which would otherwise stand among the sets expected
    // to be empty below.
    P.Pcd().ClearLog();
    ASSERT_EQ(LoadDriver().Status, EFI_SUCCESS);
    EXPECT_EQ(P.Find<board::BoardHooksProtocol>(), Hooks);
    EXPECT_EQ(Hooks->OnReadyToBoot, &board::BoardReadyToBoot);
    EXPECT_EQ(Hooks->OnExitBootServices, &board::BoardExitBootServices);
    EXPECT_TRUE(SetsThisBoot().empty()) << "nothing is written before enumeration completes";
  }
}

// Family 5 has no hook table. Both triggers are fired after loading to show that no notification
// writes anything either, while the entry still returns EFI_SUCCESS.
TEST_F(DispatchTest, UnknownFamilyInstallsAndWritesNothing) {
  Describe(boardtest::Board(5, 27));
  ASSERT_EQ(LoadDriver().Status, EFI_SUCCESS);
  CompleteEnumeration();
  P.SignalReadyToBoot();
  EXPECT_EQ(P.Find<board::BoardHooksProtocol>(), nullptr);
  EXPECT_TRUE(SetsThisBoot().empty());
  EXPECT_TRUE(P.Variables().Log().empty());
}

// The protocol is taken away before the boot starts, so the driver never sees it. The entry must
// still succeed, and both triggers must have no effect.
TEST_F(DispatchTest, WithoutPcdProtocolNothingIsInstalledOrWritten) {
  Describe(boardtest::Board(2, 27));
  P.Pcd().SetProtocolInstalled(false);
  P.StartBoot();
  ASSERT_EQ(LoadDriver().Status, EFI_SUCCESS);
  CompleteEnumeration();
  P.SignalReadyToBoot();
  EXPECT_EQ(P.Find<board::BoardHooksProtocol>(), nullptr);
  EXPECT_TRUE(P.Variables().Log().empty());
}

// The entry leaves three signal notifications at TPL_CALLBACK without
// context: the enumeration-complete protocol notification, then the
// ReadyToBoot and ExitBootServices groups.
TEST_F(DispatchTest, EntryRegistersThreeCallbackNotificationsInOrder) {
  Describe(boardtest::Board(2, 27));
  // Events that exist before the driver loads are left out by counting from here.
  const std::size_t Before = P.Events().size();
  LoadDriver();
  const auto Events = P.Events();
  // An assertion, because the loop below indexes three events past Before.
  ASSERT_EQ(Events.size(), Before + 3);
  const std::optional<EFI_GUID> Groups[] = {std::nullopt, gEfiEventReadyToBootGuid, gEfiEventExitBootServicesGuid};
  // The platform records a member of the exit-boot-services group with that
  // group's event type.
  const UINT32 Types[] = {EVT_NOTIFY_SIGNAL, EVT_NOTIFY_SIGNAL, EVT_SIGNAL_EXIT_BOOT_SERVICES};
  for (std::size_t I = 0; I < 3; ++I) {
    SCOPED_TRACE("notification " + std::to_string(I));
    const auto &Event = Events[Before + I];
    EXPECT_EQ(Event.Type, Types[I]);
    EXPECT_EQ(Event.NotifyTpl, TPL_CALLBACK);
    EXPECT_EQ(Event.NotifyContext, nullptr);
    EXPECT_EQ(Event.Group.has_value(), Groups[I].has_value());
    // A mismatch in presence has already been reported by the line above; the guard keeps an empty
    // optional from being dereferenced.
    if (Event.Group && Groups[I]) {
      EXPECT_EQ(*Event.Group, *Groups[I]);
    }
  }
  // The enumeration-complete notification is the one a marker installation runs.
  CompleteEnumeration();
  EXPECT_TRUE(sim::ReadPublishedEntries(P).has_value());
  EXPECT_EQ(P.Events().size(), Before + 3) << "the enumeration-complete event stays open";
}

// The marker is installed before loading and nothing is signalled afterwards, so published data
// can only come from a hook run within LoadDriver.
TEST_F(DispatchTest, MarkerPresentAtLoadRunsTheHookInsideTheEntry) {
  Describe(boardtest::Board(2, 27));
  sim::InstallPciEnumerationComplete(P);
  LoadDriver();
  EXPECT_TRUE(sim::ReadPublishedEntries(P).has_value());
  EXPECT_TRUE(sim::ReadPublishedOverrides(P, sim::kSetupOverrides).has_value());
}

TEST_F(DispatchTest, EveryMarkerInstallationRunsTheHookAgain) {
  Describe(boardtest::Board(3, 1));
  LoadDriver();
  EXPECT_TRUE(SetsThisBoot().empty()) << "no marker yet at registration";
  CompleteEnumeration();
  const std::size_t FirstRun = SetsThisBoot().size();
  // Without this, a hook that writes nothing would pass the final check as 0 == 2 * 0.
  ASSERT_GT(FirstRun, 0u);
  CompleteEnumeration();
  EXPECT_EQ(SetsThisBoot().size(), 2 * FirstRun);
}

// After a whole hook run only the published item blocks are left in the pool.
TEST_F(DispatchTest, HookLeavesOnlyThePublishedBlocks) {
  Describe(boardtest::Board(2, 27));
  const UINT64 Before = RunHook();
  // Comparing sets of addresses catches both a leaked block, which is live but not published, and
  // a published list whose block has been freed.
  std::set<UINT64> Live;
  for (const auto &Block : LiveSince(Before)) Live.insert(reinterpret_cast<UINTN>(Block.Address));
  EXPECT_EQ(Live.size(), 4u);
  EXPECT_EQ(Live, PublishedListAddresses());
}

// Whichever allocation of the hook fails, nothing leaks and every list that
// was published is a whole live block.
TEST_F(DispatchTest, HookUnderAllocationFailureLeaksNothing) {
  // A first undisturbed run counts the hook's allocations; then each one in turn is made to fail
  // in a boot of its own.
  Describe(boardtest::Board(2, 27));
  const UINT64 Start = RunHook();
  const UINT64 Allocations = P.Pool().AllocationCount() - Start;
  ASSERT_GT(Allocations, 10u);
  for (unsigned N = 1; N <= Allocations; ++N) {
    SCOPED_TRACE("allocation " + std::to_string(N) + " of the hook fails");
    P.StartBoot();
    LoadDriver();
    // Set after LoadDriver, so that N counts the allocations of the hook and not those of the
    // driver entry.
    P.Pool().FailAllocation(N);
    const UINT64 Before = CompleteEnumeration();
    // Cleared before the checks, so that no planned failure is left over for them.
    P.Pool().ClearFailures();
    std::set<UINT64> Live;
    for (const auto &Block : LiveSince(Before)) Live.insert(reinterpret_cast<UINTN>(Block.Address));
    EXPECT_EQ(Live, PublishedListAddresses());
    // The write to PCD 534 serves as the sign that the hook went on after the failed allocation.
    EXPECT_TRUE(sim::LastPcdSet(P, 534).has_value()) << "the hook runs to its end";
  }
}

struct ReadyToBootCase {
  const char *Name;
  bool Hob;
  UINTN HobSize;
  // Offset in the platform data to the value placed there.
  std::map<UINTN, UINT8> Bytes;
  UINT64 Pcd249;
  bool Writes503;
};

// GoogleTest finds this by its argument type and prints the case name instead of a dump of the
// object's bytes.
void PrintTo(const ReadyToBootCase &Case, std::ostream *Out) { *Out << Case.Name; }

class ReadyToBootTest : public boardtest::BoardPlatformTest, public ::testing::WithParamInterface<ReadyToBootCase> {};

TEST_P(ReadyToBootTest, Pcd503FromPlatformData) {
  const ReadyToBootCase &Case = GetParam();
  sim::BoardDescription Board = boardtest::Board(4, 63);
  Board.PcdValues[249] = Case.Pcd249;
  if (Case.Hob) Board.PlatformDataHob = sim::BoardDescription::PlatformData{Case.HobSize, Case.Bytes};
  Describe(Board);
  LoadDriver();
  P.SignalReadyToBoot();
  // The second signal must add nothing, so a hook that ran twice would show up as two sets.
  P.SignalReadyToBoot();
  std::vector<sim::PcdDatabase::SetAttempt> Sets = SetsThisBoot();
  ASSERT_EQ(Sets.size(), Case.Writes503 ? 1u : 0u) << "the hook runs once";
  if (Case.Writes503) {
    EXPECT_EQ(Sets[0].Token, 503u);
    EXPECT_EQ(Sets[0].Used, sim::PcdDatabase::Width::SetBool);
    EXPECT_EQ(Sets[0].Value, 1u);
  }
}

// A write is expected when byte 458 is set and 522 is not, or 911 is set and 975 is not, with PCD
// 249 at 2 or 3; the value 5 suppresses it. A size of 976 covers offsets 0 to 975, while 968 ends
// at 967, and then no write is expected even though byte 458 is 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadyToBootTest,
    ::testing::Values(ReadyToBootCase{"First", true, 976, {{458, 1}}, 2, true},
                      ReadyToBootCase{"Second", true, 976, {{911, 7}}, 3, true},
                      ReadyToBootCase{"FirstAnswered", true, 976, {{458, 1}, {522, 1}}, 2, false},
                      ReadyToBootCase{"SecondAnswered", true, 976, {{911, 1}, {975, 1}}, 4, false},
                      ReadyToBootCase{"BothAnswered", true, 976, {{458, 1}, {522, 1}, {911, 1}, {975, 1}}, 4, false},
                      ReadyToBootCase{"Pcd249Other", true, 976, {{458, 1}}, 5, false},
                      ReadyToBootCase{"NoHob", false, 0, {}, 2, false},
                      // HOBs grow in steps of 8 bytes: 968 is the largest data size short of byte 975.
                      ReadyToBootCase{"HobEndsBeforeByte975", true, 968, {{458, 1}}, 2, false}),
    [](const ::testing::TestParamInfo<ReadyToBootCase> &Info) { return std::string(Info.param.Name); });

TEST_F(DispatchTest, ReadyToBootAndExitBootServicesEventsCloseThemselves) {
  Describe(boardtest::Board(2, 27));
  LoadDriver();
  // Counted once the driver has registered its events, so the drop by one after the signal is its
  // ready-to-boot event closing.
  const std::size_t Open = P.OpenEventCount();
  P.SignalReadyToBoot();
  EXPECT_EQ(P.OpenEventCount(), Open - 1);
  EXPECT_EQ(P.ExitBootServices(), EFI_SUCCESS);
}

// Uses the same inputs as the case "First", which does write PCD 503, so the missing write here
// comes from the table revision alone.
TEST_F(DispatchTest, OldSystemTableGetsNoReadyToBootEvent) {
  sim::BoardDescription Board = boardtest::Board(4, 63);
  Board.PcdValues[249] = 2;
  Board.PlatformDataHob = sim::BoardDescription::PlatformData{976, {{458, 1}}};
  Describe(Board);
  P.SystemTable()->Hdr.Revision = EFI_1_10_SYSTEM_TABLE_REVISION;
  // The revision lies within the header that the table's CRC covers, so the checksum has to be
  // recomputed after the change.
  P.UpdateTableCrcs();
  LoadDriver();
  P.SignalReadyToBoot();
  EXPECT_TRUE(SetsThisBoot().empty());
  bool ExitEvent = false;
  for (const auto &Event : P.Events()) ExitEvent = ExitEvent || Event.Type == EVT_SIGNAL_EXIT_BOOT_SERVICES;
  EXPECT_TRUE(ExitEvent) << "the exit-boot-services notification is still registered";
}

TEST_F(DispatchTest, QueryBoardIdThroughPcd513) {
  Describe(boardtest::Board(7, 11));
  RunHook();
  const auto Address = sim::LastPcdSet(P, 513);
  ASSERT_TRUE(Address.has_value());
  // The PCD value is the address of a function. The cast must keep EFIAPI, or the call would use
  // the wrong convention where that differs from the compiler's default.
  auto *Query = reinterpret_cast<EFI_STATUS(EFIAPI *)(UINT16 *)>(static_cast<UINTN>(*Address));
  UINT16 BoardId = 0;
  EXPECT_EQ(Query(&BoardId), EFI_SUCCESS);
  // The second argument of Board above comes back as the board id.
  EXPECT_EQ(BoardId, 11);
  EXPECT_EQ(Query(nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
