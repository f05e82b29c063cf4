// The controller's 0x24 answers through one provisioning run, then the
// "TlsCaCertificate" it left (or the fuzzer's own variable before the run)
// read back by the removal of each owner's entries.
#include "recovery/BootOption.h"
#include "recovery/ModuleState.h"
#include "recovery/TrustAnchors.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {
constexpr EFI_GUID kTlsCaVendor = EfiGuid("FD2340D0-3DAB-4349-A6C7-3B4F12B48EAE");
}

// Input: a flag byte (bit 0: a variable stands before the run), the variable
// as a length-prefixed piece, then the controller's answers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  sim::Platform P;
  const UINT8 Flags = In.U8();
  const fuzz::Bytes Before = In.Piece();
  if (Flags & 1) P.Variables().Preset(u"TlsCaCertificate", kTlsCaVendor, 3, Before);
  fuzz::FuzzController Controller(In);
  P.StartBoot();
  Controller.Install(P);
  recovery::ResetModuleState();
  fuzz::Run([&] {
    recovery::ProvisionTlsCaCertificates();
    if (Flags & 2) {
      recovery::RemoveOwnedTrustAnchors();
    } else {
      for (const EFI_GUID &Owner : recovery::TrustAnchorOwnerGuids) recovery::RemoveOwnedTlsCaCertificate(&Owner);
    }
  });
  recovery::ResetModuleState();
  fuzz::ExpectNoLeak(P);
  return 0;
}
