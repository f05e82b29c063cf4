// The board platform's readers of what the driver publishes: how a PCD set
// that carries an address is described (what it points at, never the host
// pointer), and the published lists and tables read at their own offsets.
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "board/BoardHooks.h"
#include "tests/board/BoardTestSupport.h"

namespace {

using W = sim::PcdDatabase::Width;

class BoardPlatformReaderTest : public boardtest::BoardPlatformTest {
 protected:
  void SetUp() override { Describe(boardtest::Board(2, 27)); }

  // Sets a PCD as a driver would and describes that set.
  std::string SetAndDescribe(UINTN Token, W Used, UINT64 Value) {
    EXPECT_EQ(P.Pcd().Set(Token, Used, Value), EFI_SUCCESS);
    return sim::DescribePcdSet(P, P.Pcd().Log().back());
  }

  // A pool block of Size bytes the test owns.
  UINT64 PoolBlock(UINTN Size) {
    VOID *Block = nullptr;
    EXPECT_EQ(P.Pool().Allocate(EfiBootServicesData, Size, &Block), EFI_SUCCESS);
    Blocks.push_back(Block);
    return reinterpret_cast<UINTN>(Block);
  }

  void TearDown() override {
    for (VOID *Block : Blocks) P.Pool().Free(Block);
  }

