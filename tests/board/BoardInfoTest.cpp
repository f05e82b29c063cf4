// PublishBoardInfo: the bytes and attributes of "BoardInfoSetup",
// "SetupVolatileData" and "Setup" byte 85, and what a failure leaves alone.
#include <vector>

#include "board/BoardInfo.h"
#include "tests/board/BoardTestSupport.h"

namespace {

// The attributes expected when "BoardInfoSetup" does not exist yet and has to be created.
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
// Differs from kNvBs by runtime access, so a preset variable with these attributes shows whether
// the existing ones were kept.
constexpr UINT32 kNvBsRt = kNvBs | EFI_VARIABLE_RUNTIME_ACCESS;

class BoardInfoTest : public boardtest::BoardPlatformTest {
 protected:
  // A board whose information PCDs all hold distinct values.
  sim::BoardDescription Described() {
    // The two bytes of 0x1234 differ, so byte order shows: the board number is stored as 0x34,
    // 0x12.
    sim::BoardDescription Board = boardtest::Board(2, 0x1234);
    Board.PcdValues = {{35, 0xA1B2}, {20, 0xC3D4}, {71, 1},    {60, 0x60}, {68, 0x68}, {69, 0x69},
                       {284, 1},     {250, 0xFA}, {55, 0x5566}, {70, 0x70}, {249, 0x49}, {251, 0xFB},
                       {37, 0x37},   {57, 1},     {288, 0x88},  {303, 0x33}, {332, 1},  {333, 1}};
    // Needs more than 16 bits, so the tests can see that only the low half is stored.
    Board.Sku = 0x10002;
    // 109 bytes is the full size handled, and 0xEE marks each byte that publishing leaves alone.
    Board.SetupVolatileData = std::vector<UINT8>(109, 0xEE);
    return Board;
  }

  void Publish(const sim::BoardDescription &Board) {
    Describe(Board);
    // Comes after Describe so that the log holds nothing but the writes of PublishBoardInfo. The
    // tests for write order and for an empty log depend on this.
    P.Variables().ClearLog();
    board::PublishBoardInfo();
  }

  // An absent variable gives an empty vector. Check the size or the presence before indexing the
  // result where the variable may be missing.
  std::vector<UINT8> Data(const std::u16string &Name, const EFI_GUID &Guid) {
    auto Variable = P.Variables().Get(Name, Guid);
    return Variable ? Variable->Data : std::vector<UINT8>{};
  }

