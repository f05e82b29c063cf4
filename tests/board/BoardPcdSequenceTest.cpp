// Each family hook's PCD writes, compared in order against its table.
#include <string>
#include <vector>

#include "board/BoardHooks.h"
#include "tests/board/BoardTestSupport.h"

namespace {

using boardtest::PcdWrite;
using W = sim::PcdDatabase::Width;

// Eight characters fill the UINT64 completely, leaving no room for a terminator.
constexpr UINT64 kXhPvm07 = 0x37306D76705F6878ULL;  // "xh_pvm07", first character lowest
constexpr UINT64 kQrn7Mvx = 0x78764D5F376E7251ULL;  // "Qrn7_Mvx"

// Joins the parts in the order given. That order is part of the expectation, since the writes are
// compared as a sequence.
std::vector<PcdWrite> Cat(std::initializer_list<std::vector<PcdWrite>> Parts) {
  std::vector<PcdWrite> All;
  for (const auto &Part : Parts) All.insert(All.end(), Part.begin(), Part.end());
  return All;
}

// An override list's pair: the address (any) and the item count.
std::vector<PcdWrite> List(UINTN AddressPcd, UINT64 Count) {
  // No value means that any value is accepted, as an address changes from run to run. The count
  // goes to the next PCD number: List(583, 45) expects some address in 583, then 45 in 584.
  return {{W::Set64, AddressPcd, std::nullopt}, {W::Set64, AddressPcd + 1, Count}};
}

// Here the count has the lower number and is a 32-bit PCD, unlike the count of an override list,
// but the address is still written first.
std::vector<PcdWrite> Entries(UINT64 Count) { return {{W::Set64, 495, std::nullopt}, {W::Set32, 494, Count}}; }

// Both values are addresses, so the sequence accepts any; WritesInOrder checks them separately
// after the comparison.
std::vector<PcdWrite> Tail() { return {{W::Set64, 513, std::nullopt}, {W::Set64, 534, std::nullopt}}; }

// The run of writes that the family 4 cases share, placed after PCD 516 and before Tail(). Moving
// an entry changes the expected order in each of them.
const std::vector<PcdWrite> kFamily4Common{
    {W::Set32, 72, 151912455}, {W::Set32, 67, 151912456}, {W::SetBool, 259, 1}, {W::Set8, 258, 110},
    {W::Set8, 257, 5},         {W::SetBool, 283, 0},      {W::Set8, 17, 3},     {W::Set8, 260, 1},
    {W::Set8, 261, 2},         {W::SetBool, 93, 0},       {W::SetBool, 79, 0},  {W::SetBool, 130, 0},
    {W::SetBool, 132, 0},      {W::SetBool, 131, 0},      {W::Set8, 356, 0},    {W::Set32, 282, 0},
    {W::SetBool, 45, 1},       {W::Set8, 61, 1},          {W::Set8, 62, 1},     {W::Set8, 63, 1},
    {W::Set8, 64, 1},          {W::Set8, 65, 1},          {W::Set8, 66, 1},     {W::SetBool, 337, 1},
    {W::SetBool, 336, 1},      {W::SetBool, 334, 1},      {W::SetBool, 335, 1}, {W::SetBool, 280, 1},
    {W::SetBool, 338, 1},      {W::SetBool, 14, 1},       {W::Set32, 252, 151322627},
    {W::SetBool, 15, 1},       {W::SetBool, 16, 1},
};

struct SequenceCase {
  // Also becomes the test's name suffix, so it must be unique and made of characters GoogleTest
  // accepts in a name.
  std::string Name;
  UINT8 Family;
  UINT16 BoardId;
  // PCD values in place before the hook runs, by PCD number. They steer the choices within a
  // family.
  std::map<UINTN, UINT64> Inputs;
  std::vector<PcdWrite> Expected;
};

void PrintTo(const SequenceCase &Case, std::ostream *Out) { *Out << Case.Name; }

class BoardPcdSequenceTest : public boardtest::BoardPlatformTest, public ::testing::WithParamInterface<SequenceCase> {};

// The default silicon makes every override condition true and both probed
// root ports answer TRUE.
TEST_P(BoardPcdSequenceTest, WritesInOrder) {
  const SequenceCase &Case = GetParam();
  sim::BoardDescription Description = boardtest::Board(Case.Family, Case.BoardId);
  // Replaces the whole map, so nothing but the case's own inputs is set through it.
  Description.PcdValues = Case.Inputs;
  Describe(Description);
  RunHook();
  ExpectPcdWrites(Case.Expected);
  // The sequence leaves the values of PCDs 513 and 534 open, so they are compared here with the
  // function's address and with the buffer of PCD 32.
  EXPECT_EQ(sim::LastPcdSet(P, 513), reinterpret_cast<UINTN>(&board::QueryBoardId));
  EXPECT_EQ(sim::LastPcdSet(P, 534), reinterpret_cast<UINTN>(P.Pcd().GetPtr(32)));
}

// Repeated writes are listed because the whole sequence counts, not the final values. With PCD 249
// at 4, family 4 board 63 writes 2 and then 4 to PCD 256. Family 7 board 12 sets PCDs 72, 67, 259,
// 258 and 257 and later clears them, but not 283. PCD 42 is written for board 63 with PCD 54 at 2,
// not with 54 at 1, and not for board 10 even with 54 at 2. Family 7 board 9 expects FALSE in PCD
// 516 although the probed ports answer TRUE.
INSTANTIATE_TEST_SUITE_P(
    Families, BoardPcdSequenceTest,
    ::testing::Values(
        SequenceCase{"Family2Board27", 2, 27, {},
                     Cat({List(583, 45), List(581, 3), List(571, 3), List(577, 20), Entries(2),
                          {{W::SetBool, 516, 1}, {W::Set32, 72, 151912455}, {W::Set32, 67, 151781385},
                           {W::SetBool, 259, 1}, {W::Set8, 258, 110}, {W::Set8, 257, 5}, {W::SetBool, 283, 0}},
                          Tail()})},
        SequenceCase{"Family3Board1", 3, 1, {},
                     Cat({List(583, 6), List(581, 3), List(577, 14), Entries(2),
                          {{W::SetBool, 516, 1}, {W::Set32, 72, 151912455}, {W::SetBool, 259, 1}, {W::Set8, 258, 110},
                           {W::Set8, 257, 5}, {W::SetBool, 283, 0}, {W::Set32, 67, 151126023}},
                          Tail()})},
        SequenceCase{"Family3Board4", 3, 4, {},
                     Cat({List(583, 6), List(581, 3), List(577, 14), Entries(2),
                          {{W::SetBool, 516, 1}, {W::Set32, 72, 151912455}, {W::SetBool, 259, 1}, {W::Set8, 258, 110},
                           {W::Set8, 257, 5}, {W::SetBool, 283, 0}, {W::Set32, 67, 151715842}},
                          Tail()})},
        SequenceCase{"Family3Board0LeavesPcd67", 3, 0, {},
                     Cat({List(581, 2), List(577, 3), Entries(2),
                          {{W::SetBool, 516, 1}, {W::Set32, 72, 151912455}, {W::SetBool, 259, 1}, {W::Set8, 258, 110},
                           {W::Set8, 257, 5}, {W::SetBool, 283, 0}},
                          Tail()})},
        SequenceCase{"Family4Board63With249Is4And54Is2", 4, 63, {{249, 4}, {54, 2}},
                     Cat({List(581, 3), Entries(3),
                          {{W::Set64, 355, kXhPvm07}, {W::Set8, 256, 2}, {W::Set8, 256, 4}, {W::Set32, 506, 151912451},
                           {W::Set32, 297, 151912465}, {W::Set32, 289, 151715848}, {W::Set32, 84, 151715852},
                           {W::Set8, 83, 0}, {W::Set32, 348, 151715850}, {W::Set32, 43, 151126029},
                           {W::Set32, 42, 151453715}, {W::Set64, 36, kQrn7Mvx}, {W::SetBool, 516, 1}},
                          kFamily4Common, Tail()})},
        SequenceCase{"Family4Board63Without42", 4, 63, {{54, 1}},
                     Cat({List(581, 3), Entries(3),
                          {{W::Set64, 355, kXhPvm07}, {W::Set8, 256, 2}, {W::Set32, 506, 151912451},
                           {W::Set32, 297, 151912465}, {W::Set32, 289, 151715848}, {W::Set32, 84, 151715852},
                           {W::Set8, 83, 0}, {W::Set32, 348, 151715850}, {W::Set32, 43, 151126029},
                           {W::Set64, 36, kQrn7Mvx}, {W::SetBool, 516, 1}},
                          kFamily4Common, Tail()})},
        SequenceCase{"Family4OtherBoard", 4, 10, {{249, 2}, {54, 2}},
                     Cat({Entries(3), {{W::Set8, 256, 2}, {W::Set64, 36, kQrn7Mvx}, {W::SetBool, 516, 1}},
                          kFamily4Common, Tail()})},
        SequenceCase{"Family7Board12EndsCleared", 7, 12, {},
                     Cat({List(583, 18), List(577, 18), List(581, 2), Entries(4),
                          {{W::SetBool, 516, 1}, {W::Set32, 72, 151912455}, {W::Set32, 67, 151519246},
                           {W::SetBool, 259, 1}, {W::Set8, 258, 110}, {W::Set8, 257, 5}, {W::SetBool, 283, 0},
                           {W::Set32, 72, 0}, {W::Set32, 67, 0}, {W::SetBool, 259, 0}, {W::Set8, 258, 0},
                           {W::Set8, 257, 0}},
                          Tail()})},
        SequenceCase{"Family7Board9NoProbe", 7, 9, {},
                     Cat({List(581, 2), List(577, 3), List(583, 1), Entries(4),
                          {{W::SetBool, 516, 0}, {W::Set32, 72, 151912455}, {W::Set32, 67, 151519246},
                           {W::SetBool, 259, 1}, {W::Set8, 258, 110}, {W::Set8, 257, 5}, {W::SetBool, 283, 0}},
                          Tail()})}),
    [](const ::testing::TestParamInfo<SequenceCase> &Info) { return Info.param.Name; });

// Boards 10 to 12 of family 7 probe root port 4 (whose function answers
// FALSE here); board 9 writes FALSE without touching the hub.
struct ProbeCase {
  UINT16 BoardId;
  // Expected number of reads of the hub register that a probe goes through; 0 means the board is
  // never probed.
  UINT64 PortGroupReads;
};

class Family7ProbeTest : public boardtest::BoardPlatformTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(Family7ProbeTest, ProbesOnlyBoardsTenToTwelve) {
  sim::BoardDescription Description = boardtest::Board(7, GetParam().BoardId);
  // Replaces the default root ports, which answer TRUE, so that a probe ends in FALSE as well.
  Description.Silicon.RootPorts = {{28, 0, 0x8086, 0x0000}};
  Describe(Description);
  RunHook();
  // FALSE for probed and unprobed boards alike, so this value cannot tell them apart; the read
  // count below does.
  EXPECT_EQ(sim::LastPcdSet(P, 516), 0u);
  EXPECT_EQ(P.Hardware().ReadCount(sim::HardwareModel::HubRegisterAddress(0x81, 0)), GetParam().PortGroupReads);
}

// Board 9 lies just below the probed range and must cause no read. Boards 11 and 12 cause exactly
// one each, so a repeated probe would fail as well.
INSTANTIATE_TEST_SUITE_P(Boards, Family7ProbeTest, ::testing::Values(ProbeCase{9, 0}, ProbeCase{11, 1}, ProbeCase{12, 1}));

}  // namespace