  std::vector<VOID *> Blocks;
};

TEST_F(BoardPlatformReaderTest, OverrideListAddressesShowTheirItems) {
  EXPECT_EQ(SetAndDescribe(583, W::Set64, PoolBlock(45 * 24)), "Set64(583) = <override list of Setup, 45 items>");
  EXPECT_EQ(SetAndDescribe(575, W::Set64, PoolBlock(24)), "Set64(575) = <override list of ZentorSetup, 1 item>");
  EXPECT_EQ(SetAndDescribe(581, W::Set64, PoolBlock(25)),
            "Set64(581) = <override list of SaSetup: pool block of 25 bytes, not whole items>");
  static UINT64 NotPool[3];
  EXPECT_EQ(SetAndDescribe(571, W::Set64, reinterpret_cast<UINTN>(NotPool)),
            "Set64(571) = <override list of CpuSetup: not a live pool block>");
  EXPECT_EQ(SetAndDescribe(584, W::Set64, 45), "Set64(584) = 0x2D") << "a count is a number";
  EXPECT_EQ(SetAndDescribe(577, W::Set64, 0), "Set64(577) = 0x0");
}

TEST_F(BoardPlatformReaderTest, EntryTableFunctionAndBufferAddresses) {
  static UINT8 ImageData[40];
  P.Pcd().Set(495, W::Set64, reinterpret_cast<UINTN>(ImageData));
  const auto EntrySet = P.Pcd().Log().back();
  EXPECT_EQ(sim::DescribePcdSet(P, EntrySet), "Set64(495) = <board entry table, count not published>");
  P.Pcd().Set(494, W::Set32, 2);
  EXPECT_EQ(sim::DescribePcdSet(P, EntrySet), "Set64(495) = <board entry table, 2 records>")
      << "the count is the one published after the address";
  EXPECT_EQ(SetAndDescribe(495, W::Set64, PoolBlock(40)),
            "Set64(495) = <pool block of 40 bytes, not the driver's entry area>");

  // Named where this executable exports its symbols.
  const std::string Function = SetAndDescribe(513, W::Set64, reinterpret_cast<UINTN>(&board::QueryBoardId));
  EXPECT_TRUE(Function == "Set64(513) = <function in BoardConfigDxe>" || Function == "Set64(513) = <board::QueryBoardId>")
      << Function;
  EXPECT_EQ(SetAndDescribe(513, W::Set64, PoolBlock(8)), "Set64(513) = <pool block of 8 bytes, not a function>");

  EXPECT_EQ(SetAndDescribe(534, W::Set64, reinterpret_cast<UINTN>(P.Pcd().GetPtr(32))), "Set64(534) = <buffer of PCD 32>");
  EXPECT_EQ(SetAndDescribe(534, W::Set64, reinterpret_cast<UINTN>(P.Pcd().GetPtr(32)) + 1),
            "Set64(534) = <not the buffer of PCD 32>");
}

TEST_F(BoardPlatformReaderTest, NamesNumbersAndRefusals) {
  EXPECT_EQ(SetAndDescribe(355, W::Set64, 0x37306D76705F6878ULL), "Set64(355) = 0x37306D76705F6878 \"xh_pvm07\"");
  EXPECT_EQ(SetAndDescribe(72, W::Set32, 0x090E0007), "Set32(72) = 0x90E0007");
  EXPECT_EQ(SetAndDescribe(516, W::SetBool, 1), "SetBool(516) = TRUE");
  EXPECT_NE(P.Pcd().Set(583, W::Set32, 1), EFI_SUCCESS);
  EXPECT_EQ(sim::DescribePcdSet(P, P.Pcd().Log().back()), "Set32(583) = 0x1  refused: EFI_INVALID_PARAMETER");
}

// Pool and PCD buffers are rebuilt at every boot, so an address of an earlier
// boot is not read as this boot's; a name stays a name.
TEST_F(BoardPlatformReaderTest, AddressesOfAnEarlierBootAreNotResolved) {
  P.Pcd().Set(583, W::Set64, PoolBlock(24));
  const auto ListSet = P.Pcd().Log().back();
  P.Pcd().Set(355, W::Set64, 0x78764D5F376E7251ULL);
  const auto NameSet = P.Pcd().Log().back();
  Blocks.clear();
  P.Boot({});
  P.StartBoot();
  ASSERT_NE(P.BootIndex(), ListSet.Boot);
  EXPECT_EQ(sim::DescribePcdSet(P, ListSet), "Set64(583) = <address of boot " + std::to_string(ListSet.Boot) + ">");
  EXPECT_EQ(sim::DescribePcdSet(P, NameSet), "Set64(355) = 0x78764D5F376E7251 \"Qrn7_Mvx\"");
}

// A platform that declares one of these numbers for something else of its
// own is not read as the board's.
TEST_F(BoardPlatformReaderTest, OnlyTheBoardsOwnDeclarationIsDescribed) {
  P.Pcd().Declare(583, sim::PcdType::Uint64, 0, "a PCD of another platform part");
  const UINT64 Block = PoolBlock(48);
  P.Pcd().Set(583, W::Set64, Block);
  std::ostringstream Expected;
  Expected << "Set64(583) = 0x" << std::uppercase << std::hex << Block;
  EXPECT_EQ(sim::DescribePcdSet(P, P.Pcd().Log().back()), Expected.str());
  EXPECT_FALSE(sim::DescribeBoardPcdValue(P, P.Pcd().Log().back()).has_value());
}

// The readers take items and records at their own offsets: Width at 0,
// Offset at 8, Value at 16 of 24 bytes; Exclude at 0 and Data at 4 of 20.
TEST_F(BoardPlatformReaderTest, ReadersTakeFieldsAtTheirOffsets) {
  const UINT64 List = PoolBlock(48);
  auto *Bytes = reinterpret_cast<UINT8 *>(static_cast<UINTN>(List));
  std::memset(Bytes, 0, 48);
  const UINT8 Second[24] = {2, 0, 0, 0, 0, 0, 0, 0, 0xD0, 0x01, 0, 0, 0, 0, 0, 0, 0x35, 0, 0, 0, 0, 0, 0, 0x80};
  std::memcpy(Bytes + 24, Second, sizeof(Second));
  P.Pcd().Set(581, W::Set64, List);
  P.Pcd().Set(582, W::Set64, 2);
  const auto Published = sim::ReadPublishedOverrides(P, sim::kSaSetupOverrides);
  ASSERT_TRUE(Published.has_value());
  EXPECT_EQ(Published->Items, (std::vector<sim::OverrideItem>{{0, 0, 0}, {2, 0x1D0, 0x8000000000000035ULL}}));

  static UINT8 Area[40];
  for (UINTN I = 0; I < sizeof(Area); ++I) Area[I] = static_cast<UINT8>(I);
  P.Pcd().Set(495, W::Set64, reinterpret_cast<UINTN>(Area));
  P.Pcd().Set(494, W::Set32, 2);
  const auto Table = sim::ReadPublishedEntries(P);
  ASSERT_TRUE(Table.has_value());
  ASSERT_EQ(Table->Records.size(), 2u);
  EXPECT_EQ(Table->Records[1].Exclude, 0x17161514u);
  EXPECT_EQ(Table->Records[1].Data[0], 24);
  EXPECT_EQ(Table->Records[1].Data[15], 39);

  P.Pcd().Set(494, W::Set32, 9);
  EXPECT_THROW(sim::ReadPublishedEntries(P), sim::PlatformFault) << "more records than a slot holds";
}

// A whole boot of a board, printed twice on fresh platforms: the same bytes,
// with every address shown as what it points at.
std::string BootAndDescribe(UINT8 Family, UINT16 BoardId) {
  sim::Platform P;
  sim::BoardDescription Board = boardtest::Board(Family, BoardId);
  Board.PcdValues = {{249, 2}, {71, 1}, {70, 0x70}};
  Board.PlatformDataHob = sim::BoardDescription::PlatformData{976, {{458, 1}}};
  sim::DescribeBoard(P, Board);
  const sim::BootRecord Boot =
      P.Boot({boardtest::BoardConfigDxeImage()}, {sim::PciEnumerationCompleteStep(), sim::ReadyToBootStep()});
  std::string Text;
  for (const auto &Set : P.Pcd().Log())
    if (Set.Boot == Boot.Index) Text += sim::DescribePcdSet(P, Set) + "\n";
  return Text;
}

TEST(BoardPlatformReport, TwoBootsPrintTheSameBytes) {
  for (const auto &[Family, BoardId] : {std::pair<UINT8, UINT16>{2, 27}, {4, 63}}) {
    SCOPED_TRACE("family " + std::to_string(Family));
    const std::string First = BootAndDescribe(Family, BoardId);
    EXPECT_EQ(First, BootAndDescribe(Family, BoardId));
    for (const char *Line : {"Set64(534) = <buffer of PCD 32>\n", "SetBool(503) = TRUE\n"})
      EXPECT_NE(First.find(Line), std::string::npos) << Line << First;
    if (Family == 2) {
      EXPECT_NE(First.find("Set64(583) = <override list of Setup, 45 items>\nSet64(584) = 0x2D\n"), std::string::npos) << First;
      EXPECT_NE(First.find("Set64(495) = <board entry table, 2 records>\nSet32(494) = 0x2\n"), std::string::npos);
    } else {
      EXPECT_NE(First.find("Set64(581) = <override list of SaSetup, 3 items>\n"), std::string::npos) << First;
      EXPECT_NE(First.find("Set64(495) = <board entry table, 3 records>\n"), std::string::npos);
      EXPECT_NE(First.find("Set64(355) = 0x37306D76705F6878 \"xh_pvm07\"\n"), std::string::npos);
    }
  }
}

}  // namespace