  // Looks at names only, so a write that was refused counts as written too. The refused
  // "SetupVolatileData" test relies on that.
  bool Written(const std::u16string &Name) {
    for (const auto &Write : P.Variables().Log())
      if (Write.Name == Name) return true;
    return false;
  }
};

TEST_F(BoardInfoTest, FirstBootCreatesBoardInfoSetupAndRefreshesVolatileData) {
  Publish(Described());
  const auto Info = P.Variables().Get(u"BoardInfoSetup", board::gBoardInfoSetupVariableGuid);
  ASSERT_TRUE(Info.has_value());
  EXPECT_EQ(Info->Attributes, kNvBs);
  // Multi-byte fields are low byte first with no padding: PCDs 35 and 20 take bytes 0 to 3, PCDs
  // 71, 60, 68 and 69 bytes 4 to 7, the board number bytes 8 and 9, PCDs 284 and 250 bytes 10 and
  // 11, PCD 55 bytes 12 and 13, and PCD 70 byte 14.
  EXPECT_EQ(Info->Data, (std::vector<UINT8>{0xB2, 0xA1, 0xD4, 0xC3, 1, 0x60, 0x68, 0x69, 0x34, 0x12, 1, 0xFA, 0x66, 0x55, 0x70}));

  const auto Volatile = P.Variables().Get(u"SetupVolatileData", board::gSetupVariableGuid);
  ASSERT_TRUE(Volatile.has_value());
  EXPECT_EQ(Volatile->Attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  // Starting from the filler makes the whole-vector comparison also prove that the bytes not set
  // below keep their old contents.
  std::vector<UINT8> Expected(109, 0xEE);
  Expected[0] = 0x02;  // SKU 0x10002, low 16 bits
  Expected[1] = 0x00;
  Expected[2] = 0x49;
  Expected[3] = 0xFB;
  Expected[4] = 0x37;
  Expected[5] = 1;  // host-bridge bit 23 clear
  Expected[6] = 7;  // hub 0x7A80
  Expected[78] = 1;
  Expected[104] = 0x88;
  Expected[105] = 0x33;
  Expected[108] = 1;
  EXPECT_EQ(Volatile->Data, Expected);

  // PCD 71 is 1 here, which lets PCD 70 through to this byte.
  EXPECT_EQ(Data(u"Setup", board::gSetupVariableGuid)[85], 0x70);
  EXPECT_EQ(P.Variables().Get(u"Setup", board::gSetupVariableGuid)->Attributes, kNvBsRt);
}

// Read as the setup user interface reads them, the fields carry the PCDs
// they are made of.
TEST_F(BoardInfoTest, FieldsReadBackAsTheirPcds) {
  const sim::BoardDescription Board = Described();
  Publish(Board);
  // PCD 31 is the board number, which the description holds in BoardId and not in PcdValues. For
  // other PCDs, at() throws when Described() gives no value, so a new field needs one there.
  const auto Value = [&Board](UINTN Pcd) { return Pcd == 31 ? UINT64{Board.BoardId} : Board.PcdValues.at(Pcd); };
  const auto Info = Data(u"BoardInfoSetup", board::gBoardInfoSetupVariableGuid);
  for (const sim::VariableField &Field : sim::kBoardInfoSetupFields) EXPECT_EQ(sim::FieldValue(Info, Field), Value(Field.Pcd)) << Field.What;
  const auto Volatile = Data(u"SetupVolatileData", board::gSetupVariableGuid);
  for (const sim::VariableField &Field : sim::kSetupVolatileDataFields) {
    // Zero marks a field that comes from no PCD, such as the SKU; looking it up would throw.
    if (Field.Pcd != 0) {
      EXPECT_EQ(sim::FieldValue(Volatile, Field), Value(Field.Pcd)) << Field.What;
    }
  }
  EXPECT_EQ(sim::FieldValue(Volatile, sim::kSetupVolatileDataFields[0]), 0x0002u) << "SKU 0x10002, low 16 bits";
}

TEST_F(BoardInfoTest, ExistingBoardInfoSetupKeepsItsAttributesOnly) {
  // Differs from the creation attributes in runtime access and from the new contents in its bytes,
  // so the checks can tell what was kept and what was replaced.
  P.Variables().Preset(u"BoardInfoSetup", board::gBoardInfoSetupVariableGuid, kNvBsRt, std::vector<UINT8>(15, 0x99));
  Publish(Described());
  const auto Info = P.Variables().Get(u"BoardInfoSetup", board::gBoardInfoSetupVariableGuid);
  ASSERT_TRUE(Info.has_value());
  EXPECT_EQ(Info->Attributes, kNvBsRt);
  EXPECT_EQ(Info->Data[4], 1);
  EXPECT_EQ(Info->Data[14], 0x70);
}

TEST_F(BoardInfoTest, VolatileDataWithOtherAttributesIsRefusedAndBoardInfoNotWritten) {
  sim::BoardDescription Board = Described();
  // The driver writes this variable with boot-service access alone, and SetVariable refuses to
  // change the attributes of an existing variable. The failure ends publishing, which is why the
  // last log entry is this write.
  Board.SetupVolatileDataAttributes = kNvBs;
  Publish(Board);
  ASSERT_TRUE(Written(u"SetupVolatileData"));
  EXPECT_EQ(P.Variables().Log().back().Status, EFI_INVALID_PARAMETER);
  EXPECT_FALSE(Written(u"BoardInfoSetup"));
  EXPECT_TRUE(Written(u"Setup")) << "the \"Setup\" byte is written before \"SetupVolatileData\"";
  EXPECT_EQ(Data(u"SetupVolatileData", board::gSetupVariableGuid), std::vector<UINT8>(109, 0xEE));
}

// "Setup" first, then "SetupVolatileData", then "BoardInfoSetup"; "Setup" is
// written back with the size and attributes its read returned.
TEST_F(BoardInfoTest, WritesInOrderKeepingSetupsSizeAndAttributes) {
  sim::BoardDescription Board = Described();
  // Much shorter than the 3224-byte read buffer, so writing back the buffer's size and not the
  // size read would show.
  Board.Setup = std::vector<UINT8>(200, 0x11);
  Board.SetupAttributes = kNvBs;
  Publish(Board);
  std::vector<std::u16string> Order;
  for (const auto &Write : P.Variables().Log()) Order.push_back(Write.Name);
  EXPECT_EQ(Order, (std::vector<std::u16string>{u"Setup", u"SetupVolatileData", u"BoardInfoSetup"}));
  const auto Setup = P.Variables().Get(u"Setup", board::gSetupVariableGuid);
  ASSERT_TRUE(Setup.has_value());
  EXPECT_EQ(Setup->Attributes, kNvBs);
  std::vector<UINT8> Expected(200, 0x11);
  Expected[85] = 0x70;
  EXPECT_EQ(Setup->Data, Expected);
}

TEST_F(BoardInfoTest, MissingVolatileDataWritesNothing) {
  sim::BoardDescription Board = Described();
  // "Setup" comes first among the writes, yet it is not written either: "SetupVolatileData" has to
  // be read successfully before anything is stored.
  Board.SetupVolatileData.reset();
  Publish(Board);
  EXPECT_TRUE(P.Variables().Log().empty());
}

TEST_F(BoardInfoTest, VolatileDataLargerThanHandledWritesNothing) {
  sim::BoardDescription Board = Described();
  // One byte over the 109 that are handled.
  Board.SetupVolatileData = std::vector<UINT8>(110, 0);
  Publish(Board);
  EXPECT_TRUE(P.Variables().Log().empty());
}

TEST_F(BoardInfoTest, ShortVolatileDataIsWrittenBackWhole) {
  sim::BoardDescription Board = Described();
  // Indexes 0 to 49 come from the old variable. The write is still 109 bytes, so index 50 reads as
  // zero and index 104, beyond the old end, receives PCD 288.
  Board.SetupVolatileData = std::vector<UINT8>(50, 0xEE);
  Publish(Board);
  const auto Volatile = Data(u"SetupVolatileData", board::gSetupVariableGuid);
  ASSERT_EQ(Volatile.size(), 109u);
  EXPECT_EQ(Volatile[49], 0xEE);
  EXPECT_EQ(Volatile[50], 0x00);
  EXPECT_EQ(Volatile[104], 0x88);
}

TEST_F(BoardInfoTest, Pcd71FalseLeavesSetupAlone) {
  sim::BoardDescription Board = Described();
  // PCD 71 has two effects: it gates the "Setup" byte and is itself published as byte 4 of
  // "BoardInfoSetup", which is still written.
  Board.PcdValues[71] = 0;
  Publish(Board);
  EXPECT_FALSE(Written(u"Setup"));
  EXPECT_EQ(Data(u"Setup", board::gSetupVariableGuid)[85], 0);
  EXPECT_EQ(Data(u"BoardInfoSetup", board::gBoardInfoSetupVariableGuid)[4], 0);
}

// PCD 332 alone decides byte 105, PCD 333 alone byte 108.
TEST_F(BoardInfoTest, Pcd332FalseKeepsByte105AndPcd333FalseClearsByte108) {
  sim::BoardDescription Board = Described();
  Board.PcdValues[332] = 0;
  Publish(Board);
  auto Volatile = Data(u"SetupVolatileData", board::gSetupVariableGuid);
  // The two switches act differently when false: byte 105 keeps its old contents, while byte 108
  // is overwritten with 0.
  EXPECT_EQ(Volatile[105], 0xEE);
  EXPECT_EQ(Volatile[108], 1);

  Board = Described();
  Board.PcdValues[333] = 0;
  Publish(Board);
  Volatile = Data(u"SetupVolatileData", board::gSetupVariableGuid);
  EXPECT_EQ(Volatile[105], 0x33);
  EXPECT_EQ(Volatile[108], 0);
}

TEST_F(BoardInfoTest, MissingSetupChangesNothingElse) {
  sim::BoardDescription Board = Described();
  // Unlike a missing "SetupVolatileData", a missing "Setup" skips only its own step.
  Board.Setup.reset();
  Publish(Board);
  EXPECT_FALSE(Written(u"Setup"));
  EXPECT_TRUE(Written(u"SetupVolatileData"));
  EXPECT_TRUE(Written(u"BoardInfoSetup"));
}

// "Setup" is read into a buffer of its 3224 bytes: a larger variable does
// not fit and is left alone, the rest is still published.
TEST_F(BoardInfoTest, SetupLargerThanItsReadBufferIsLeftAlone) {
  sim::BoardDescription Board = Described();
  Board.Setup = std::vector<UINT8>(3225, 0x11);
  Publish(Board);
  EXPECT_FALSE(Written(u"Setup"));
  EXPECT_EQ(Data(u"Setup", board::gSetupVariableGuid), std::vector<UINT8>(3225, 0x11));
  EXPECT_TRUE(Written(u"BoardInfoSetup"));
}

// The SKU comes from the get-PCD-info protocol, located on first use and kept
// for the driver's life; a platform without one gives SKU bytes 0.
TEST_F(BoardInfoTest, SkuFromTheGetPcdInfoProtocolLocatedOnceAndKept) {
  const auto WithoutPcdInfo = [this] {
    for (EFI_HANDLE Handle : P.HandlesWith(gEfiGetPcdInfoProtocolGuid))
      P.UninstallProtocol(Handle, gEfiGetPcdInfoProtocolGuid, P.InterfaceOn(Handle, gEfiGetPcdInfoProtocolGuid));
  };
  sim::BoardDescription Board = Described();
  Publish(Board);
  EXPECT_EQ(Data(u"SetupVolatileData", board::gSetupVariableGuid)[0], 0x02);
  // Removed after the first publish has already located it, so the second publish can get the SKU
  // only from the kept pointer.
  WithoutPcdInfo();
  board::PublishBoardInfo();
  EXPECT_EQ(Data(u"SetupVolatileData", board::gSetupVariableGuid)[0], 0x02) << "the located protocol is kept";

  // Describing the board again starts without a kept pointer. The protocol must go before the
  // first publish, or it would be located and kept as above.
  Describe(Board);
  WithoutPcdInfo();
  board::PublishBoardInfo();
  const auto Volatile = Data(u"SetupVolatileData", board::gSetupVariableGuid);
  ASSERT_EQ(Volatile.size(), 109u);
  EXPECT_EQ(Volatile[0], 0);
  EXPECT_EQ(Volatile[1], 0);
  EXPECT_EQ(Volatile[2], 0x49) << "the rest is published as usual";
}

struct SiliconByteCase {
  UINT16 HubDeviceId;
  UINT32 HostBridgeRegister;
  // 1 when bit 23 of HostBridgeRegister is clear, 0 when it is set.
  UINT8 Byte5;
  UINT8 Byte6;
};

class BoardInfoSiliconTest : public BoardInfoTest, public ::testing::WithParamInterface<SiliconByteCase> {};

TEST_P(BoardInfoSiliconTest, HostBridgeAndHubBytes) {
  sim::BoardDescription Board = Described();
  Board.Silicon.HubDeviceId = GetParam().HubDeviceId;
  Board.Silicon.HostBridgeRegister = GetParam().HostBridgeRegister;
  Publish(Board);
  const auto Volatile = Data(u"SetupVolatileData", board::gSetupVariableGuid);
  ASSERT_EQ(Volatile.size(), 109u);
  EXPECT_EQ(Volatile[5], GetParam().Byte5);
  EXPECT_EQ(Volatile[6], GetParam().Byte6);
}

// 0x00800000 has only bit 23 set and 0xFF7FFFFF has every bit but that one, so together they show
// that no other bit affects byte 5. For byte 6, 0x7A00 and 0x7A1F give 9, while 0x7A80 and 0x5180
// give 7.
INSTANTIATE_TEST_SUITE_P(Silicon, BoardInfoSiliconTest,
                         ::testing::Values(SiliconByteCase{0x7A80, 0, 1, 7}, SiliconByteCase{0x7A00, 0, 1, 9},
                                           SiliconByteCase{0x7A1F, 0x00800000, 0, 9},
                                           SiliconByteCase{0x5180, 0xFF7FFFFF, 1, 7}));

}  // namespace
