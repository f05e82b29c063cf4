// The simulator's board scenario on its default board: the report shows the
// worked family-2 board-27 result.
#include <sstream>

#include "sim/BoardScenario.h"
#include "tests/board/BoardTestSupport.h"

namespace {

TEST(BoardScenario, DefaultBoardReport) {
  std::ostringstream Out;
  // A non-zero result ends the test here, since the searches below make sense only on the text of
  // a finished run.
  ASSERT_EQ(sim::RunBoardScenario({}, boardtest::BoardConfigDxeImage(), Out), 0);
  const std::string Report = Out.str();
  // The 45 items are the 6 of kF2ASetup, the 38 of kF2KSetup and the one at offset 2785, as
  // OverrideRulesTest.cpp spells out for family 2, board 27. Only this check streams the report,
  // so a wrong one is printed once and not with each failed search.
  EXPECT_NE(Report.find("  Setup (PCDs 583/584): 45 items\n"), std::string::npos) << Report;
  // 11 items of kF2ASovel, 6 more for the board and 3 from the silicon conditions, the all-zero
  // item included.
  EXPECT_NE(Report.find("  SovelSetup (PCDs 577/578): 20 items\n"), std::string::npos);
  EXPECT_NE(Report.find("  ZentorSetup (PCDs 575/576): not published\n"), std::string::npos);
  EXPECT_NE(Report.find("Board entry table (PCDs 495/494): 2 records\n"), std::string::npos);
  EXPECT_NE(Report.find("SetBool(503) = TRUE"), std::string::npos) << "ready-to-boot hook";
  EXPECT_NE(Report.find("  BoardInfoSetup "), std::string::npos);
}

// Two runs print the same bytes: the PCDs that carry addresses show what
// they point at.
TEST(BoardScenario, ReportIsReproducibleAndNamesWhatAddressesPointAt) {
  for (const sim::BoardScenarioOptions Options : {sim::BoardScenarioOptions{}, sim::BoardScenarioOptions{4, 63, true}}) {
    SCOPED_TRACE("family " + std::to_string(Options.Family));
    std::ostringstream First, Second;
    ASSERT_EQ(sim::RunBoardScenario(Options, boardtest::BoardConfigDxeImage(), First), 0);
    ASSERT_EQ(sim::RunBoardScenario(Options, boardtest::BoardConfigDxeImage(), Second), 0);
    EXPECT_EQ(First.str(), Second.str());
    const std::string Report = First.str();
    EXPECT_NE(Report.find("Set64(513) = <function in BoardConfigDxe>\n"), std::string::npos) << Report;
    EXPECT_NE(Report.find("Set64(534) = <buffer of PCD 32>\n"), std::string::npos);
    if (Options.Family == 2) {
      EXPECT_NE(Report.find("Set64(583) = <override list of Setup, 45 items>\n"), std::string::npos);
      EXPECT_NE(Report.find("Set64(495) = <board entry table, 2 records>\n"), std::string::npos);
    } else {
      // The items at offsets 125, 248 and 998 that family 4, board 63 gets.
      EXPECT_NE(Report.find("Set64(581) = <override list of SaSetup, 3 items>\n"), std::string::npos);
      EXPECT_NE(Report.find("Set64(495) = <board entry table, 3 records>\n"), std::string::npos);
      // The text is the value's bytes from the lowest up: 0x78 is 'x', 0x68 is 'h', and the top
      // byte 0x37 is '7'.
      EXPECT_NE(Report.find("Set64(355) = 0x37306D76705F6878 \"xh_pvm07\"\n"), std::string::npos);
    }
  }
}

}  // namespace
