// The merge, publication and release of override tables, over small source
// tables that show each rule, and under allocation failure.
#include <vector>

#include "board/OverrideSources.h"
#include "board/SetupOverride.h"
#include "board/OverrideVariables.h"
#include "tests/board/BoardTestSupport.h"

namespace {

using board::OverrideTable;
using board::SetupOverrideItem;
using board::SetupOverrideRecord;

// Small source tables go through the merge into a table the fixture owns, and the records, the
// pool blocks behind them and the published PCD lists are then checked. Source records only borrow
// their vectors, so whatever the table holds has to be a pool copy, and the pool's account of live
// blocks shows who owns what. The fixture describes the board before a test runs and frees the
// table after it, when no block may be outstanding. A test that publishes must therefore hand the
// published blocks over to their readers before it ends.
constexpr SetupOverrideItem kEmpty{0, 0, 0};

// The record borrows Items, so the vector must outlive its use. An empty list gives a null pointer
// and a count of 0, which is why a temporary {} can be passed where a named list could not be left
// out.
SetupOverrideRecord For(const board::SetupVariable &Variable, const std::vector<SetupOverrideItem> &Items) {
  return {Variable.Name, Variable.Guid, Variable.Size, Items.empty() ? nullptr : Items.data(), Items.size()};
}

// Copies the items out so that lists compare by value. A null list reads as empty whatever Count
// says, so a test that cares about the count checks it separately.
std::vector<SetupOverrideItem> ItemsOf(const SetupOverrideRecord &Record) {
  if (Record.Items == nullptr) return {};
  return {Record.Items, Record.Items + Record.Count};
}

class SetupOverrideTest : public boardtest::BoardPlatformTest {
 protected:
  void SetUp() override { Describe(boardtest::Board(2, 27)); }
  // Frees the table first, so that a block still outstanding is a leak or a published block nobody
  // handed over. Tests that free the table themselves come here with an empty one, so a second
  // free has to be harmless.
  void TearDown() override {
    board::FreeOverrideTable(Table);
    EXPECT_TRUE(P.Pool().Outstanding().empty()) << "the table leaked pool";
  }
  // Works on the fixture's table in place, so successive calls in one test build on each other.
  // The vector may be a temporary, because the table keeps copies and not the source's pointers.
  void Merge(const std::vector<SetupOverrideRecord> &Source) {
    board::MergeOverrideRecords(Table.Records, Table.Count, Source.data(), Source.size());
  }
  OverrideTable Table;
};

TEST_F(SetupOverrideTest, EmptyTableBecomesOwnedCopyKeepingRecordsWithoutItems) {
  const std::vector<SetupOverrideItem> SetupItems{{1, 10, 1}, {2, 12, 7}};
  const std::vector<SetupOverrideRecord> Source{For(board::kSetupVariable, SetupItems), For(board::kZentorSetupVariable, {})};
  Merge(Source);
  ASSERT_EQ(Table.Count, 2u);
  for (UINT64 I = 0; I < Table.Count; ++I) {
    // Pointers are compared here, not text: equal addresses would mean the table still refers to
    // the source's constants, which it could not free.
    EXPECT_NE(Table.Records[I].Name, Source[I].Name) << "the name is a pool copy";
    EXPECT_NE(Table.Records[I].Guid, Source[I].Guid) << "the GUID is a pool copy";
    EXPECT_TRUE(P.Pool().IsLive(Table.Records[I].Name));
    EXPECT_TRUE(P.Pool().IsLive(Table.Records[I].Guid));
  }
  EXPECT_TRUE(P.Pool().IsLive(Table.Records[0].Items));
  EXPECT_EQ(ItemsOf(Table.Records[0]), SetupItems);
  // The first merge into an empty table keeps this record although it has no items. Merging into a
  // filled table would skip it, as AppendPassAddsOnlyNewVariablesWithItems shows.
  EXPECT_EQ(Table.Records[1].Items, nullptr);
  EXPECT_EQ(Table.Records[1].Count, 0u);
}

// Width and offset together identify a field: a matching item changes only
// its value, and an appended item is not matched against later items of the
// same source record.
TEST_F(SetupOverrideTest, MergeReplacesMatchingValuesAndAppendsTheRest) {
  const std::vector<SetupOverrideItem> First{{1, 10, 1}, {1, 20, 2}, kEmpty};
  // {1, 20, 9} finds {1, 20, 2} and turns its 2 into 9. {2, 10, 5} shares only the offset with {1,
  // 10, 1}, so it is appended, and {2, 10, 6} is appended after it instead of replacing the 5. The
  // all-zero item matches the one already in the list and adds nothing.
  const std::vector<SetupOverrideItem> Second{{1, 20, 9}, {2, 10, 5}, {2, 10, 6}, kEmpty};
  Merge({For(board::kSetupVariable, First)});
  Merge({For(board::kSetupVariable, Second)});
  ASSERT_EQ(Table.Count, 1u);
  const std::vector<SetupOverrideItem> Expected{{1, 10, 1}, {1, 20, 9}, kEmpty, {2, 10, 5}, {2, 10, 6}};
  EXPECT_EQ(ItemsOf(Table.Records[0]), Expected);
  const auto Block = P.Pool().Find(Table.Records[0].Items);
  ASSERT_TRUE(Block.has_value());
  // Five items remain, while the two lists end to end would take 3 + 4 = 7, so the exact size
  // shows that no spare room is kept.
  EXPECT_EQ(Block->Size, Expected.size() * sizeof(SetupOverrideItem)) << "the list is shrunk to its items";
}

TEST_F(SetupOverrideTest, NullItemListsOnEitherSide) {
  const std::vector<SetupOverrideItem> Items{{1, 5, 5}};
  // The table is still empty, so the SaSetup record is kept without items. That gives the next
  // merge a table record with a null list to fill, and CpuSetup covers the opposite case.
  Merge({For(board::kSaSetupVariable, {}), For(board::kCpuSetupVariable, Items)});
  Merge({For(board::kSaSetupVariable, Items), For(board::kCpuSetupVariable, {})});
  ASSERT_EQ(Table.Count, 2u);
  EXPECT_EQ(ItemsOf(Table.Records[0]), Items) << "a record without items takes the source's list";
  // The list taken over must be a copy too, or the table would later free memory that belongs to
  // the test's vector.
  EXPECT_TRUE(P.Pool().IsLive(Table.Records[0].Items));
  EXPECT_EQ(ItemsOf(Table.Records[1]), Items) << "a source without items changes nothing";
}

// The merge pass runs over the whole table before anything is appended, and
// a source record without items is never appended.
TEST_F(SetupOverrideTest, AppendPassAddsOnlyNewVariablesWithItems) {
  const std::vector<SetupOverrideItem> A{{1, 1, 1}};
  const std::vector<SetupOverrideItem> B{{1, 2, 2}};
  Merge({For(board::kSaSetupVariable, A)});
  // Only SaSetup is in the table when the merge pass runs, so it gains {1, 2, 2}. The append pass
  // then adds Setup with B and skips Zentor, which has no items. The last record finds Setup
  // already present, so its {1, 1, 1} is neither appended as a second Setup nor merged into the
  // first.
  Merge({For(board::kSetupVariable, B), For(board::kZentorSetupVariable, {}), For(board::kSaSetupVariable, B),
         For(board::kSetupVariable, A)});
  ASSERT_EQ(Table.Count, 2u);
  EXPECT_EQ(std::u16string(Table.Records[0].Name), u"SaSetup");
  EXPECT_EQ(ItemsOf(Table.Records[0]), (std::vector<SetupOverrideItem>{{1, 1, 1}, {1, 2, 2}}));
  EXPECT_EQ(std::u16string(Table.Records[1].Name), u"Setup");
  EXPECT_EQ(ItemsOf(Table.Records[1]), B) << "a record appended in this pass is not merged again";
}

TEST_F(SetupOverrideTest, RecordsMatchByNameAndGuid) {
  static constexpr EFI_GUID kOtherGuid = EfiGuid("11111111-2222-3333-4444-555555555555");
  const std::vector<SetupOverrideItem> A{{1, 1, 1}};
  // Same width and offset as in A but another value, so a match that ignored the GUID would show
  // as a 7 in the first record.
  const std::vector<SetupOverrideItem> B{{1, 1, 7}};
  Merge({For(board::kSetupVariable, A)});
  SetupOverrideRecord OtherVendor = For(board::kSetupVariable, B);
  OtherVendor.Guid = &kOtherGuid;
  Merge({OtherVendor});
  ASSERT_EQ(Table.Count, 2u) << "same name, other vendor: another variable";
  EXPECT_EQ(ItemsOf(Table.Records[0]), A);
}

// A table record matches over its own name's length only: "Setup" takes a
// source "SetupVolatileData", while a table "SetupVolatileData" does not take
// a source "Setup" (that one is appended).
TEST_F(SetupOverrideTest, RecordsMatchOverTheTableNamesLength) {
  // The three lists use different offsets, so the items in a record tell which sources reached it.
  const std::vector<SetupOverrideItem> A{{1, 1, 1}};
  const std::vector<SetupOverrideItem> B{{1, 2, 2}};
  const std::vector<SetupOverrideItem> C{{1, 3, 3}};
  SetupOverrideRecord Longer = For(board::kSetupVariable, B);
  Longer.Name = u"SetupVolatileData";
  Merge({For(board::kSetupVariable, A)});
  Merge({Longer});
  ASSERT_EQ(Table.Count, 1u) << "the longer source name begins with the table's name";
  EXPECT_EQ(ItemsOf(Table.Records[0]), (std::vector<SetupOverrideItem>{{1, 1, 1}, {1, 2, 2}}));

  // Starts again from an empty table, so that the longer name is now the table's and the shorter
  // one the source's.
  board::FreeOverrideTable(Table);
  Merge({Longer});
  Merge({For(board::kSetupVariable, C)});
  ASSERT_EQ(Table.Count, 2u) << "the shorter source name does not cover the table's name";
  EXPECT_EQ(ItemsOf(Table.Records[0]), B);
  EXPECT_EQ(std::u16string(Table.Records[1].Name), u"Setup");
  EXPECT_EQ(ItemsOf(Table.Records[1]), C);
}

// The publisher compares over the record name's length and ignores the GUID:
// "S" begins "Setup", "SaSetup" and "SovelSetup"; "SetupX" begins none.
TEST_F(SetupOverrideTest, PublishComparesOnlyTheRecordNamesLength) {
  static constexpr EFI_GUID kOtherGuid = EfiGuid("11111111-2222-3333-4444-555555555555");
  const std::vector<SetupOverrideItem> Short{{1, 7, 7}, {2, 8, 8}};
  const std::vector<SetupOverrideItem> Cpu{{4, 9, 9}};
  SetupOverrideRecord ShortName = For(board::kSetupVariable, Short);
  ShortName.Name = u"S";
  SetupOverrideRecord LongerName = For(board::kSetupVariable, Cpu);
  LongerName.Name = u"SetupX";
  SetupOverrideRecord OtherVendor = For(board::kCpuSetupVariable, Cpu);
  OtherVendor.Guid = &kOtherGuid;
  // The publisher gets these records directly and the fixture's table stays empty, so no pool
  // block of the table is involved in this test.
  const std::vector<SetupOverrideRecord> Records{ShortName, LongerName, OtherVendor};
  P.Pcd().ClearLog();
  ASSERT_EQ(board::PublishOverrideTable(Records.data(), Records.size()), EFI_SUCCESS);

  std::vector<UINTN> Tokens;
  for (const auto &Set : P.Pcd().Log()) Tokens.push_back(Set.Token);
  // Records are taken in order, and one record can serve several variables. "S" sets 583 and 584
  // for Setup, 581 and 582 for SaSetup, and 577 and 578 for SovelSetup. "SetupX" sets nothing,
  // since its sixth character goes beyond "Setup". CpuSetup then sets 571 and 572 despite its
  // foreign GUID.
  EXPECT_EQ(Tokens, (std::vector<UINTN>{583, 584, 581, 582, 577, 578, 571, 572}));
  for (const sim::OverrideVariable *Variable : {&sim::kSetupOverrides, &sim::kSaSetupOverrides, &sim::kSovelSetupOverrides}) {
    const auto List = sim::ReadPublishedOverrides(P, *Variable);
    ASSERT_TRUE(List.has_value());
    EXPECT_EQ(List->Items, boardtest::AsPublished(Short));
  }
  const auto CpuList = sim::ReadPublishedOverrides(P, sim::kCpuSetupOverrides);
  ASSERT_TRUE(CpuList.has_value());
  EXPECT_EQ(CpuList->Items, boardtest::AsPublished(Cpu));
  // Published blocks stay allocated after the call, and the leak check in TearDown would count
  // them. The table is empty here, so everything outstanding can be handed over.
  for (const auto &Block : P.Pool().Outstanding()) P.Pool().HandOver(Block.Address);  // the PCD readers' blocks
}

// Every source record carries its variable's name, vendor GUID and size as
// the platform knows them, and the merge carries them into the table.
TEST_F(SetupOverrideTest, SourceRecordsCarryTheirVariablesNameGuidAndSize) {
  const std::pair<const char *, const board::OverrideSource *> Sources[] = {
      {"S-2152", &board::kSourceS2152}, {"S-2785", &board::kSourceS2785}, {"S-Host", &board::kSourceSHost},
      {"S-Rev", &board::kSourceSRev},   {"F2-A", &board::kSourceF2A},     {"F2-B", &board::kSourceF2B},
      {"F2-C", &board::kSourceF2C},     {"F2-D", &board::kSourceF2D},     {"F2-E", &board::kSourceF2E},
      {"F2-F", &board::kSourceF2F},     {"F2-G", &board::kSourceF2G},     {"F2-H", &board::kSourceF2H},
      {"F2-I", &board::kSourceF2I},     {"F2-J", &board::kSourceF2J},     {"F2-K", &board::kSourceF2K},
      {"F2-L", &board::kSourceF2L},     {"F3-A", &board::kSourceF3A},     {"F3-B", &board::kSourceF3B},
      {"F4-A", &board::kSourceF4A},     {"F7-A", &board::kSourceF7A},     {"F7-B", &board::kSourceF7B}};
  for (const auto &[Name, Source] : Sources) {
    SCOPED_TRACE(Name);
    // The table is empty at the start of each turn, so this merge is a plain copy and the counts
    // must agree. Without the free at the end of the turn, the next source would merge into this
    // one's records.
    board::MergeOverrideRecords(Table, *Source);
    ASSERT_EQ(Table.Count, Source->Count);
    for (UINT64 I = 0; I < Table.Count; ++I) {
      const SetupOverrideRecord &Record = Table.Records[I];
      const sim::OverrideVariable *Known = nullptr;
      // Looks the record up by its whole name, unlike the length-limited matching of the merge and
      // the publisher. Known stays null for a name the platform does not have, and the assertion
      // below stops the test before it is dereferenced.
      for (const sim::OverrideVariable *Variable : sim::kOverrideVariables)
        if (std::u16string_view(Variable->Name) == Record.Name) Known = Variable;
      ASSERT_NE(Known, nullptr) << sim::Utf8(Record.Name);
      // Compared by value, because the table holds its own copy of the GUID.
      EXPECT_EQ(*Record.Guid, *Known->Guid) << sim::Utf8(Record.Name);
      EXPECT_EQ(Record.Size, Known->Size) << sim::Utf8(Record.Name);
    }
    board::FreeOverrideTable(Table);
  }
}

// Each variable's list goes to its own PCD pair, in the publisher's order.
TEST_F(SetupOverrideTest, EachVariablesListGoesToItsPcdPair) {
  // The lists differ from one another, so a list sent to the wrong pair would be noticed. They
  // stand in the order of Readers below, while the records are passed in reverse.
  const std::vector<SetupOverrideItem> Lists[] = {{{1, 1, 1}}, {{1, 2, 2}, {1, 3, 3}}, {{2, 4, 4}}, {{4, 5, 5}}, {{1, 6, 6}, kEmpty}};
  const std::vector<SetupOverrideRecord> Records{
      For(board::kZentorSetupVariable, Lists[4]), For(board::kSovelSetupVariable, Lists[3]),
      For(board::kCpuSetupVariable, Lists[2]), For(board::kSaSetupVariable, Lists[1]), For(board::kSetupVariable, Lists[0])};
  P.Pcd().ClearLog();
  ASSERT_EQ(board::PublishOverrideTable(Records.data(), Records.size()), EFI_SUCCESS);
  std::vector<std::pair<UINTN, sim::PcdDatabase::Width>> Sets;
  for (const auto &Set : P.Pcd().Log()) Sets.push_back({Set.Token, Set.Used});
  using W = sim::PcdDatabase::Width;
  // The pairs follow the order of the records: Zentor's 575 and 576 come first and Setup's 583 and
  // 584 last. Both halves of a pair must be set at 64-bit width.
  EXPECT_EQ(Sets, (std::vector<std::pair<UINTN, W>>{{575, W::Set64}, {576, W::Set64}, {577, W::Set64}, {578, W::Set64},
                                                     {571, W::Set64}, {572, W::Set64}, {581, W::Set64}, {582, W::Set64},
                                                     {583, W::Set64}, {584, W::Set64}}));
  const sim::OverrideVariable *Readers[] = {&sim::kSetupOverrides, &sim::kSaSetupOverrides, &sim::kCpuSetupOverrides,
                                            &sim::kSovelSetupOverrides, &sim::kZentorSetupOverrides};
  for (std::size_t I = 0; I < 5; ++I) {
    const auto List = sim::ReadPublishedOverrides(P, *Readers[I]);
    ASSERT_TRUE(List.has_value()) << sim::Utf8(Readers[I]->Name);
    EXPECT_EQ(List->Items, boardtest::AsPublished(Lists[I])) << sim::Utf8(Readers[I]->Name);
  }
  for (const auto &Block : P.Pool().Outstanding()) P.Pool().HandOver(Block.Address);  // the PCD readers' blocks
}

TEST_F(SetupOverrideTest, FreeReleasesEverythingAndEmptiesTheTable) {
  board::MergeOverrideRecords(Table, board::kSourceF2A);
  board::MergeOverrideRecords(Table, board::kSourceF2K);
  // Shows that the merges did allocate, so the empty pool after the free means something.
  ASSERT_FALSE(P.Pool().Outstanding().empty());
  board::FreeOverrideTable(Table);
  EXPECT_EQ(Table.Records, nullptr);
  EXPECT_EQ(Table.Count, 0u);
  EXPECT_TRUE(P.Pool().Outstanding().empty());
}

// Each allocation of the family-2 board-27 merge fails in turn: the table
// keeps only whole records (name and GUID owned, items as counted), and
// freeing it leaves no pool behind.
TEST_F(SetupOverrideTest, FailedAllocationLeavesOnlyWholeRecords) {
  const board::OverrideSource *Sources[] = {&board::kSourceF2A, &board::kSourceF2K, &board::kSourceS2785,
                                            &board::kSourceSHost, &board::kSourceSRev};
  const UINT64 Start = P.Pool().AllocationCount();
  // A run without failures counts the allocations, so the loop below can fail each one in turn.
  // The count is a difference because describing the board may have used the pool already.
  for (const auto *Source : Sources) board::MergeOverrideRecords(Table, *Source);
  const UINT64 Allocations = P.Pool().AllocationCount() - Start;
  board::FreeOverrideTable(Table);
  // Guards against a loop that would pass because there was hardly anything to fail.
  ASSERT_GT(Allocations, 10u);

  for (unsigned N = 1; N <= Allocations; ++N) {
    SCOPED_TRACE("allocation " + std::to_string(N) + " fails");
    P.Pool().FailAllocation(N);
    // The merges after the failed one still run, so the table may hold records from later sources
    // beside the gap the failure left.
    for (const auto *Source : Sources) board::MergeOverrideRecords(Table, *Source);
    P.Pool().ClearFailures();
    for (UINT64 I = 0; I < Table.Count; ++I) {
      const SetupOverrideRecord &Record = Table.Records[I];
      ASSERT_TRUE(P.Pool().IsLive(Record.Name));
      ASSERT_TRUE(P.Pool().IsLive(Record.Guid));
      // A null list is a legal state for a whole record, so only a list that is present has its
      // block checked.
      if (Record.Items != nullptr) {
        const auto Block = P.Pool().Find(Record.Items);
        ASSERT_TRUE(Block.has_value());
        // At least, not exactly: after a failure the block may be larger than its items need, but
        // it must never be smaller than Count claims.
        EXPECT_GE(Block->Size, Record.Count * sizeof(SetupOverrideItem));
      }
    }
    // With no records left, the array pointer must be null too, so that an empty table looks the
    // same however it came about.
    if (Table.Count == 0) {
      EXPECT_EQ(Table.Records, nullptr);
    }
    board::FreeOverrideTable(Table);
    // An assertion, because a block left over here would also be counted against the next
    // allocation number.
    ASSERT_TRUE(P.Pool().Outstanding().empty());
  }
}

TEST_F(SetupOverrideTest, PublishHandsOverCopiesAndStopsAtAFailedAllocation) {
  board::MergeOverrideRecords(Table, board::kSourceF2A);
  ASSERT_EQ(board::PublishOverrideTable(Table.Records, Table.Count), EFI_SUCCESS);
  const auto Setup = sim::ReadPublishedOverrides(P, sim::kSetupOverrides);
  ASSERT_TRUE(Setup.has_value());
  // The table frees its own list later, so a shared block would leave the PCD's reader with a
  // dangling address.
  EXPECT_NE(Setup->Address, reinterpret_cast<UINTN>(Table.Records[0].Items)) << "a copy, not the table's list";
  EXPECT_FALSE(sim::ReadPublishedOverrides(P, sim::kZentorSetupOverrides).has_value());

  // Forgets the first publication, so that the reads below see only what the second one sets.
  P.Pcd().ClearLog();
  // Setup's list takes the first allocation and is published, SaSetup's takes the second and
  // fails, and CpuSetup is never reached.
  P.Pool().FailAllocation(2);
  EXPECT_EQ(board::PublishOverrideTable(Table.Records, Table.Count), EFI_OUT_OF_RESOURCES);
  P.Pool().ClearFailures();
  EXPECT_TRUE(sim::ReadPublishedOverrides(P, sim::kSetupOverrides).has_value());
  EXPECT_FALSE(sim::ReadPublishedOverrides(P, sim::kSaSetupOverrides).has_value());
  EXPECT_FALSE(sim::ReadPublishedOverrides(P, sim::kCpuSetupOverrides).has_value()) << "later records unpublished";
  // Blocks of both publications are mixed with the table's own here. Only those the table does not
  // refer to are handed over. The rest must stay on the pool's account, or TearDown could not tell
  // whether the table was freed completely.
  for (const auto &Block : P.Pool().Outstanding()) {
    // The record array is a block of its own that no record points to.
    if (Block.Address == Table.Records) continue;
    bool Owned = false;
    for (UINT64 I = 0; I < Table.Count; ++I) {
      const SetupOverrideRecord &R = Table.Records[I];
      Owned = Owned || Block.Address == R.Name || Block.Address == R.Guid || Block.Address == R.Items;
    }
    if (!Owned) P.Pool().HandOver(Block.Address);  // the published blocks belong to the PCD readers
  }
}

}  // namespace
