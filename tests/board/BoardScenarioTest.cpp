// The simulator's board scenario on its default board: the report shows the
// worked family-2 board-27 result.
#include <sstream>

#include "sim/BoardScenario.h"
#include "tests/board/BoardTestSupport.h"

namespace {

TEST(BoardScenario, DefaultBoardReport) {
  std::ostringstream Out;
  ASSERT_EQ(sim::RunBoardScenario({}, boardtest::BoardConfigDxeImage(), Out), 0);
  const std::string Report = Out.str();
  EXPECT_NE(Report.find("  Setup (PCDs 583/584): 45 items\n"), std::string::npos) << Report;
  EXPECT_NE(Report.find("  SovelSetup (PCDs 577/578): 20 items\n"), std::string::npos);
  EXPECT_NE(Report.find("  ZentorSetup (PCDs 575/576): not published\n"), std::string::npos);
  EXPECT_NE(Report.find("Board entry table (PCDs 495/494): 2 records\n"), std::string::npos);
  EXPECT_NE(Report.find("SetBool(503) = TRUE"), std::string::npos) << "ready-to-boot hook";
  EXPECT_NE(Report.find("  BoardInfoSetup "), std::string::npos);
}

}  // namespace
