// A remote HTTPS recovery boot by boot, with the driver image loaded by the
// simulated loader every boot and the boot manager's part played by steps of
// this test: the protocol's two calls with the platform's record, then
// BootCurrent and ReadyToBoot for the head of BootOrder, then the loaded
// image's ExitBootServices. Boot A suspends Secure Boot, boot B creates,
// follows and removes the option, boot C restores Secure Boot, boot D is clean.
#include <gtest/gtest.h>

#include "recovery/RecoveryProtocol.h"
#include "tests/recovery/RecoveryMachine.h"

namespace {

using namespace recovery_test;

struct RecoveryMachine : Machine {
  UINT8 Record[13] = {0x16, 0x10, 0, 0, 0x11, 0xBE, 0xC2, 0, 0x00, 0, 0x10, 0, 0};

  RecoveryMachine() {
    P.Hobs().AddGuidHob(kMgmtHobGuid, HobData(0x04, 0x04, 0x400));
    PresetSetup(1, 1, 1, 1);
    SecureBoot(1);
    P.Variables().Preset(u"Boot0001", kGlobal, kNvBsRt, LoadOptionBytes(u"Disk", kPbaPath));
    BootOrder({1});
    Mgmt.Config().Parameters.BootType = 0;
    Mgmt.Config().Parameters.Records = {{1, Ascii("https://h/x.efi")}, {20, {1}}};
    Mgmt.Config().Certificates = {Certificate(40, 0xA1), Certificate(44, 0xB2)};
    P.OnBoot([this](sim::Platform &Q) { Q.InstallProtocol(kAsfGuid, Record); });
  }

  std::vector<sim::Step> Steps() {
    return {sim::EndOfDxeStep(),
            {"boot-manager",
             [](sim::Platform &Q) {
               auto *K = static_cast<KelvaneProtocol *>(Q.FindInterface(kKelvaneProtocolGuid));
               ASSERT_NE(K, nullptr);
               K->FetchRemoteBootParameters(static_cast<const UINT8 *>(Q.FindInterface(kAsfGuid)));
               K->ProcessRecoveryRequest();
             }},
            {"start-head-of-BootOrder",
             [](sim::Platform &Q) {
               const auto Order = Q.Variables().Get(u"BootOrder", kGlobal);
               ASSERT_TRUE(Order && Order->Data.size() >= 2);
               Q.Variables().Preset(u"BootCurrent", kGlobal, 6, {Order->Data[0], Order->Data[1]});
               Q.SignalReadyToBoot();
             }},
            sim::ExitBootServicesStep()};
  }
  std::vector<sim::BootRecord> Run() { return P.RunUntilNoReset(4, {kKelvaneImage}, Steps()); }
};

TEST(RecoveryBoots, HttpsWithSecureBootSuspendedFromRequestToCleanBoot) {
  RecoveryMachine M;
  // Boot A: suspension and a cold reset; boot B: the recovery boot itself.
  const auto First = M.Run();
  ASSERT_EQ(First.size(), 2u);
  ASSERT_TRUE(First[0].Reset.has_value());
  EXPECT_EQ(First[0].Reset->Type, EfiResetCold);
  EXPECT_FALSE(First[1].Reset.has_value());
  EXPECT_TRUE(First[1].BootServicesExited);
  EXPECT_EQ(M.Controller().Events, (std::vector<std::vector<int>>{{5, 0, 0}, {5, 1, 2}, {5, 5, 0}, {5, 6, 0}}));
  EXPECT_EQ(M.Controller().BootStates, (std::vector<UINT32>{1, 0}));
  // The option was written at the head of BootOrder in boot B...
  bool Written = false;
  for (const auto &W : M.P.Variables().Log())
    if (W.Name == u"BootOrder" && W.Boot == 2 && W.Data == Bytes{0, 0, 1, 0}) Written = true;
  EXPECT_TRUE(Written);
  // ...and nothing of it is left but the suspension, with Secure Boot still off.
  EXPECT_EQ(M.Global(u"Boot0000"), std::nullopt);
  EXPECT_EQ(M.Global(u"BootOrder"), (Bytes{1, 0}));
  EXPECT_EQ(M.Var(u"TlsCaCertificate", kTlsCaGuid), std::nullopt);
  EXPECT_EQ(M.SettingsBytes(), (Bytes{0x00, 0x01}));
  EXPECT_EQ(M.SecureBootBytes(), Bytes{0});

  // The request is gone: boot C restores Secure Boot and resets cold, boot D is clean.
  M.Record[6] = 0x00;
  M.Record[10] = 0x00;
  M.Mgmt.ClearLog();
  const auto Later = M.Run();
  ASSERT_EQ(Later.size(), 2u);
  ASSERT_TRUE(Later[0].Reset.has_value());
  EXPECT_EQ(Later[0].Reset->Type, EfiResetCold);
  EXPECT_FALSE(Later[1].Reset.has_value());
  EXPECT_EQ(M.SecureBootBytes(), Bytes{1});
  EXPECT_EQ(M.SettingsBytes(), (Bytes{0x00, 0x00}));
  EXPECT_EQ(M.Global(u"BootOrder"), (Bytes{1, 0}));
  EXPECT_EQ(M.Global(u"Boot0000"), std::nullopt);
  EXPECT_TRUE(M.Controller().Events.empty());
  // Boots C and D ask for the parameters; boot D then reads the capabilities
  // (they match the setup) and sends the target list.
  EXPECT_EQ(M.SubCommandsSent(), (std::vector<UINT8>{0x23, 0x23, 0x21, 0x22}));
}

// The recovery option fails and the boot manager starts the next option
// while Secure Boot is suspended: a warm reset, and the next boot restores
// Secure Boot (the request is still pending there only if the controller
// says so; here it is gone).
TEST(RecoveryBoots, AnotherOptionAfterTheRecoveryOptionResetsWarm) {
  RecoveryMachine M;
  auto Steps = M.Steps();
  Steps.back() = {"recovery-option-fails-then-next",
                  [](sim::Platform &Q) {
                    Q.Variables().Preset(u"BootCurrent", kGlobal, 6, Le16(1));
                    Q.SignalReadyToBoot();
                  }};
  const auto Boots = M.P.RunBoots(2, {kKelvaneImage}, Steps);
  ASSERT_TRUE(Boots[1].Reset.has_value());
  EXPECT_EQ(Boots[1].Reset->Type, EfiResetWarm);
  EXPECT_EQ(M.Controller().BootStates, (std::vector<UINT32>{1, 0, 0x1FFFF}));
  M.Record[6] = 0x00;
  const auto Next = M.P.RunBoots(1, {kKelvaneImage}, M.Steps());
  ASSERT_TRUE(Next[0].Reset.has_value());
  EXPECT_EQ(Next[0].Reset->Type, EfiResetCold);
  EXPECT_EQ(M.SecureBootBytes(), Bytes{1});
  // The option written in the failed boot is removed by the boot after the restore.
  M.P.RunBoots(1, {kKelvaneImage}, M.Steps());
  EXPECT_EQ(M.Global(u"Boot0000"), std::nullopt);
  EXPECT_EQ(M.SettingsBytes(), (Bytes{0x00, 0x00}));
  EXPECT_EQ(M.Var(u"TlsCaCertificate", kTlsCaGuid), std::nullopt);
}

}  // namespace
