#include "sim/PciHotPlugPlatform.h"

#include <cstring>

#include "sim/Faults.h"

namespace sim {

namespace hp = hotplug;

namespace {
void Put16(std::vector<UINT8> &Bytes, std::size_t Offset, UINT16 Value) {
  Bytes.at(Offset) = static_cast<UINT8>(Value);
  Bytes.at(Offset + 1) = static_cast<UINT8>(Value >> 8);
}
void PutOverride(std::vector<UINT8> &Bytes, std::size_t Offset, const hp::PaddingOverride &Override) {
  if (Offset + sizeof(Override) > Bytes.size()) Fault("HotPlugPlatform: override record outside its block");
  std::memcpy(Bytes.data() + Offset, &Override, sizeof(Override));
}
}  // namespace

std::vector<UINT8> &ConfigBlockContainer::AddBlock(const EFI_GUID &Guid, std::size_t Size) {
  if (Size < hp::configblock::BlockHeaderSize) Fault("ConfigBlockContainer: a block holds at least its header");
  Blocks.push_back({Guid, std::vector<UINT8>(Size, 0)});
  return Blocks.back().Bytes;
}

std::vector<UINT8> *ConfigBlockContainer::FindBlock(const EFI_GUID &Guid) {
  for (Block &B : Blocks) {
    if (B.Guid == Guid) return &B.Bytes;
  }
  return nullptr;
}

std::vector<UINT8> ConfigBlockContainer::Build() const {
  std::vector<UINT8> Bytes(hp::configblock::FirstBlock, 0);
  for (const Block &B : Blocks) {
    std::vector<UINT8> Copy = B.Bytes;
    Put16(Copy, hp::configblock::BlockSize, static_cast<UINT16>(Copy.size()));
    std::memcpy(Copy.data() + hp::configblock::BlockGuid, &B.Guid, sizeof(EFI_GUID));
    Bytes.insert(Bytes.end(), Copy.begin(), Copy.end());
  }
  Put16(Bytes, hp::configblock::ContainerTotalSize, TotalSizeOverride.value_or(static_cast<UINT16>(Bytes.size())));
  Put16(Bytes, hp::configblock::ContainerBlockCount, BlockCountOverride.value_or(static_cast<UINT16>(Blocks.size())));
  return Bytes;
}

HotPlugPlatform::HotPlugPlatform() = default;

std::vector<UINT8> &HotPlugPlatform::Sovel() {
  if (!SovelSetup) SovelSetup.emplace(hp::kSovelSetupSize, 0);
  return *SovelSetup;
}
std::vector<UINT8> &HotPlugPlatform::Sa() {
  if (!SaSetup) SaSetup.emplace(hp::kSaSetupSize, 0);
  return *SaSetup;
}
std::vector<UINT8> &HotPlugPlatform::SetupBytes() {
  if (!Setup) Setup.emplace(hp::kSetupSize, 0);
  return *Setup;
}
std::vector<UINT8> &HotPlugPlatform::MapHob() {
  if (!IntegratedPortMapHob) IntegratedPortMapHob.emplace(hp::portmaphob::BytesRead, 0);
  return *IntegratedPortMapHob;
}
std::vector<UINT8> &HotPlugPlatform::DiscreteHob() {
  if (!DiscreteHpcHob) DiscreteHpcHob.emplace(hp::discretehob::FirstRecord + hp::kDiscreteHpcCount * hp::discretehob::RecordSize, 0);
  return *DiscreteHpcHob;
}
std::vector<UINT8> &HotPlugPlatform::IntegratedConfig() {
  if (!IntegratedPortPolicy) IntegratedPortPolicy.emplace();
  if (std::vector<UINT8> *Block = IntegratedPortPolicy->FindBlock(hp::gIntegratedPortConfigGuid)) return *Block;
  return IntegratedPortPolicy->AddBlock(hp::gIntegratedPortConfigGuid,
                                        hp::kIntegratedPortOverrides + hp::kIntegratedPortCount * sizeof(hp::PaddingOverride));
}

void HotPlugPlatform::EnableHubHotPlugPort(unsigned Index) { Sovel().at(hp::sovelsetup::HubHotPlugPort + Index) = 1; }

void HotPlugPlatform::SetHubPortPadding(unsigned Port, const SetupPadding &Padding) {
  if (Port >= hp::sovelsetup::HubPortCount) Fault("HotPlugPlatform: hub port " + std::to_string(Port) + " has no setup entry");
  Sovel().at(hp::sovelsetup::BusCount + Port) = Padding.BusCount;
  Put16(Sovel(), hp::sovelsetup::MemMiB + 2 * Port, Padding.MemMiB);
  Sovel().at(hp::sovelsetup::IoKiB + Port) = Padding.IoKiB;
}

void HotPlugPlatform::SetProcessorPortPadding(unsigned Function, const SetupPadding &Padding) {
  if (Function >= hp::sasetup::ProcessorPortCount) Fault("HotPlugPlatform: processor function " + std::to_string(Function));
  Sa().at(hp::sasetup::BusCount + Function) = Padding.BusCount;
  Put16(Sa(), hp::sasetup::MemMiB + 2 * Function, Padding.MemMiB);
  Sa().at(hp::sasetup::IoKiB + Function) = Padding.IoKiB;
}

void HotPlugPlatform::SetPrefetchableAbove4G(UINT8 Value) { Sa().at(hp::sasetup::PrefetchableAbove4G) = Value; }

void HotPlugPlatform::EnableProcessorHotPlugPort(unsigned Index) {
  if (!ProcessorPortPolicy) ProcessorPortPolicy.emplace();
  std::vector<UINT8> *Block = ProcessorPortPolicy->FindBlock(hp::gProcessorPortConfigGuid);
  if (Block == nullptr) Block = &ProcessorPortPolicy->AddBlock(hp::gProcessorPortConfigGuid, hp::kProcessorPortConfigBytesRead);
  Block->at(hp::kProcessorPortHotPlug + Index) = 1;
}

void HotPlugPlatform::SetIntegratedPortMap(bool Valid, const std::vector<std::pair<UINT8, bool>> &FunctionAndEnabled) {
  std::vector<UINT8> &Hob = MapHob();
  Hob.at(hp::portmaphob::Flags) = Valid ? hp::portmaphob::MapValid : 0;
  UINT32 Map = 0;
  for (std::size_t I = 0; I < FunctionAndEnabled.size() && I < hp::kIntegratedPortCount; ++I) {
    Map |= UINT32(FunctionAndEnabled[I].first & 7) << (3 * I);
    Hob.at(hp::portmaphob::Enabled + I) = FunctionAndEnabled[I].second ? 1 : 0;
  }
  std::memcpy(Hob.data() + hp::portmaphob::FunctionMap, &Map, sizeof(Map));
}

void HotPlugPlatform::SetIntegratedPortPresent(unsigned Index, bool Present) {
  if (!IntegratedPortPresenceHob) IntegratedPortPresenceHob.emplace(hp::kIntegratedPortCount * hp::presencehob::RecordSize, 0);
  IntegratedPortPresenceHob->at(hp::presencehob::RecordSize * Index) = Present ? 1 : 0;
}

void HotPlugPlatform::SetIntegratedPortOverride(unsigned Index, const hp::PaddingOverride &Override) {
  PutOverride(IntegratedConfig(), hp::kIntegratedPortOverrides + Index * sizeof(hp::PaddingOverride), Override);
}

void HotPlugPlatform::SetDiscreteHpcOverride(unsigned Index, const hp::PaddingOverride &Override) {
  if (!DiscreteHpcPadding) DiscreteHpcPadding.emplace(hp::kDiscreteHpcPaddingProtocolSize, 0);
  PutOverride(*DiscreteHpcPadding, hp::kDiscreteHpcOverrides + Index * sizeof(hp::PaddingOverride), Override);
}

void HotPlugPlatform::SetDiscreteHpc(unsigned Index, const DiscreteHpc &Record) {
  std::vector<UINT8> &Hob = DiscreteHob();
  const std::size_t At = hp::discretehob::FirstRecord + Index * hp::discretehob::RecordSize;
  Hob.at(At + hp::discretehob::Valid) = Record.Valid;
  Hob.at(At + hp::discretehob::Kind) = Record.Kind;
  Hob.at(At + hp::discretehob::RootPortNumber) = Record.RootPortNumber;
}

void HotPlugPlatform::SetOverrides(bool Discrete, bool Integrated, bool Allowed) {
  SetupBytes().at(hp::setup::DiscreteOverride) = Discrete ? 1 : 0;
  SetupBytes().at(hp::setup::IntegratedOverride) = Integrated ? 1 : 0;
  SetupBytes().at(hp::setup::OverridesAllowed) = Allowed ? 1 : 0;
}

void HotPlugPlatform::SetDiscreteHpcEnabled(unsigned Index, bool Enabled) {
  SetupBytes().at(hp::setup::DiscreteEnabled + Index) = Enabled ? 1 : 0;
}

void HotPlugPlatform::SetIntegratedPortEnabled(unsigned Index, bool Enabled) {
  SetupBytes().at(hp::setup::IntegratedEnabled + Index) = Enabled ? 1 : 0;
}

void HotPlugPlatform::Install(Platform &P) {
  constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  if (Setup) P.Variables().Preset(hp::kSetupVariableName, hp::gSetupVariableGuid, kNvBsRt, *Setup);
  if (SaSetup) P.Variables().Preset(hp::kSaSetupVariableName, hp::gSaSetupVariableGuid, kNvBsRt, *SaSetup);
  if (SovelSetup) P.Variables().Preset(hp::kSovelSetupVariableName, hp::gSovelSetupVariableGuid, kNvBsRt, *SovelSetup);
  if (IntegratedPortMapHob) P.Hobs().AddGuidHob(hp::gIntegratedPortMapHobGuid, *IntegratedPortMapHob);
  if (IntegratedPortPresenceHob) P.Hobs().AddGuidHob(hp::gIntegratedPortPresenceHobGuid, *IntegratedPortPresenceHob);
  if (DiscreteHpcHob) P.Hobs().AddGuidHob(hp::gDiscreteHpcHobGuid, *DiscreteHpcHob);

  std::vector<std::pair<EFI_GUID, void *>> Protocols;
  auto Keep = [this, &Protocols](const EFI_GUID &Guid, std::vector<UINT8> Bytes) {
    Interfaces_.push_back(std::make_unique<std::vector<UINT8>>(std::move(Bytes)));
    Protocols.emplace_back(Guid, Interfaces_.back()->data());
  };
  if (ProcessorPortPolicy) Keep(hp::gProcessorPortPolicyGuid, ProcessorPortPolicy->Build());
  if (IntegratedPortPolicy) Keep(hp::gIntegratedPortPolicyGuid, IntegratedPortPolicy->Build());
  if (DiscreteHpcPadding) Keep(hp::gDiscreteHpcPaddingProtocolGuid, *DiscreteHpcPadding);
  P.OnBoot([Protocols](Platform &M) {
    for (const auto &[Guid, Interface] : Protocols) M.InstallProtocol(Guid, Interface);
  });
}

}  // namespace sim
