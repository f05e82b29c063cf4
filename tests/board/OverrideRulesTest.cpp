// The family rules as the PCD readers see them: the lists published through
// each variable's PCD pair after one post-enumeration hook run.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/board/BoardTestSupport.h"

namespace {

using sim::OverrideItem;
using Items = std::vector<OverrideItem>;

// The helper's letter picks the width, which fits the spacing of neighbouring offsets in the lists
// below: the W items at 462, 464, 466 and 468 lie two apart, and D(128, 16) is followed by offset
// 132.
OverrideItem B(UINT64 Offset, UINT64 Value) { return {1, Offset, Value}; }
OverrideItem W(UINT64 Offset, UINT64 Value) { return {2, Offset, Value}; }
OverrideItem D(UINT64 Offset, UINT64 Value) { return {4, Offset, Value}; }
// An all-zero item that is published and counted like the others. A list holding only this item is
// still a published list with a count of one, which is not the same as a variable that is left out
// of a case.
constexpr OverrideItem kEmpty{0, 0, 0};

// Appends the parts in the order given and merges nothing. It therefore fits only boards whose
// extra rules bring new offsets. Where a rule replaces a value that is already in the list, the
// expected list has to be written out, because Concat would hold that offset twice.
Items Concat(std::initializer_list<Items> Parts) {
  Items All;
  for (const Items &Part : Parts) All.insert(All.end(), Part.begin(), Part.end());
  return All;
}

// The Setup start shared by the listed family 2 boards. Some boards change values in place,
// without moving the item or adding a second one: board 5 turns 2152 from 0 to 1 and 2950 from 1
// to 0, and both keep their positions. Such boards spell out their list in the cases below.
const Items kF2ASetup{B(1489, 3), B(2152, 0), B(2778, 0), B(2071, 1), B(102, 1), B(2950, 1)};
const Items kF2ACpu{B(441, 1), B(442, 1), B(443, 1)};
const Items kF2ASovel{B(20, 0),   B(1761, 0), B(1783, 0), B(1797, 1), B(1798, 1), B(1799, 0),
                      B(1800, 0), B(1801, 0), B(1802, 0), B(1744, 1), B(1847, 0)};
// Expected for board 27 only. None of these offsets occurs in kF2ASetup, so the merged list is a
// plain append of this one after it.
const Items kF2KSetup{B(2156, 1), B(2521, 0), B(1496, 7),  B(1497, 0),  B(111, 0),   B(112, 0),   B(113, 0),  B(114, 0),
                      B(117, 0),  B(118, 0),  B(691, 0),   B(119, 0),   B(120, 0),   B(126, 2),   B(127, 80), D(128, 16),
                      B(132, 0),  B(137, 41), B(134, 1),   B(555, 0),   B(420, 16),  B(2706, 0),  B(533, 80), B(547, 0),
                      B(461, 97), B(548, 3),  B(551, 1),   W(462, 53),  W(464, 54),  W(466, 66),  W(468, 54), B(534, 1),
                      B(535, 1),  B(537, 0),  B(538, 0),   B(494, 1),   B(495, 1),   W(496, 55)};

const Items kF2ASaSetup{kEmpty};
// Has to stay below kF2ASovel: objects at namespace scope in one source file are initialized in
// the order of their definitions, and Concat reads that vector while this one is being built.
const Items kF2JSovel = Concat({kF2ASovel, {B(1428, 0), B(1433, 1), B(1434, 1), B(1435, 1)}});
// The same eleven offsets as kF2ASovel, but 1761, 1802 and 1847 are 1 here and offset 20 comes
// next to last. The order counts, because the lists are compared position by position.
const Items kF3ASovel{B(1761, 1), B(1783, 0), B(1797, 1), B(1798, 1), B(1799, 0), B(1800, 0),
                      B(1801, 0), B(1802, 1), B(1744, 1), B(20, 0),   B(1847, 1)};
// The final list after all merges, not the F7-A table as it stands: 2152 already has the value 1
// from S-2152, and the last item comes from S-2785. The failure test at the end of the file relies
// on 2152 being at index 1, so a reordering here has to be carried over there.
const Items kF7ASetup{B(1488, 3), B(2152, 1), B(2778, 0), B(2071, 1), B(102, 1),  B(2896, 1), B(2521, 0), B(547, 0),
                      B(461, 97), B(548, 2),  B(534, 1),  B(495, 1),  B(555, 0),  B(683, 1),  B(669, 2),  B(631, 5),
                      B(133, 2),  B(145, 0),  B(151, 7),  B(146, 23), B(152, 0),  B(158, 11), B(182, 3),  B(196, 14),
                      B(202, 0),  B(208, 13), B(2509, 3), B(1311, 5), B(2785, 1)};
const Items kF7ASovel{B(20, 0),   B(1761, 1), B(1783, 0), B(1797, 1), B(1798, 1), B(1799, 0), B(1800, 0), B(1801, 0),
                      B(1802, 1), B(1744, 1), B(1847, 1), B(1434, 1), B(1435, 1), B(1436, 1), B(72, 0)};

// Family 3, boards 1, 2 and 4, no silicon condition: F3-A, S-2152, S-2785.
const std::map<std::u16string, Items> kF3Boards124{
    {u"Setup", {B(2778, 0), B(1488, 3), B(2152, 1), B(2071, 1), B(102, 1), B(2785, 1)}},
    {u"SaSetup", {kEmpty}},
    {u"SovelSetup", kF3ASovel}};

// One run of the driver: the board to describe and what its readers must find afterwards.
struct RuleCase {
  // Becomes part of the test's name, so it must be unique among the cases and consist of letters,
  // digits and underscores.
  std::string Name;
  UINT8 Family;
  UINT16 BoardId;
  // Switches the three silicon conditions together: true takes the default BoardSilicon, for which
  // they all hold, and false takes SiliconWithoutConditions. Mixed combinations are covered by
  // PublishedOverridesTable.
  bool ConditionsTrue;
  // Expected list per variable name; a variable not listed is not published.
  std::map<std::u16string, Items> Published;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RuleCase. A failing case is then shown by its name and not as a dump of its contents.
void PrintTo(const RuleCase &Case, std::ostream *Out) { *Out << Case.Name; }

class OverrideRulesTest : public boardtest::BoardPlatformTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(OverrideRulesTest, PublishedLists) {
  const RuleCase &Case = GetParam();
  // Must come before the hook run: it describes the board on this test's own platform, clears the
  // driver's module state, which outlives a single test, and points the library at the new system
  // table.
  Describe(boardtest::Board(Case.Family, Case.BoardId,
                            Case.ConditionsTrue ? sim::BoardSilicon{} : boardtest::SiliconWithoutConditions()));
  // The serial is taken after the driver is loaded and before the marker is installed, so the
  // block check at the end sees what the hook allocated and not what loading did.
  const UINT64 Before = RunHook();
  // Walks the platform's variables rather than the case's entries, so a list published for a
  // variable that the case does not mention fails too.
  for (const sim::OverrideVariable *Variable : sim::kOverrideVariables) {
    SCOPED_TRACE(sim::Utf8(Variable->Name));
    const auto List = sim::ReadPublishedOverrides(P, *Variable);
    const auto Expected = Case.Published.find(Variable->Name);
    if (Expected == Case.Published.end()) {
      EXPECT_FALSE(List.has_value()) << "published although the board has no list";
      // Neither half of the pair may have been set. A count without an address, or the reverse,
      // would be a failure even if no list can be read back.
      EXPECT_FALSE(sim::LastPcdSet(P, Variable->AddressPcd).has_value());
      EXPECT_FALSE(sim::LastPcdSet(P, Variable->CountPcd).has_value());
      continue;
    }
    ASSERT_TRUE(List.has_value());
    // Vector equality checks the number of items and their order as well. Board 28 must publish
    // the item at 177 before the empty one, while board 19 has the empty one first. The order of
    // the variables inside a case means nothing, since they are map keys.
    EXPECT_EQ(List->Items, Expected->second);
  }
  // The working table is gone; what stays is exactly the published blocks.
  std::set<UINT64> Live;
  for (const auto &Block : LiveSince(Before)) Live.insert(reinterpret_cast<UINTN>(Block.Address));
  // Equality of the sets works both ways: a block the hook forgot to free is an extra address on
  // the left, and a published list that was already freed is missing there. For a board without
  // lists both sides must be empty.
  EXPECT_EQ(Live, PublishedListAddresses());
}

// Boards without rules of their own show what the conditions add. Family 2, board 40 publishes
// nothing when they are false; when they are true it gets 2785 in Setup, 248 and 998 in SaSetup,
// and three items in SovelSetup. Family 3, board 40 gets the same without the Setup item, and
// family 4, board 62 gets nothing even with all of them true. Family 7, board 9 has 2785 although
// the conditions are false.
INSTANTIATE_TEST_SUITE_P(
    Rules, OverrideRulesTest,
    ::testing::Values(
        RuleCase{"Family2Board16NoCondition", 2, 16, false,
                 {{u"Setup", kF2ASetup}, {u"SaSetup", {kEmpty}}, {u"CpuSetup", kF2ACpu}, {u"SovelSetup", kF2ASovel}}},
        RuleCase{"Family2Board5ValueReplacement", 2, 5, false,
                 {{u"Setup", {B(1489, 3), B(2152, 1), B(2778, 0), B(2071, 1), B(102, 1), B(2950, 0)}},
                  {u"SaSetup", {kEmpty}},
                  {u"CpuSetup", kF2ACpu},
                  {u"SovelSetup", kF2ASovel}}},
        RuleCase{"Family2Board14ValueReplacement", 2, 14, false,
                 {{u"Setup", {B(1489, 3), B(2152, 1), B(2778, 0), B(2071, 1), B(102, 1), B(2950, 0)}},
                  {u"SaSetup", {kEmpty}},
                  {u"CpuSetup", kF2ACpu},
                  {u"SovelSetup", kF2ASovel}}},
        RuleCase{"Family2Board27AllConditions", 2, 27, true,
                 {{u"Setup", Concat({kF2ASetup, kF2KSetup, {B(2785, 1)}})},
                  {u"SaSetup", {kEmpty, B(248, 0), B(998, 0)}},
                  {u"CpuSetup", kF2ACpu},
                  {u"SovelSetup", Concat({kF2ASovel,
                                          {B(9, 0), B(1304, 1), B(1428, 0), B(1433, 1), B(1434, 1), B(1435, 1)},
                                          {B(1896, 43), B(1897, 54), kEmpty}})}}},
        RuleCase{"Family2Board28StartsWithF2L", 2, 28, false,
                 {{u"SaSetup", {B(177, 4), kEmpty}},
                  {u"Setup", kF2ASetup},
                  {u"CpuSetup", kF2ACpu},
                  {u"SovelSetup", Concat({kF2ASovel, {B(1428, 0), B(1433, 1), B(1434, 1), B(1435, 1)}})}}},
        RuleCase{"Family2Board18",
                 2,
                 18,
                 false,
                 {{u"Setup", Concat({kF2ASetup, {B(2521, 0), B(2145, 0)}})},
                  {u"SaSetup", kF2ASaSetup},
                  {u"CpuSetup", kF2ACpu},
                  {u"SovelSetup", kF2ASovel}}},
        RuleCase{"Family2Board19",
                 2,
                 19,
                 false,
                 {{u"Setup", {B(1489, 3), B(2152, 1), B(2778, 0), B(2071, 1), B(102, 1), B(2950, 1), B(2153, 1)}},
                  {u"SaSetup", {kEmpty, B(188, 0)}},
                  {u"CpuSetup", kF2ACpu},
                  {u"SovelSetup", kF2ASovel}}},
        RuleCase{"Family2Board20",
                 2,
                 20,
                 false,
                 {{u"Setup",
                   {B(1489, 3), B(2152, 1), B(2778, 0), B(2071, 1), B(102, 1), B(2950, 1), B(2521, 0), B(2145, 0)}},
                  {u"SaSetup", {kEmpty, B(189, 0)}},
                  {u"CpuSetup", kF2ACpu},
                  {u"SovelSetup", kF2ASovel}}},
        RuleCase{"Family2Board21",
                 2,
                 21,
                 false,
                 {{u"Setup", {B(1489, 3), B(2152, 1), B(2778, 0), B(2071, 1), B(102, 1), B(2950, 1), B(2153, 1)}},
                  {u"SaSetup", {kEmpty, B(187, 0), B(188, 0), B(189, 0), B(193, 0)}},
                  {u"CpuSetup", kF2ACpu},
                  {u"SovelSetup", kF2ASovel}}},
        RuleCase{"Family2Board22",
                 2,
                 22,
                 false,
                 {{u"Setup", {B(1489, 3), B(2152, 0), B(2778, 1), B(2071, 1), B(102, 1), B(2950, 0), B(1991, 0), B(1992, 0),
                              B(1993, 0), B(1994, 0), B(1997, 0), B(1998, 0), B(1999, 0), B(2000, 0), B(1947, 0),
                              B(2145, 0)}},
                  {u"SaSetup", {kEmpty, B(186, 0), B(187, 0), B(188, 0), B(189, 0), B(192, 0), B(193, 0)}},
                  {u"CpuSetup", kF2ACpu},
                  {u"SovelSetup", kF2ASovel}}},
        RuleCase{"Family2Board23",
                 2,
                 23,
                 false,
                 {{u"Setup",
                   {B(1489, 3), B(2152, 0), B(2778, 0), B(2071, 1), B(102, 1), B(2950, 0), B(2521, 0), B(2145, 0)}},
                  {u"SaSetup", kF2ASaSetup},
                  {u"CpuSetup", kF2ACpu},
                  {u"SovelSetup", kF2ASovel}}},
        RuleCase{"Family2Board25", 2, 25, false,
                 {{u"Setup", kF2ASetup}, {u"SaSetup", kF2ASaSetup}, {u"CpuSetup", kF2ACpu}, {u"SovelSetup", kF2JSovel}}},
        RuleCase{"Family2Board26", 2, 26, false,
                 {{u"Setup", kF2ASetup}, {u"SaSetup", kF2ASaSetup}, {u"CpuSetup", kF2ACpu}, {u"SovelSetup", kF2JSovel}}},
        RuleCase{"Family2Board29", 2, 29, false,
                 {{u"Setup", kF2ASetup}, {u"SaSetup", kF2ASaSetup}, {u"CpuSetup", kF2ACpu}, {u"SovelSetup", kF2JSovel}}},
        RuleCase{"Family2Board30StartsWithF2L", 2, 30, false,
                 {{u"SaSetup", {B(177, 4), kEmpty}}, {u"Setup", kF2ASetup}, {u"CpuSetup", kF2ACpu}, {u"SovelSetup", kF2JSovel}}},
        RuleCase{"Family2UnlistedBoardNoCondition", 2, 40, false, {}},
        RuleCase{"Family3Board1", 3, 1, false, kF3Boards124},
        RuleCase{"Family3Board2", 3, 2, false, kF3Boards124},
        RuleCase{"Family3Board4", 3, 4, false, kF3Boards124},
        RuleCase{"Family3Board15OnlyF3A", 3, 15, false,
                 {{u"Setup", {B(2778, 0), B(1488, 3), B(2152, 0), B(2071, 1), B(102, 1)}},
                  {u"SaSetup", {kEmpty}},
                  {u"SovelSetup", kF3ASovel}}},
        RuleCase{"Family7Board10", 7, 10, false,
                 {{u"Setup", kF7ASetup}, {u"SaSetup", {kEmpty}}, {u"CpuSetup", {B(553, 0)}}, {u"SovelSetup", kF7ASovel}}},
        RuleCase{"Family7Board11AllConditions", 7, 11, true,
                 {{u"Setup", kF7ASetup},
                  {u"SaSetup", {kEmpty, B(248, 0), B(998, 0)}},
                  {u"CpuSetup", {B(553, 0)}},
                  {u"SovelSetup", Concat({kF7ASovel, {B(1896, 43), B(1897, 54), kEmpty}})}}},
        RuleCase{"Family2UnlistedBoardAllConditions", 2, 40, true,
                 {{u"Setup", {B(2785, 1)}},
                  {u"SaSetup", {B(248, 0), B(998, 0)}},
                  {u"SovelSetup", {B(1896, 43), B(1897, 54), kEmpty}}}},
        RuleCase{"Family3Board3UsesF3B", 3, 3, false,
                 {{u"Setup", {B(2778, 0), B(1488, 3), B(2152, 0), B(2071, 1), B(102, 1), B(2785, 1)}},
                  {u"SaSetup", {B(59, 1)}},
                  {u"SovelSetup", {B(1761, 1), B(1783, 0), B(1797, 1), B(1798, 1), B(1799, 0), B(1800, 0), B(1801, 0),
                                   B(1802, 1), B(1744, 1), B(20, 0), B(1847, 1)}}}},
        RuleCase{"Family3HasNoSignatureCondition", 3, 40, true,
                 {{u"SaSetup", {B(248, 0), B(998, 0)}}, {u"SovelSetup", {B(1896, 43), B(1897, 54), kEmpty}}}},
        RuleCase{"Family7OutsideTenToTwelve", 7, 9, false, {{u"Setup", {B(2785, 1)}}}},
        RuleCase{"Family7Board12", 7, 12, false,
                 {{u"Setup", {B(1488, 1), B(1489, 2), B(2152, 0), B(2778, 0), B(2071, 1), B(102, 1), B(2896, 1),
                              B(683, 1), B(669, 2), B(631, 5), B(133, 2), B(145, 0), B(151, 7), B(146, 23), B(152, 0),
                              B(158, 11), B(182, 0), B(2785, 1)}},
                  {u"SovelSetup", {B(20, 0), B(1783, 0), B(1797, 1), B(1798, 1), B(1799, 0), B(1800, 0), B(1801, 0),
                                   B(1802, 1), B(1744, 1), B(1847, 1), B(1304, 1), B(1434, 1), B(1435, 1), B(1436, 1),
                                   B(72, 0)}}}},
        RuleCase{"Family4Board63OnlySaSetup", 4, 63, true, {{u"SaSetup", {B(125, 1), B(248, 0), B(998, 0)}}}},
        RuleCase{"Family4OtherBoardNothing", 4, 62, true, {}}),
    [](const ::testing::TestParamInfo<RuleCase> &Info) { return Info.param.Name; });

using OverrideFailureTest = boardtest::BoardPlatformTest;

// Family 7 boards 10 and 11 merge S-2152 right after F7-A, so F7-A's own value
// at 2152 shows only when that merge fails: copying F7-A into the empty table
// takes 15 allocations (the record array, then name, GUID and items of
// "Setup", "SaSetup", "CpuSetup" and "SovelSetup", name and GUID of
// "ZentorSetup"); the 16th grows the "Setup" list for S-2152. The merge ends
// there, and S-2785 is still merged after it.
TEST_F(OverrideFailureTest, FailedMergeOfS2152LeavesF7AsOwnValue) {
  Describe(boardtest::Board(7, 10, boardtest::SiliconWithoutConditions()));
  // Loading is kept apart from the hook, unlike in RunHook, so that the failure can be set up
  // between the two and its number refers to the hook's allocations.
  LoadDriver();
  // 1 record array + 4 variables with 3 blocks each + 2 blocks for "ZentorSetup" = 15, so the next
  // one is the growth for S-2152. A change to the driver that adds or drops an allocation before
  // that point moves the failure elsewhere, and this number has to follow.
  P.Pool().FailAllocation(16);
  CompleteEnumeration();
  P.Pool().ClearFailures();
  const auto Setup = sim::ReadPublishedOverrides(P, sim::kSetupOverrides);
  ASSERT_TRUE(Setup.has_value());
  Items Expected = kF7ASetup;
  // Only index 1 differs from a successful run, which publishes 1 at this offset. The item at 2785
  // stays in the expected list, and that is what proves the later merge still took place after the
  // failed one.
  Expected[1] = B(2152, 0);
  EXPECT_EQ(Setup->Items, Expected);
}

}  // namespace
