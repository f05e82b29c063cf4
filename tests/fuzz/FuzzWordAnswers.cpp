// The controller's 0x20, 0x21 and 0x22 answers: the capability read and
// update behind the setup switches, and a boot-target list of fuzzed entries.
#include "recovery/MgmtMessages.h"
#include "recovery/ModuleState.h"
#include "tests/fuzz/FuzzSupport.h"

// Input: the four setup switches and the mask choice, the target count and
// entries, then the controller's answers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  sim::Platform P;
  recovery::ZentorSetupImage Setup = {};
  const UINT8 Switches = In.U8();
  Setup.Bytes[recovery::kHttpsBootEnabledOffset] = Switches & 1;
  Setup.Bytes[recovery::kPbaBootEnabledOffset] = (Switches >> 1) & 1;
  Setup.Bytes[recovery::kWinReBootEnabledOffset] = (Switches >> 2) & 1;
  Setup.Bytes[recovery::kSecureBootSuspendAllowedOffset] = (Switches >> 3) & 1;
  const UINT16 Count = In.U8() % 12;
  std::vector<recovery::BootTargetEntry> Entries(Count);
  for (auto &E : Entries) {
    const fuzz::Bytes B = In.Take(sizeof(E));
    if (!B.empty()) std::memcpy(&E, B.data(), B.size());
  }
  fuzz::FuzzController Controller(In);
  P.StartBoot();
  Controller.Install(P);
  recovery::ResetModuleState();
  recovery::gModule.CapabilityMask = Switches & 0x10 ? 15 : 31;
  fuzz::Run([&] {
    recovery::SyncCapabilities(Setup);
    recovery::MGMT_MESSAGE_PROTOCOL *Protocol = nullptr;
    UINT32 Word = 0;
    if (!EFI_ERROR(recovery::OpenController(&Protocol))) recovery::ReadCapabilities(Protocol, &Word);
    recovery::UpdateCapabilities(Word ^ Switches);
    recovery::SendBootTargetList(Entries.empty() ? nullptr : Entries.data(), Count);
  });
  recovery::ResetModuleState();
  fuzz::ExpectNoLeak(P);
  return 0;
}
