// The ReadyToBoot and ExitBootServices handlers on the simulated platform,
// with BootCurrent set as the boot manager sets it before it signals
// ReadyToBoot: the recovery option starting (with and without progress),
// another option starting (with Secure Boot suspended or not), a failed
// recovery option followed by another one while Secure Boot is suspended,
// and the hand-over at ExitBootServices with its clean-up.
#include <gtest/gtest.h>

#include "recovery/BootOption.h"
#include "recovery/ModuleState.h"
#include "tests/recovery/RecoveryMachine.h"
#include "uefi/Protocol/HttpBootCallback.h"
#include "uefi/Protocol/HttpCallback.h"

namespace {

using namespace recovery_test;
using recovery::gModule;

// A machine on which an HTTPS recovery option, Boot0000, was created in
// this boot ahead of Boot0001, with a trust anchor provisioned for it.
struct Created : Machine {
  explicit Created(UINT8 Suspended, UINT8 Byte10 = 0x10) {
    Settings(0, Suspended);
    P.Variables().Preset(u"Boot0001", kGlobal, kNvBsRt, LoadOptionBytes(u"Disk", kPbaPath));
    BootOrder({1});
    P.Variables().Preset(u"TlsCaCertificate", kTlsCaGuid, kNvBs, CaList({kOwners[0]}, Certificate(40, 0xA1)));
    Record(0xC2, 0, Byte10);
    Block(0, {}, {{1, Ascii("https://h/x.efi")}});
    EXPECT_EQ(recovery::CreateRecoveryBootOption(Setup()), EFI_SUCCESS);
    Mgmt.ClearLog();
  }
  // The boot manager's steps for one option: BootCurrent, then ReadyToBoot.
  std::optional<EFI_RESET_TYPE> Start(UINT16 Option) {
    P.Variables().Preset(u"BootCurrent", kGlobal, 6, Le16(Option));
    return ResetOf([&] { P.SignalReadyToBoot(); });
  }
  std::size_t OwnEvents() {
    std::size_t N = 0;
    for (const auto &E : P.Events()) N += E.Group.has_value();
    return N;
  }
};

TEST(RecoveryReadyToBootNotify, TheRecoveryOptionStartingWithProgress) {
  Created M(0);
  EXPECT_EQ(M.Start(0x0000), std::nullopt);
  EXPECT_EQ(M.Controller().BootStates, std::vector<UINT32>{0});
  EXPECT_EQ(M.Controller().Events, (std::vector<std::vector<int>>{{5, 5, 0}}));
  EXPECT_NE(gModule.StatusCodeRouter, nullptr);
  EXPECT_EQ(M.P.StatusCodes().HandlerCount(), 1u);
  // The HTTP boot callback on the load-file child the path names, the event callback on a handle of its own.
  EXPECT_EQ(M.P.HandlesWith(gEfiHttpBootCallbackProtocolGuid).size(), 1u);
  EXPECT_EQ(M.P.HandlesWith(gEdkiiHttpCallbackProtocolGuid).size(), 1u);
  // Not suspended: the handler closed its event, and ExitBootServices' one stays.
  EXPECT_EQ(M.OwnEvents(), 1u);
}

TEST(RecoveryReadyToBootNotify, TheRecoveryOptionStartingWithoutProgress) {
  Created M(0, 0x00);
  EXPECT_EQ(M.Start(0x0000), std::nullopt);
  EXPECT_EQ(M.Controller().BootStates, std::vector<UINT32>{0});
  EXPECT_TRUE(M.Controller().Events.empty());
  EXPECT_EQ(gModule.StatusCodeRouter, nullptr);
  EXPECT_EQ(M.P.StatusCodes().HandlerCount(), 0u);
  EXPECT_TRUE(M.P.HandlesWith(gEfiHttpBootCallbackProtocolGuid).empty());
}

TEST(RecoveryReadyToBootNotify, AnotherOptionStarting) {
  const struct {
    const char *Name;
    std::optional<UINT8> Suspended;   // nullopt: no settings variable
    bool Resets;
  } Cases[] = {{"Secure Boot suspended", 1, true}, {"not suspended", 0, false}, {"no settings", std::nullopt, false}};
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Created M(Case.Suspended.value_or(0));
    if (!Case.Suspended) M.P.Variables().Remove(u"KelvaneBootSettings", kSettingsGuid);
    const auto Reset = M.Start(0x0001);
    EXPECT_EQ(Reset.has_value(), Case.Resets);
    if (Reset) {
      EXPECT_EQ(*Reset, EfiResetWarm);
    }
    EXPECT_EQ(M.Controller().BootStates, std::vector<UINT32>{0x1FFFF});
    EXPECT_TRUE(M.Controller().Events.empty());
    EXPECT_EQ(M.P.StatusCodes().HandlerCount(), 0u);
    if (!Case.Resets) {
      // Closed at its first run: a second ReadyToBoot reaches nothing.
      EXPECT_EQ(M.Start(0x0001), std::nullopt);
      EXPECT_EQ(M.Controller().BootStates, std::vector<UINT32>{0x1FFFF});
    }
  }
}

