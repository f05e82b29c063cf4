// The board entry table: CopyBoardEntries' limits and the table each family
// publishes through PCDs 495 and 494.
#include <cstring>
#include <vector>

#include "board/BoardEntries.h"
#include "tests/board/BoardTestSupport.h"

namespace {

using board::BoardEntryRecord;

// Tag and its complement sit at the two ends of Data with zeros between, so a copy that is short
// or shifted differs at one end or the other. Tag 0x10 gives Data[0] = 0x10 and Data[15] = 0xEF.
BoardEntryRecord Record(UINT32 Exclude, UINT8 Tag) {
  BoardEntryRecord R{};
  R.Exclude = Exclude;
  R.Data[0] = Tag;
  R.Data[15] = static_cast<UINT8>(~Tag);
  return R;
}

struct CopyCase {
  const char *Name;
  // Both the count passed in and the index of the first free slot record. A refused case repeats
  // it as EndCount.
  UINT32 StartCount;
  std::vector<UINT32> Exclude;  // one record per entry
  // Replaces the pointer only: the length stays that of a real record, so the null pointer is the
  // sole ground for refusal.
  bool NullRecords;
  UINTN ExtraLength;            // bytes offered beyond the whole records
  EFI_STATUS Status;
  UINT32 EndCount;
};

// GoogleTest finds this through the argument's namespace, so it must stay in the same one as
// CopyCase.
void PrintTo(const CopyCase &Case, std::ostream *Out) { *Out << Case.Name; }

class CopyBoardEntriesTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyBoardEntriesTest, CopiesPublishedRecordsOrRefusesWhole) {
  const CopyCase &Case = GetParam();
  std::vector<BoardEntryRecord> Source;
  for (std::size_t I = 0; I < Case.Exclude.size(); ++I) Source.push_back(Record(Case.Exclude[I], static_cast<UINT8>(0x10 + I)));
  // The 0xEE filler forms the incomplete tail: one record plus 19 bytes offers 39 bytes, one short
  // of a second 20-byte record.
  std::vector<UINT8> Bytes(Source.size() * sizeof(BoardEntryRecord) + Case.ExtraLength, 0xEE);
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes.
  if (!Source.empty()) std::memcpy(Bytes.data(), Source.data(), Source.size() * sizeof(BoardEntryRecord));

  BoardEntryRecord Slot[board::kBoardEntriesPerSlot];
  std::memset(Slot, 0xCC, sizeof(Slot));
  // Snapshot of the 0xCC pattern, used to prove both that a refusal writes nothing and that a
  // success leaves the other slot records alone.
  BoardEntryRecord Before[board::kBoardEntriesPerSlot];
  std::memcpy(Before, Slot, sizeof(Slot));

  UINT32 Count = Case.StartCount;
  const auto *Records = Case.NullRecords ? nullptr : reinterpret_cast<const BoardEntryRecord *>(Bytes.data());
  EXPECT_EQ(board::CopyBoardEntries(Slot, &Count, Records, Bytes.size()), Case.Status);
  EXPECT_EQ(Count, Case.EndCount);
  if (EFI_ERROR(Case.Status)) {
    EXPECT_EQ(std::memcmp(Slot, Before, sizeof(Slot)), 0) << "a refused call writes nothing";
    return;
  }
  UINT32 At = Case.StartCount;
  for (std::size_t I = 0; I < Source.size(); ++I) {
    if (Source[I].Exclude != 0) continue;
    EXPECT_EQ(std::memcmp(&Slot[At], &Source[I], sizeof(BoardEntryRecord)), 0) << "record " << I;
    ++At;
  }
  for (; At < board::kBoardEntriesPerSlot; ++At)
    EXPECT_EQ(std::memcmp(&Slot[At], &Before[At], sizeof(BoardEntryRecord)), 0) << "slot record " << At << " untouched";
}

