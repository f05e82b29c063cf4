// The board driver's platform inputs, fuzzed: family, board id and SKU, the
// silicon it reads, the platform data HOB (size and bytes), "Setup" and
// "SetupVolatileData" (size, bytes, attributes) and the other setup
// variables. One boot loads the driver, completes enumeration (the hook) and
// signals ReadyToBoot.
#include "board/ModuleState.h"
#include "platform/SetupVariables.h"
#include "sim/BoardPlatform.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

std::optional<fuzz::Bytes> MaybePiece(fuzz::Input &In, bool Present, size_t Limit) {
  fuzz::Bytes B = In.Piece();
  if (!Present) return std::nullopt;
  if (B.size() > Limit) B.resize(Limit);
  return B;
}

const UINT32 kAttributes[] = {EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                              EFI_VARIABLE_BOOTSERVICE_ACCESS,
                              EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                              EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  board::ResetModuleState();
  sim::Platform P;
  sim::BoardDescription B;
  const UINT8 Flags = In.U8();
  B.Family = In.U8();
  B.BoardId = In.U16();
  B.Sku = In.U8();
  B.Silicon.HubDeviceId = In.U16();
  B.Silicon.HubRevision = In.U8();
  B.Silicon.CpuidLeaf1Eax = In.U32();
  B.Silicon.HostBridgeByte = In.U8();
  B.Silicon.HostBridgeRegister = In.U32();
  if (Flags & 1) {
    sim::BoardDescription::PlatformData Hob;
    Hob.Size = In.U16() % 2048;
    const fuzz::Bytes Bytes = In.Piece();
    for (size_t I = 0; I < Bytes.size() && I < Hob.Size; ++I)
      if (Bytes[I] != 0) Hob.Bytes[I] = Bytes[I];
    B.PlatformDataHob = Hob;
  }
  B.Setup = MaybePiece(In, Flags & 2, 4096);
  B.SetupAttributes = kAttributes[In.U8() % 4];
  B.SetupVolatileData = MaybePiece(In, Flags & 4, 512);
  B.SetupVolatileDataAttributes = kAttributes[In.U8() % 4];
  struct Other {
    const CHAR16 *Name;
    const EFI_GUID &Guid;
  };
  const Other Others[] = {{platform::kSaSetupVariableName, platform::gSaSetupVariableGuid},
                          {platform::kCpuSetupVariableName, platform::gCpuSetupVariableGuid},
                          {platform::kSovelSetupVariableName, platform::gSovelSetupVariableGuid},
                          {platform::kZentorSetupVariableName, platform::gZentorSetupVariableGuid}};
  std::vector<std::pair<const Other *, fuzz::Bytes>> Presets;
  for (const Other &O : Others) {
    auto V = MaybePiece(In, Flags & 8, 4096);
    if (V) Presets.push_back({&O, *V});
  }
  try {
    sim::DescribeBoard(P, B);
    for (auto &[O, V] : Presets)
      P.Variables().Preset(reinterpret_cast<const char16_t *>(O->Name), O->Guid, kAttributes[0], V);
  } catch (const sim::PlatformFault &) {
    return 0;   // a board the simulator cannot describe, not the driver's doing
  }
  fuzz::Run([&] {
    P.Boot({{"BoardConfigDxe", board::BoardConfigDxeEntry, board::ResetModuleState}},
           {sim::PciEnumerationCompleteStep(), sim::ReadyToBootStep()});
  });
  board::ResetModuleState();
  return 0;
}
