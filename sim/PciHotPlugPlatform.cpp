/*
 * Builds the byte images a hot-plug driver reads as input (setup variables, HOBs and policy
 * protocols) and publishes them on a simulated platform. Each image is created zero-filled by the
 * first setter that touches it, and later setters patch bytes at offsets taken from
 * hotplug_inputs. Install publishes only the images that exist, so an input no setter touched
 * stays absent rather than present with zeros. Setters belong before Install, because it copies
 * the protocol images at that moment.
 */
#include "sim/PciHotPlugPlatform.h"

#include <cstring>

#include "sim/Faults.h"

namespace sim {

namespace in = hotplug_inputs;

namespace {
// Stores the low byte first, so 0x1234 becomes 0x34, 0x12. Writing bytes avoids any alignment
// demand on Offset, and at() throws when the field leaves the image.
void Put16(std::vector<UINT8> &Bytes, std::size_t Offset, UINT16 Value) {
  Bytes.at(Offset) = static_cast<UINT8>(Value);
  Bytes.at(Offset + 1) = static_cast<UINT8>(Value >> 8);
}
void PutOverride(std::vector<UINT8> &Bytes, std::size_t Offset, const PaddingOverrideRecord &Override) {
  // This one check covers the unchecked index writes below, which all lie inside the record.
  if (Offset + in::overriderecord::Size > Bytes.size()) Fault("HotPlugPlatform: override record outside its block");
  namespace rec = in::overriderecord;
  Bytes[Offset + rec::BusCount] = Override.BusCount;
  Bytes[Offset + rec::MemAlignBits] = Override.MemAlignBits;
  Put16(Bytes, Offset + rec::MemMiB, Override.MemMiB);
  Put16(Bytes, Offset + rec::PMemMiB, Override.PMemMiB);
  Bytes[Offset + rec::PMemAlignBits] = Override.PMemAlignBits;
}
}  // namespace

// The block starts as zeros, header included; Build fills in the header's size and GUID. Duplicate
// GUIDs are accepted, but FindBlock returns just the first.
std::vector<UINT8> &ConfigBlockContainer::AddBlock(const EFI_GUID &Guid, std::size_t Size) {
  if (Size < in::container::BlockHeaderSize) Fault("ConfigBlockContainer: a block holds at least its header");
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
  std::vector<UINT8> Bytes(in::container::FirstBlock, 0);
  for (const Block &B : Blocks) {
    // The header is stamped on a copy, so Build can be repeated and leaves the stored blocks
    // unchanged. Whatever a test wrote to the size or GUID field is replaced in the output.
    std::vector<UINT8> Copy = B.Bytes;
    Put16(Copy, in::container::BlockSize, static_cast<UINT16>(Copy.size()));
    std::memcpy(Copy.data() + in::container::BlockGuid, &B.Guid, sizeof(EFI_GUID));
    Bytes.insert(Bytes.end(), Copy.begin(), Copy.end());
  }
  // Totals are written last because the size is known only after the blocks are appended. The
  // overrides let a test announce a size or count that disagrees with the real contents.
  Put16(Bytes, in::container::TotalSize, TotalSizeOverride.value_or(static_cast<UINT16>(Bytes.size())));
  Put16(Bytes, in::container::BlockCount, BlockCountOverride.value_or(static_cast<UINT16>(Blocks.size())));
  return Bytes;
}

HotPlugPlatform::HotPlugPlatform() = default;

// Merely calling this accessor creates the image, and so makes Install publish the variable. The
// accessors below work the same way for their images.
std::vector<UINT8> &HotPlugPlatform::Sovel() {
  if (!SovelSetup) SovelSetup.emplace(in::sovelsetup::Size, 0);
  return *SovelSetup;
}
std::vector<UINT8> &HotPlugPlatform::Sa() {
  if (!SaSetup) SaSetup.emplace(in::sasetup::Size, 0);
  return *SaSetup;
}
std::vector<UINT8> &HotPlugPlatform::SetupBytes() {
  if (!Setup) Setup.emplace(in::setup::Size, 0);
  return *Setup;
}
std::vector<UINT8> &HotPlugPlatform::MapHob() {
  if (!IntegratedPortMapHob) IntegratedPortMapHob.emplace(in::portmaphob::Size, 0);
  return *IntegratedPortMapHob;
}
std::vector<UINT8> &HotPlugPlatform::DiscreteHob() {
  if (!DiscreteHpcHob) DiscreteHpcHob.emplace(in::discretehob::Size, 0);
  return *DiscreteHpcHob;
}
// Creates two levels on demand, the policy container and then its config block, and reuses a block
// that is already there.
std::vector<UINT8> &HotPlugPlatform::IntegratedConfig() {
  if (!IntegratedPortPolicy) IntegratedPortPolicy.emplace();
  if (std::vector<UINT8> *Block = IntegratedPortPolicy->FindBlock(in::integratedportconfig::Guid)) return *Block;
  return IntegratedPortPolicy->AddBlock(in::integratedportconfig::Guid, in::integratedportconfig::Size);
}

void HotPlugPlatform::EnableHubHotPlugPort(unsigned Index) {
  if (Index >= in::sovelsetup::HotPlugPorts) Fault("HotPlugPlatform: hub port " + std::to_string(Index) + " has no hot-plug byte");
  Sovel().at(in::sovelsetup::HotPlugPort + Index) = 1;
}

// The settings are parallel arrays indexed by port, not one record per port. MemMiB entries are 16
// bits wide, hence the doubled index: port 3 has its memory value at MemMiB + 6, but its bus count
// at BusCount + 3.
void HotPlugPlatform::SetHubPortPadding(unsigned Port, const SetupPadding &Padding) {
  if (Port >= in::sovelsetup::PaddingEntries) Fault("HotPlugPlatform: hub port " + std::to_string(Port) + " has no setup entry");
  Sovel().at(in::sovelsetup::BusCount + Port) = Padding.BusCount;
  Put16(Sovel(), in::sovelsetup::MemMiB + 2 * Port, Padding.MemMiB);
  Sovel().at(in::sovelsetup::IoKiB + Port) = Padding.IoKiB;
}

void HotPlugPlatform::SetProcessorPortPadding(unsigned Function, const SetupPadding &Padding) {
  if (Function >= in::sasetup::Entries) Fault("HotPlugPlatform: processor function " + std::to_string(Function));
  Sa().at(in::sasetup::BusCount + Function) = Padding.BusCount;
  Put16(Sa(), in::sasetup::MemMiB + 2 * Function, Padding.MemMiB);
  Sa().at(in::sasetup::IoKiB + Function) = Padding.IoKiB;
}

void HotPlugPlatform::SetPrefetchableAbove4G(UINT8 Value) { Sa().at(in::sasetup::PrefetchableAbove4G) = Value; }

// Touches only this port's byte, so calls for several ports add up in the same block.
void HotPlugPlatform::EnableProcessorHotPlugPort(unsigned Index) {
  if (Index >= in::processorportconfig::Ports) Fault("HotPlugPlatform: processor port " + std::to_string(Index));
  if (!ProcessorPortPolicy) ProcessorPortPolicy.emplace();
  std::vector<UINT8> *Block = ProcessorPortPolicy->FindBlock(in::processorportconfig::Guid);
  if (Block == nullptr) Block = &ProcessorPortPolicy->AddBlock(in::processorportconfig::Guid, in::processorportconfig::Size);
  Block->at(in::processorportconfig::HotPlugPort + Index) = 1;
}

void HotPlugPlatform::SetIntegratedPortMap(bool Valid, const std::vector<std::pair<UINT8, bool>> &FunctionAndEnabled) {
  if (FunctionAndEnabled.size() > in::portmaphob::Ports) Fault("HotPlugPlatform: the port map has four ports");
  std::vector<UINT8> &Hob = MapHob();
  // The map and enable bytes are written even when Valid is false, so a test can offer a filled
  // map that is flagged as invalid.
  Hob.at(in::portmaphob::Flags) = Valid ? in::portmaphob::MapValid : 0;
  UINT32 Map = 0;
  for (std::size_t I = 0; I < FunctionAndEnabled.size(); ++I) {
    // Each port takes three bits: functions 0, 1, 2, 3 give 0 + 8 + 128 + 1536 = 0x688, stored as
    // bytes 88 06 00 00. Ports not listed get function 0 in the map, while their enable bytes keep
    // any earlier value.
    Map |= UINT32(FunctionAndEnabled[I].first & 7) << (3 * I);
    Hob.at(in::portmaphob::Enabled + I) = FunctionAndEnabled[I].second ? 1 : 0;
  }
  for (std::size_t Byte = 0; Byte < 4; ++Byte) Hob.at(in::portmaphob::FunctionMap + Byte) = static_cast<UINT8>(Map >> (8 * Byte));
}

// Passing false still creates the HOB, with this record marked absent; that is a different input
// from having no HOB at all.
void HotPlugPlatform::SetIntegratedPortPresent(unsigned Index, bool Present) {
  if (Index >= in::presencehob::Records) Fault("HotPlugPlatform: integrated port " + std::to_string(Index));
  if (!IntegratedPortPresenceHob) IntegratedPortPresenceHob.emplace(in::presencehob::Size, 0);
  IntegratedPortPresenceHob->at(in::presencehob::RecordSize * Index) = Present ? 1 : 0;
}

void HotPlugPlatform::SetIntegratedPortOverride(unsigned Index, const PaddingOverrideRecord &Override) {
  if (Index >= in::integratedportconfig::Records) Fault("HotPlugPlatform: integrated override " + std::to_string(Index));
  PutOverride(IntegratedConfig(), in::integratedportconfig::Overrides + Index * in::overriderecord::Size, Override);
}

// This image is a flat table of override records, published as it stands, whereas the integrated
// overrides live in a block of a container.
void HotPlugPlatform::SetDiscreteHpcOverride(unsigned Index, const PaddingOverrideRecord &Override) {
  if (Index >= in::discretepadding::Records) Fault("HotPlugPlatform: discrete override " + std::to_string(Index));
  if (!DiscreteHpcPadding) DiscreteHpcPadding.emplace(in::discretepadding::Size, 0);
  PutOverride(*DiscreteHpcPadding, in::discretepadding::Overrides + Index * in::overriderecord::Size, Override);
}

void HotPlugPlatform::SetDiscreteHpc(unsigned Index, const DiscreteHpc &Record) {
  if (Index >= in::discretehob::Records) Fault("HotPlugPlatform: discrete controller " + std::to_string(Index));
  std::vector<UINT8> &Hob = DiscreteHob();
  // Records follow a header at a fixed stride, so controller 2 starts at FirstRecord + 2 *
  // RecordSize.
  const std::size_t At = in::discretehob::FirstRecord + Index * in::discretehob::RecordSize;
  Hob.at(At + in::discretehob::Valid) = Record.Valid;
  Hob.at(At + in::discretehob::Kind) = Record.Kind;
  Hob.at(At + in::discretehob::RootPortNumber) = Record.RootPortNumber;
}

// All three flags are rewritten on each call, so an earlier choice does not survive.
void HotPlugPlatform::SetOverrides(bool Discrete, bool Integrated, bool Allowed) {
  SetupBytes().at(in::setup::DiscreteOverride) = Discrete ? 1 : 0;
  SetupBytes().at(in::setup::IntegratedOverride) = Integrated ? 1 : 0;
  SetupBytes().at(in::setup::OverridesAllowed) = Allowed ? 1 : 0;
}

// The index limit comes from the discrete controller HOB, which ties each enable byte to the
// record of the same index.
void HotPlugPlatform::SetDiscreteHpcEnabled(unsigned Index, bool Enabled) {
  if (Index >= in::discretehob::Records) Fault("HotPlugPlatform: discrete controller " + std::to_string(Index));
  SetupBytes().at(in::setup::DiscreteEnabled + Index) = Enabled ? 1 : 0;
}

void HotPlugPlatform::SetIntegratedPortEnabled(unsigned Index, bool Enabled) {
  if (Index >= in::integratedportconfig::Records) Fault("HotPlugPlatform: integrated port " + std::to_string(Index));
  SetupBytes().at(in::setup::IntegratedEnabled + Index) = Enabled ? 1 : 0;
}

// Variables and HOBs are handed over at once, while protocols wait for the boot callback. This
// object owns the protocol bytes, so it must outlive every boot of P that runs the callback.
void HotPlugPlatform::Install(Platform &P) {
  constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  if (Setup) P.Variables().Preset(platform::kSetupVariableName, platform::gSetupVariableGuid, kNvBsRt, *Setup);
  if (SaSetup) P.Variables().Preset(platform::kSaSetupVariableName, platform::gSaSetupVariableGuid, kNvBsRt, *SaSetup);
  if (SovelSetup) P.Variables().Preset(platform::kSovelSetupVariableName, platform::gSovelSetupVariableGuid, kNvBsRt, *SovelSetup);
  if (IntegratedPortMapHob) P.Hobs().AddGuidHob(in::portmaphob::Guid, *IntegratedPortMapHob);
  if (IntegratedPortPresenceHob) P.Hobs().AddGuidHob(in::presencehob::Guid, *IntegratedPortPresenceHob);
  if (DiscreteHpcHob) P.Hobs().AddGuidHob(in::discretehob::Guid, *DiscreteHpcHob);

  std::vector<std::pair<EFI_GUID, void *>> Protocols;
  auto Keep = [this, &Protocols](const EFI_GUID &Guid, std::vector<UINT8> Bytes) {
    // Each image has its own heap allocation, so the pointer taken from data() stays valid when
    // Interfaces_ grows. A second Install adds new images and keeps the older ones alive for
    // callbacks registered earlier.
    Interfaces_.push_back(std::make_unique<std::vector<UINT8>>(std::move(Bytes)));
    Protocols.emplace_back(Guid, Interfaces_.back()->data());
  };
  if (ProcessorPortPolicy) Keep(in::gProcessorPortPolicyGuid, ProcessorPortPolicy->Build());
  if (IntegratedPortPolicy) Keep(in::gIntegratedPortPolicyGuid, IntegratedPortPolicy->Build());
  if (DiscreteHpcPadding) Keep(in::discretepadding::Guid, *DiscreteHpcPadding);
  // Protocols is captured by value because the local vector is gone when the callback runs. The
  // copy holds raw pointers, so each run installs the same buffers, including any change made to
  // them in between.
  P.OnBoot([Protocols](Platform &M) {
    for (const auto &[Guid, Interface] : Protocols) M.InstallProtocol(Guid, Interface);
  });
}

}  // namespace sim
