// A remote HTTPS recovery with Secure Boot suspended, played with the driver
// image and the simulated boot manager, and the same story with the power
// lost at every point where it can hurt: right after each variable write of
// the whole story (the driver's and the boot manager's), after each variable
// read (the points between the controller's messages), and after each body
// block of the download; for a recovery that succeeds and for one the server
// refuses. The driver's own resets are points of the story
// itself: every write before one of them is a point of the sweep, so a loss
// there is the reset come early. From each point the machine boots on until
// an operating system runs, at most kMaxBoots boots, and must then be clean:
// no "Kelvane" boot option left, BootOrder as before, the machine's own CA
// alone in "TlsCaCertificate", "KelvaneBootSettings" 00 00 (or absent), and
// Secure Boot on from the start of that boot. The controller ends its request
// once it has heard how the recovery ended (see PowerLossMachine.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/recovery/PowerLossMachine.h"

namespace {

using namespace recovery_test;

constexpr unsigned kMaxBoots = 8;

std::string Utf8(const std::u16string &S) { return std::string(S.begin(), S.end()); }

// The successful calls of a service in a story without faults, as the sweep names its points.
struct Write {
  unsigned Boot;
  std::string Name;
};
std::vector<Write> CallsOf(RecoveryStory &S, const std::string &Service) {
  std::vector<Write> W;
  for (const auto &C : S.P.Calls().Of(Service))
    if (C.Returned && !C.Scripted && C.Status == EFI_SUCCESS) W.push_back({C.Boot, Utf8(C.Name)});
  return W;
}
std::vector<Write> WritesOf(RecoveryStory &S) { return CallsOf(S, "SetVariable"); }
std::size_t BodyBlocksOf(const RecoveryStory &S) {
  std::size_t Blocks = 0;
  for (const auto &E : S.Net.HttpLog()) Blocks += E.Text.rfind("body ", 0) == 0;
  return Blocks;
}

// Boots a story from its fault on; an empty text when it ended clean, else
// why not, with the boots it took.
std::string Converge(RecoveryStory &S, const std::string &Point) {
  const bool Running = S.BootUntilRunning(kMaxBoots);
  const auto Left = S.Leftovers();
  if (Running && Left.empty()) return {};
  std::string Why = Point + (Running ? ": not clean when the operating system ran\n" : ": no operating system within " +
                                                                                            std::to_string(kMaxBoots) +
                                                                                            " boots\n");
  for (const auto &L : Left) Why += "  left: " + L + "\n";
  return Why + S.StoryText();
}

TEST(RecoveryPowerLoss, WithoutFaultsTheStoryTakesFourBootsAndEndsClean) {
  RecoveryStory S;
  ASSERT_TRUE(S.BootUntilRunning(kMaxBoots)) << S.StoryText();
  EXPECT_TRUE(S.Leftovers().empty()) << S.StoryText();
  // Suspension; the recovery boot, ended by the recovery image's own restart;
  // Secure Boot back on; the operating system of the disk.
  ASSERT_EQ(S.Story.size(), 4u) << S.StoryText();
  EXPECT_EQ(S.Story[0].Reset, EfiResetCold);
  EXPECT_TRUE(S.Story[0].ResetAsked);
  EXPECT_EQ(S.Story[1].SecureBootAtStart, 0);
  EXPECT_EQ(S.Story[1].Reset, EfiResetCold);
  EXPECT_EQ(S.Story[2].Reset, EfiResetCold);
  EXPECT_FALSE(S.Story[2].RecordPending);
  EXPECT_EQ(S.Bds.Runs()[1].Attempts.at(0).Description, u"Kelvane HTTPS");
  EXPECT_TRUE(S.Story[1].BootServicesExited);
  EXPECT_EQ(S.Bds.Runs()[3].Attempts.at(0).Number, 1);
  EXPECT_TRUE(S.Bds.Runs()[3].Attempts.at(0).EndedBootServices);
  // The controller heard the recovery to its hand-over, then the idle report.
  const auto Events = HeardFrom(S.Mgmt).Events;
  EXPECT_EQ(Events.front(), (std::vector<int>{5, 0, 0}));
  EXPECT_EQ(Events.back(), (std::vector<int>{5, 6, 0}));
  EXPECT_EQ(S.Mgmt.Log().back().Sent.at(2), 0x22);
  // The points the sweeps below visit: every write of each boot but the last, and every body block.
  const auto Writes = WritesOf(S);
  const auto PerBoot = [&](unsigned Boot) {
    return std::count_if(Writes.begin(), Writes.end(), [Boot](const Write &W) { return W.Boot == Boot; });
  };
  EXPECT_EQ(PerBoot(1), 2) << "the note, then the switch";
  EXPECT_GE(PerBoot(2), 8) << "CAs, option, order, settings, then their removal";
  EXPECT_EQ(PerBoot(3), 2) << "the switch, then the note";
  EXPECT_EQ(BodyBlocksOf(S), kRecoveryBodySize / kRecoveryBodyBlock);
  RecordProperty("VariableWrites", static_cast<int>(Writes.size()));
}

// A failed recovery: the download is refused (404), the boot manager goes on
// to the disk while Secure Boot is suspended, and the driver resets warm.
TEST(RecoveryPowerLoss, AFailedRecoveryWithoutFaultsEndsCleanToo) {
  RecoveryStory S(std::nullopt, RecoveryStory::Answer::NotFound);
  ASSERT_TRUE(S.BootUntilRunning(kMaxBoots)) << S.StoryText();
  EXPECT_TRUE(S.Leftovers().empty()) << S.StoryText();
  ASSERT_EQ(S.Story.size(), 4u) << S.StoryText();
  EXPECT_EQ(S.Story[1].Reset, EfiResetWarm);
  EXPECT_TRUE(S.Story[1].ResetAsked);
  EXPECT_FALSE(S.Story[1].BootServicesExited) << "the disk's system never ran with Secure Boot off";
  EXPECT_FALSE(S.Story[2].RecordPending);
}

// Sweeps a power loss over every successful call of Service in the story
// the server's answer makes.
void Sweep(RecoveryStory::Answer Serves, const std::string &Service = "SetVariable") {
  std::vector<Write> Writes;
  {
    RecoveryStory Plain(std::nullopt, Serves);
    ASSERT_TRUE(Plain.BootUntilRunning(kMaxBoots));
    Writes = CallsOf(Plain, Service);
  }
  ASSERT_FALSE(Writes.empty());
  std::size_t MostBoots = 0;
  for (std::size_t N = 1; N <= Writes.size(); ++N) {
    const std::string Point = "power lost after " + Service + " " + std::to_string(N) + " (" + Writes[N - 1].Name +
                              " in boot " + std::to_string(Writes[N - 1].Boot) + ")";
    RecoveryStory S(std::nullopt, Serves);
    S.P.Calls().PowerLossAfter(Service, static_cast<unsigned>(N));
    const std::string Why = Converge(S, Point);
    EXPECT_TRUE(S.P.Calls().PowerLost()) << Point << ": never reached";
    EXPECT_EQ(Why, "");
    MostBoots = std::max(MostBoots, S.Story.size());
  }
  const std::string Key = Service + (Serves == RecoveryStory::Answer::Image ? "Image" : "NotFound");
  ::testing::Test::RecordProperty(Key + "Points", static_cast<int>(Writes.size()));
  ::testing::Test::RecordProperty(Key + "MostBoots", static_cast<int>(MostBoots));
}

TEST(RecoveryPowerLoss, APowerLossRightAfterAnyVariableWriteIsRepairedByTheNextBoots) {
  Sweep(RecoveryStory::Answer::Image);
}

TEST(RecoveryPowerLoss, APowerLossRightAfterAnyWriteOfAFailedRecoveryIsRepairedByTheNextBoots) {
  Sweep(RecoveryStory::Answer::NotFound);
}

// The reads fall between the writes and the messages: a loss after one of
// them is a loss after the controller heard an event (the hand-over, say)
// and before the writes that follow it.
TEST(RecoveryPowerLoss, APowerLossRightAfterAnyVariableReadIsRepairedByTheNextBoots) {
  Sweep(RecoveryStory::Answer::Image, "GetVariable");
  Sweep(RecoveryStory::Answer::NotFound, "GetVariable");
}

TEST(RecoveryPowerLoss, APowerLossInTheMiddleOfTheDownloadIsRepairedByTheNextBoots) {
  std::size_t MostBoots = 0;
  const std::size_t Blocks = kRecoveryBodySize / kRecoveryBodyBlock;
  for (std::size_t K = 1; K <= Blocks; ++K) {
    const std::string Point = "power lost after body block " + std::to_string(K) + " of " + std::to_string(Blocks);
    RecoveryStory S(K);
    EXPECT_EQ(Converge(S, Point), "");
    // The loss ended the recovery boot; the request was still pending in the next one.
    ASSERT_GE(S.Story.size(), 3u) << Point;
    EXPECT_FALSE(S.Story[1].ResetAsked) << Point;
    EXPECT_TRUE(S.Story[2].RecordPending) << Point;
    MostBoots = std::max(MostBoots, S.Story.size());
  }
  RecordProperty("MostBoots", static_cast<int>(MostBoots));
}

}  // namespace
