// Every override list the platform reads back, for every family, board and
// combination of the three silicon conditions, against a table recorded from
// the driver (PublishedOverrides.table). The form of the source tables inside
// the image is the driver's own; what its readers get must not change.
//
// A line of the table covers the boards (a range) of one family and
// conditions whose runs publish the same: per variable the item count, then
// a digest of every published item (width, offset, value, in variable order),
// or "none". Writing the table again:
//   FW_WRITE_PUBLISHED_OVERRIDES=FILE build/tests/board/board_tests --gtest_filter='PublishedOverridesTable.*'
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/board/BoardTestSupport.h"

namespace {

constexpr unsigned kFamilies = 9;   // 0 to 8: the families with rules (2, 3, 4, 7) and their neighbours
constexpr unsigned kBoards = 128;   // the rules name boards up to 63

// Bit 0: the processor signature, bit 1: the host-bridge byte, bit 2: the hub revision.
sim::BoardSilicon SiliconFor(unsigned Conditions) {
  sim::BoardSilicon Silicon;  // every condition holds
  const sim::BoardSilicon Without = boardtest::SiliconWithoutConditions();
  if ((Conditions & 1) == 0) Silicon.CpuidLeaf1Eax = Without.CpuidLeaf1Eax;
  if ((Conditions & 2) == 0) Silicon.HostBridgeByte = Without.HostBridgeByte;
  if ((Conditions & 4) == 0) Silicon.HubRevision = Without.HubRevision;
  return Silicon;
}

// FNV-1a over the 64-bit words.
struct Digest {
  UINT64 Value = 0xCBF29CE484222325ULL;
  void Add(UINT64 Word) {
    for (unsigned I = 0; I < 8; ++I) {
      Value ^= (Word >> (8 * I)) & 0xFF;
      Value *= 0x100000001B3ULL;
    }
  }
};

// What one run publishes, as a line of the table (without family, conditions and boards).
std::string Run(UINT8 Family, UINT16 BoardId, unsigned Conditions) {
  sim::Platform P;
  sim::DescribeBoard(P, boardtest::Board(Family, BoardId, SiliconFor(Conditions)));
  board::ResetModuleState();
  fwlib::LibInitialize(P.CoreImageHandle(), P.SystemTable());
  P.LoadImage(boardtest::BoardConfigDxeImage());
  sim::InstallPciEnumerationComplete(P);
  std::string Text;
  Digest Items;
  for (std::size_t Index = 0; Index < std::size(sim::kOverrideVariables); ++Index) {
    const auto List = sim::ReadPublishedOverrides(P, *sim::kOverrideVariables[Index]);
    if (!List) continue;
    Text += " " + sim::Utf8(sim::kOverrideVariables[Index]->Name) + ":" + std::to_string(List->Items.size());
    Items.Add(Index);
    Items.Add(List->Items.size());
    for (const auto &Item : List->Items) {
      Items.Add(Item.Width);
      Items.Add(Item.Offset);
      Items.Add(Item.Value);
    }
  }
  for (const auto &Block : P.Pool().Outstanding()) P.Pool().HandOver(Block.Address);  // the PCD readers' blocks
  if (Text.empty()) return " none";
  char Hex[20];
  std::snprintf(Hex, sizeof(Hex), " %016llx", static_cast<unsigned long long>(Items.Value));
  return Text + Hex;
}

std::vector<std::string> Table() {
  std::vector<std::string> Lines;
  for (unsigned Family = 0; Family < kFamilies; ++Family) {
    for (unsigned Conditions = 0; Conditions < 8; ++Conditions) {
      unsigned First = 0;
      std::string Published = Run(static_cast<UINT8>(Family), 0, Conditions);
      for (unsigned Board = 1; Board <= kBoards; ++Board) {
        const std::string Next = Board < kBoards ? Run(static_cast<UINT8>(Family), static_cast<UINT16>(Board), Conditions) : "";
        if (Next == Published) continue;
        std::ostringstream Line;
        Line << Family << " " << (Conditions & 4 ? 1 : 0) << (Conditions & 2 ? 1 : 0) << (Conditions & 1 ? 1 : 0) << " "
             << First << "-" << Board - 1 << Published;
        Lines.push_back(Line.str());
        First = Board;
        Published = Next;
      }
    }
  }
  return Lines;
}

TEST(PublishedOverridesTable, EveryFamilyBoardAndConditionPublishesWhatItDidBefore) {
  const std::vector<std::string> Actual = Table();
  if (const char *Out = std::getenv("FW_WRITE_PUBLISHED_OVERRIDES")) {
    std::ofstream File(Out);
    File << "# family, conditions (hub revision, host bridge, processor), boards, per variable the item count, digest\n";
    for (const auto &Line : Actual) File << Line << "\n";
    GTEST_SKIP() << "table written to " << Out;
  }
  std::ifstream File(FW_PUBLISHED_OVERRIDES_TABLE);
  ASSERT_TRUE(File) << FW_PUBLISHED_OVERRIDES_TABLE;
  std::vector<std::string> Expected;
  for (std::string Line; std::getline(File, Line);)
    if (!Line.empty() && Line[0] != '#') Expected.push_back(Line);
  ASSERT_EQ(Actual.size(), Expected.size());
  for (std::size_t I = 0; I < Actual.size(); ++I) EXPECT_EQ(Actual[I], Expected[I]) << "line " << I + 1;
}

}  // namespace
