// A whole machine for remote HTTPS recoveries played boot after boot: the
// recovery driver's image, the simulated boot manager, HTTP boot on one
// IPv4 child with a server that chains to the first CA the controller holds,
// Secure Boot with a platform key, a disk whose Boot0001 starts an operating
// system that stays running, and a management controller that asks for an
// HTTPS recovery (0xC2, progress reported, suspension of Secure Boot
// allowed) until it has heard how the recovery ended. The server serves the
// recovery image, or answers 404 (a recovery that fails).
//
// The controller's request must end for the story to end: it clears its
// request (no boot-options record from the next boot on) once it has heard
// the hand-over event (5, 6) or the boot state 0x1FFFF (a set-up or a boot
// that failed). A real controller does no less; one that asked again for ever
// would make every boot a recovery boot.
//
//   recovery_test::RecoveryStory S;
//   S.P.Calls().PowerLossAfter("SetVariable", 7);   // a fault of the sweep
//   const auto End = S.BootUntilClean(8);
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "recovery/RecoveryProtocol.h"
#include "sim/BootImages.h"
#include "sim/BootManager.h"
#include "sim/MgmtController.h"
#include "sim/NetworkStack.h"
#include "sim/Platform.h"
#include "sim/RecoveryInputs.h"
#include "sim/SecureBoot.h"
#include "sim/Storage.h"
#include "tests/recovery/RecoveryMachine.h"

namespace recovery_test {

inline const std::string kRecoveryUrl = "https://192.168.1.1/recovery.efi";
inline constexpr std::size_t kRecoveryBodyBlock = 1024;
inline constexpr std::size_t kRecoveryBodySize = 6 * kRecoveryBodyBlock;

// A CA of the machine's own, provisioned before any recovery: it must stay byte for byte.
inline Bytes MachineCaList() { return CaList({kOtherOwner}, Certificate(48, 0xC3)); }

// What one boot of the story did.
struct StoryBoot {
  unsigned Index = 0;
  std::optional<EFI_RESET_TYPE> Reset;  // none: the boot ended with an operating system running
  bool ResetAsked = false;              // ResetSystem was called (else the power was lost)
  UINT8 SecureBootAtStart = 0;
  bool RecordPending = false;           // the controller's request was there at its start
  bool BootServicesExited = false;      // an image ended boot services
  std::string Text() const {
    std::string T = "boot " + std::to_string(Index) + " (SecureBoot " + std::to_string(SecureBootAtStart) +
                    (RecordPending ? ", request pending" : "") + "): ";
    if (!Reset) return T + "operating system running";
    const char *Type = *Reset == EfiResetCold ? "cold" : *Reset == EfiResetWarm ? "warm" : "other";
    return T + (ResetAsked ? "reset " : "power lost, ") + Type;
  }
};

struct RecoveryStory {
  sim::Platform P;
  sim::NetworkStack Net{P};
  sim::MgmtController Mgmt;
  sim::RecoveryInputs Inputs{P};
  sim::SecureBootModel SecureBoot{P};
  sim::Storage Disks{P};
  sim::BootImageLoader Loader{P};
  sim::BootManager Bds{P};
  std::vector<StoryBoot> Story;

  // How the server answers the recovery image's URL.
  enum class Answer { Image, NotFound };

  explicit RecoveryStory(std::optional<std::size_t> PowerLossAfterBlocks = std::nullopt, Answer Serves = Answer::Image) {
    Net.AddHttpBootChild(3, 0, kMac, sim::IpVersion::V4);
    sim::HttpServerScript Server;
    Server.ServerCa = Certificate(40, 0xA1);
    // The recovery image is not signed: it runs only while Secure Boot is
    // suspended, and restarts the machine when its work is done.
    sim::BootImage Recovery = sim::OsLoaderImage(EfiResetCold, false);
    Recovery.FileSize = kRecoveryBodySize;
    Server.Resources.push_back({kRecoveryUrl, {Serves == Answer::Image
                                                   ? sim::HttpOk(sim::BootImageFile(Recovery), {kRecoveryBodyBlock})
                                                   : sim::HttpStatus(404)}});
    Server.PowerLossAfterBlocks = PowerLossAfterBlocks;
    Net.SetHttpServer(Server);

    Mgmt.Attach(P);
    Mgmt.Config().Parameters.BootType = 0;
    Mgmt.Config().Parameters.Records = {{1, Ascii(kRecoveryUrl)}, {20, {1}}};
    Mgmt.Config().Certificates = {Certificate(40, 0xA1), Certificate(44, 0xB2)};
    Inputs.SetRecord(Request());
    Inputs.AddFirmwareHob({});
    Inputs.DeclarePcds(false, 7);

    SecureBoot.EnrollPlatformKey();
    PresetZentorSetup(P, SetupImage(1, 1, 1, 1));
    P.Variables().Preset(u"TlsCaCertificate", kTlsCaGuid, kNvBs, MachineCaList());
    Disks.AddVolume({sim::DiskPartitionPath(1, 1), {{u"\\os.efi", 0, EFI_SUCCESS, sim::BootImageFile(sim::OsLoaderImage(std::nullopt))}}});
    P.Variables().Preset(u"Boot0001", kGlobal, kNvBsRt, LoadOptionBytes(u"Disk", DiskOsPath()));
    PresetBootOrder(P, {1});
    P.StartBoot();
  }