// The limit applies to offered records, before exclusion: starting at 5 with four records makes 9,
// over 8, and is refused although just one would be copied. Starting at 7 with one record makes
// exactly 8 and passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, CopyBoardEntriesTest,
    ::testing::Values(CopyCase{"TwoRecords", 0, {0, 0}, false, 0, EFI_SUCCESS, 2},
                      CopyCase{"ExcludedRecordNeitherCopiedNorCounted", 0, {0, 1, 0xFFFFFFFF, 0}, false, 0, EFI_SUCCESS, 2},
                      CopyCase{"EightFillTheSlot", 0, {0, 0, 0, 0, 0, 0, 0, 0}, false, 0, EFI_SUCCESS, 8},
                      CopyCase{"NineRecordsRefused", 0, {0, 0, 0, 0, 0, 0, 0, 0, 0}, false, 0, EFI_INVALID_PARAMETER, 0},
                      CopyCase{"ExcludedCountAgainstTheLimit", 5, {0, 1, 1, 1}, false, 0, EFI_INVALID_PARAMETER, 5},
                      CopyCase{"LastFreeRecord", 7, {0}, false, 0, EFI_SUCCESS, 8},
                      CopyCase{"CountAlreadyAtEight", 8, {0}, false, 0, EFI_INVALID_PARAMETER, 8},
                      CopyCase{"PartialRecordIgnored", 0, {0}, false, 19, EFI_SUCCESS, 1},
                      CopyCase{"NullRecords", 0, {0}, true, 0, EFI_INVALID_PARAMETER, 0},
                      CopyCase{"ZeroLength", 0, {}, false, 0, EFI_INVALID_PARAMETER, 0}),
    [](const ::testing::TestParamInfo<CopyCase> &Info) { return std::string(Info.param.Name); });

TEST(CopyBoardEntries, NullCountRefused) {
  const BoardEntryRecord One = Record(0, 1);
  BoardEntryRecord Slot[board::kBoardEntriesPerSlot]{};
  EXPECT_EQ(board::CopyBoardEntries(Slot, nullptr, &One, sizeof(One)), EFI_INVALID_PARAMETER);
}

struct FamilyEntriesCase {
  UINT8 Family;
  UINT16 BoardId;
  // Slots hold 8 records of 20 bytes, so they start 160 bytes apart: families 2, 3, 4 and 7 use 0,
  // 160, 320 and 480.
  UINTN SlotOffset;  // bytes into BoardEntryArea
  UINT32 Records;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the fixture's own.
class PublishedEntriesTest : public boardtest::BoardPlatformTest, public ::testing::WithParamInterface<FamilyEntriesCase> {};

TEST_P(PublishedEntriesTest, FamilySlotAndRecords) {
  const FamilyEntriesCase &Case = GetParam();
  Describe(boardtest::Board(Case.Family, Case.BoardId));
  RunHook();
  const auto Table = sim::ReadPublishedEntries(P);
  ASSERT_TRUE(Table.has_value());
  EXPECT_EQ(Table->Address, reinterpret_cast<UINTN>(board::gModule.BoardEntryArea) + Case.SlotOffset);
  // Must stop the test on a mismatch, because the loop below indexes Records up to Case.Records.
  ASSERT_EQ(Table->Records.size(), Case.Records);
  for (UINT32 N = 0; N < Case.Records; ++N) {
    // The bytes not listed are zero and are compared too. Record 3 expects 1, 3, 1 and then
    // thirteen zeros.
    const UINT8 Expected[16] = {1, static_cast<UINT8>(N), static_cast<UINT8>(N / 2)};
    EXPECT_EQ(Table->Records[N].Exclude, 0u) << "record " << N;
    EXPECT_EQ(std::memcmp(Table->Records[N].Data, Expected, sizeof(Expected)), 0) << "record " << N;
  }
}

INSTANTIATE_TEST_SUITE_P(Families, PublishedEntriesTest,
                         ::testing::Values(FamilyEntriesCase{2, 27, 0, 2}, FamilyEntriesCase{2, 16, 0, 4},
                                           FamilyEntriesCase{3, 1, 160, 2}, FamilyEntriesCase{4, 63, 320, 3},
                                           FamilyEntriesCase{7, 12, 480, 4}));

using EntryRerunTest = boardtest::BoardPlatformTest;

// Every run rewrites the slot from count 0.
TEST_F(EntryRerunTest, SecondRunStartsFromCountZero) {
  // This board publishes two records per run, so a count carried over from the first run would end
  // at 4.
  Describe(boardtest::Board(2, 27));
  RunHook();
  CompleteEnumeration();
  EXPECT_EQ(sim::LastPcdSet(P, 494), 2u);
}

}  // namespace
