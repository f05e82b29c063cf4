// The controller's 0x23 answer and the whole record walk behind it: the
// block's path text, the URI built on the network interface's path (a
// load-file handle's path the fuzzer may give), the
// optional data, the trust anchors a type-20 record provisions (their 0x24
// answers come from the same input) and the PCD a type-30 record sets.
#include "fwlib/MemoryAllocation.h"
#include "recovery/BootParameters.h"
#include "recovery/MgmtMessages.h"
#include "recovery/ModuleState.h"
#include "sim/NetworkStack.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

// Nodes of at least four bytes each, inside the bytes, the last an end of
// the entire path at exactly their end.
bool WellFormed(const fuzz::Bytes &B) {
  size_t At = 0;
  while (At + 4 <= B.size()) {
    const size_t Length = B[At + 2] | B[At + 3] << 8;
    if (Length < 4 || At + Length > B.size()) return false;
    if (B[At] == 0x7F && B[At + 1] == 0xFF) return Length == 4 && At + 4 == B.size();
    At += Length;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  sim::Platform P;
  sim::NetworkStack Net{P};
  // The interface the URI is built on: an HTTP boot child (ends in a URI
  // node) or the same interface as a PXE child (ends in its IPv4 node).
  const UINT8 Shape = In.U8();
  fuzz::Bytes Path = sim::HttpBootChildPath(3, 0, {0x52, 0x54, 0x00, 0x12, 0x34, 0x56},
                                           Shape & 1 ? sim::IpVersion::V6 : sim::IpVersion::V4);
  if (Shape & 2) {
    Path.resize(Path.size() - 8);
    Path.insert(Path.end(), {0x7F, 0xFF, 0x04, 0x00});
  }
  // Or a load-file handle whose path comes from the input: a well-formed
  // path of any nodes (the platform's handles carry no other), or none.
  if (Shape & 4) {
    fuzz::Bytes Given = In.Piece();
    if (Given.empty() || WellFormed(Given)) Path = Given;
  }
  Net.AddLoadFile(Path);
  P.Pcd().Declare(389, sim::PcdType::Bool, 0);
  P.Pcd().Declare(563, sim::PcdType::Uint32, 7);
  fuzz::FuzzController Controller(In);
  P.StartBoot();
  Controller.Install(P);
  recovery::ResetModuleState();
  fuzz::Run([&] {
    recovery::MGMT_MESSAGE_PROTOCOL *Protocol = nullptr;
    if (EFI_ERROR(recovery::OpenController(&Protocol))) fuzz::Finding("the controller did not open");
    if (EFI_ERROR(recovery::ExchangeRemoteBootParameters(Protocol, &recovery::gModule.RemoteBootParameters))) return;
    auto *T = static_cast<recovery::RecoveryBootTarget *>(AllocateZeroPool(sizeof(recovery::RecoveryBootTarget)));
    recovery::gModule.RecoveryBootTarget = T;
    recovery::TakeBlockDevicePathText(&recovery::gModule.RemoteBootParameters, T);
    recovery::DecodeParameterTlvs();
    FreePool(T->OptionalData);
    FreePool(T);
    recovery::gModule.RecoveryBootTarget = nullptr;
  });
  recovery::ResetModuleState();
  fuzz::ExpectNoLeak(P);
  return 0;
}