// The recovery option fails to load while Secure Boot is suspended: the boot
// manager goes on, and the next option's ReadyToBoot still takes the path
// that restores Secure Boot instead of booting unprotected.
TEST(RecoveryReadyToBootNotify, StaysOpenWhileSecureBootIsSuspended) {
  Created M(1);
  EXPECT_EQ(M.Start(0x0000), std::nullopt);
  EXPECT_EQ(M.OwnEvents(), 2u);
  // The recovery option once more (a retry): nothing more is done or said.
  EXPECT_EQ(M.Start(0x0000), std::nullopt);
  EXPECT_EQ(M.Controller().BootStates, std::vector<UINT32>{0});
  EXPECT_EQ(M.Controller().Events, (std::vector<std::vector<int>>{{5, 5, 0}}));
  // Then the disk: failure reported, handler unregistered, warm reset.
  EXPECT_EQ(M.Start(0x0001), EfiResetWarm);
  EXPECT_EQ(M.Controller().BootStates, (std::vector<UINT32>{0, 0x1FFFF}));
  EXPECT_EQ(gModule.StatusCodeRouter, nullptr);
  EXPECT_EQ(M.P.StatusCodes().HandlerCount(), 0u);
  EXPECT_TRUE(M.P.HandlesWith(gEfiHttpBootCallbackProtocolGuid).empty());
  EXPECT_TRUE(M.P.HandlesWith(gEdkiiHttpCallbackProtocolGuid).empty());
}

TEST(RecoveryExitBootServicesNotify, TheRecoveryOptionHandsOver) {
  Created M(1);
  ASSERT_EQ(M.Start(0x0000), std::nullopt);
  EXPECT_EQ(M.P.ExitBootServices(), EFI_SUCCESS);
  EXPECT_EQ(M.Controller().Events, (std::vector<std::vector<int>>{{5, 5, 0}, {5, 6, 0}}));
  EXPECT_EQ(gModule.StatusCodeRouter, nullptr);
  // Everything of the recovery boot is gone; Secure Boot stays suspended for the next boot to restore.
  EXPECT_EQ(M.Global(u"Boot0000"), std::nullopt);
  EXPECT_EQ(M.Global(u"BootOrder"), (Bytes{0x01, 0x00}));
  EXPECT_EQ(M.Var(u"TlsCaCertificate", kTlsCaGuid), std::nullopt);
  EXPECT_EQ(M.SettingsBytes(), (Bytes{0x00, 0x01}));
}

TEST(RecoveryExitBootServicesNotify, AnotherOptionStillCleansUp) {
  for (const UINT8 Byte10 : {0x10, 0x00}) {
    SCOPED_TRACE(Byte10);
    Created M(0, Byte10);
    M.P.Variables().Preset(u"BootCurrent", kGlobal, 6, Le16(0x0001));
    EXPECT_EQ(M.P.ExitBootServices(), EFI_SUCCESS);
    EXPECT_TRUE(M.Controller().Events.empty());
    EXPECT_EQ(M.Global(u"Boot0000"), std::nullopt);
    EXPECT_EQ(M.Var(u"TlsCaCertificate", kTlsCaGuid), std::nullopt);
    EXPECT_EQ(M.SettingsBytes(), (Bytes{0x00, 0x00}));
  }
}

TEST(RecoveryExitBootServicesNotify, WithoutProgressTheRecoveryOptionSaysNothing) {
  Created M(0, 0x00);
  ASSERT_EQ(M.Start(0x0000), std::nullopt);
  EXPECT_EQ(M.P.ExitBootServices(), EFI_SUCCESS);
  EXPECT_TRUE(M.Controller().Events.empty());
  EXPECT_EQ(M.Global(u"Boot0000"), std::nullopt);
}

}  // namespace