  // 0xC2 with progress reported, in a boot-options answer (sub-command 0x16, version 0x10).
  static sim::BootOptionsRecord Request() {
    sim::BootOptionsRecord R = sim::BootOptionsRecordBytes(0xC2, 0x10);
    R[0] = 0x16;
    R[1] = 0x10;
    return R;
  }
  static Bytes DiskOsPath() {
    Bytes Path = sim::DiskPartitionPath(1, 1);
    Path.resize(Path.size() - 4);
    Bytes File = {0x04, 0x04, 0, 0};
    File = File + Wide(u"\\os.efi");
    File[2] = static_cast<UINT8>(File.size());
    return Path + File + Bytes{0x7F, 0xFF, 0x04, 0x00};
  }

  // One boot; then the controller ends its request if it heard the end of the recovery.
  const StoryBoot &BootOnce() {
    StoryBoot B;
    B.RecordPending = Inputs.Record().has_value();
    const std::size_t Resets = P.Resets().size();
    const sim::BootRecord R = P.Boot({kKelvaneImage}, {Bds.BdsStep()});
    B.Index = R.Index;
    if (R.Reset) B.Reset = R.Reset->Type;
    B.ResetAsked = P.Resets().size() > Resets;
    B.BootServicesExited = R.BootServicesExited;
    B.SecureBootAtStart = SecureBoot.History().empty() ? 0 : SecureBoot.History().back().SecureBoot;
    if (HeardTheEnd(R.Index)) Inputs.SetRecord(std::nullopt);
    Story.push_back(B);
    return Story.back();
  }
  bool HeardTheEnd(unsigned Boot) const {
    for (const auto &E : Mgmt.Log()) {
      if (E.Boot != Boot) continue;
      if (E.Sent.size() >= 8 && E.Sent[2] == 0x19 &&
          (E.Sent[4] | E.Sent[5] << 8 | E.Sent[6] << 16 | static_cast<UINT32>(E.Sent[7]) << 24) == 0x1FFFF)
        return true;
      if (E.Sent.size() == 18 && E.Sent[2] == 0x16 && E.Sent[6] == 5 && E.Sent[15] == 6) return true;
    }
    return false;
  }

  // Boots until one ends with the operating system running, at most MaxBoots.
  // True when that happened; the machine's state is then for Leftovers().
  bool BootUntilRunning(unsigned MaxBoots) {
    for (unsigned I = 0; I < MaxBoots; ++I)
      if (!BootOnce().Reset) return true;
    return false;
  }

  // What is left of the recovery on the machine, one line a thing; empty when clean.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> Left;
    for (const auto &V : P.Variables().All()) {
      if (!(V.Guid == kGlobal) || V.Name.size() != 8 || V.Name.compare(0, 4, u"Boot") != 0) continue;
      const auto Option = sim::ParseLoadOption(0, V.Data);
      if (Option && Option->Description.compare(0, 7, u"Kelvane") == 0)
        Left.push_back(std::string(V.Name.begin(), V.Name.end()) + " \"" +
                       std::string(Option->Description.begin(), Option->Description.end()) + "\"");
    }
    const auto Order = P.Variables().Get(u"BootOrder", kGlobal);
    if (!Order || Order->Data != Bytes{1, 0}) Left.push_back("BootOrder not 0001");
    if (const auto Ca = P.Variables().Get(u"TlsCaCertificate", kTlsCaGuid); !Ca || Ca->Data != MachineCaList())
      Left.push_back("TlsCaCertificate not the machine's own CA alone");
    if (const auto S = P.Variables().Get(u"KelvaneBootSettings", kSettingsGuid); S && S->Data != Bytes{0, 0}) {
      std::string T = "KelvaneBootSettings";
      for (UINT8 Byte : S->Data) T += " " + std::to_string(Byte);
      Left.push_back(T);
    }
    if (Story.empty() || Story.back().SecureBootAtStart != 1) Left.push_back("SecureBoot not 1 at the start of the last boot");
    if (Story.empty() || Story.back().Reset) Left.push_back("the last boot ended in a reset");
    return Left;
  }

  std::string StoryText() const {
    std::string T;
    for (const auto &B : Story) T += "  " + B.Text() + "\n";
    return T;
  }
};

}  // namespace recovery_test
