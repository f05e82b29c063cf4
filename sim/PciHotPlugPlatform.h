// The platform parts the hot-plug padding driver reads, each settable in a
// line of a test: the three setup variables, the processor-port and
// integrated-port policies (configuration-block containers), the data-only
// DiscreteHpcPaddingProtocol and the three HOBs, laid out as
// sim/HotPlugInputs.h states them.
//
//   sim::HotPlugPlatform Hp;
//   Hp.EnableHubHotPlugPort(0);
//   Hp.SetHubPortPadding(4, {.BusCount = 42, .MemMiB = 100, .IoKiB = 8});
//   Hp.Install(P);   // variables and HOBs now, protocols at every boot
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "sim/HotPlugInputs.h"
#include "sim/Platform.h"

namespace sim {

// A configuration-block container as the policy protocols carry it.
struct ConfigBlockContainer {
  struct Block {
    EFI_GUID Guid;
    std::vector<UINT8> Bytes;  // whole block; size and GUID fields are written by Build
  };
  std::vector<Block> Blocks;
  // Overrides of the header fields Build writes (malformed containers).
  std::optional<UINT16> TotalSizeOverride;
  std::optional<UINT16> BlockCountOverride;

  // A zero block of Size bytes named Guid, appended; returns its bytes.
  std::vector<UINT8> &AddBlock(const EFI_GUID &Guid, std::size_t Size);
  std::vector<UINT8> *FindBlock(const EFI_GUID &Guid);
  std::vector<UINT8> Build() const;
};

// Amounts of one port as setup holds them.
struct SetupPadding {
  UINT8 BusCount = 0;
  UINT16 MemMiB = 0;
  UINT8 IoKiB = 0;
};

// One override record (IntegratedPortConfig, DiscreteHpcPaddingProtocol).
struct PaddingOverrideRecord {
  UINT8 BusCount = 0;
  UINT8 MemAlignBits = 0;
  UINT16 MemMiB = 0;
  UINT16 PMemMiB = 0;
  UINT8 PMemAlignBits = 0;
};

// One DiscreteHpcHob record.
struct DiscreteHpc {
  UINT8 Valid = 1;
  UINT8 Kind = 1;            // 1 controller hub, 2 processor
  UINT8 RootPortNumber = 1;  // counted from 1
};

class HotPlugPlatform {
 public:
  HotPlugPlatform();

  // Setup variables; std::nullopt = the variable does not exist.
  std::optional<std::vector<UINT8>> Setup, SaSetup, SovelSetup;
  std::optional<ConfigBlockContainer> ProcessorPortPolicy, IntegratedPortPolicy;
  std::optional<std::vector<UINT8>> DiscreteHpcPadding;
  std::optional<std::vector<UINT8>> IntegratedPortMapHob, IntegratedPortPresenceHob, DiscreteHpcHob;

  // "SovelSetup": hub port i (0..23) is a hot-plug controller; padding of hub port p (0..27).
  void EnableHubHotPlugPort(unsigned Index);
  void SetHubPortPadding(unsigned Port, const SetupPadding &Padding);
  // "SaSetup": padding of the processor root port with function f (0..3); byte 126.
  void SetProcessorPortPadding(unsigned Function, const SetupPadding &Padding);
  void SetPrefetchableAbove4G(UINT8 Value);
  // ProcessorPortConfig (created when missing): processor root port i is a hot-plug controller.
  void EnableProcessorHotPlugPort(unsigned Index);
  // IntegratedPortMapHob (created when missing): map valid flag, port i's function and enable byte.
  void SetIntegratedPortMap(bool Valid, const std::vector<std::pair<UINT8, bool>> &FunctionAndEnabled);
  // IntegratedPortPresenceHob (created when missing): port i present.
  void SetIntegratedPortPresent(unsigned Index, bool Present = true);
  // IntegratedPortConfig (created when missing, with its policy): override record i.
  void SetIntegratedPortOverride(unsigned Index, const PaddingOverrideRecord &Override);
  // DiscreteHpcPaddingProtocol (created when missing): override record k.
  void SetDiscreteHpcOverride(unsigned Index, const PaddingOverrideRecord &Override);
  // DiscreteHpcHob (created when missing): record k.
  void SetDiscreteHpc(unsigned Index, const DiscreteHpc &Record);
  // "Setup" bytes: the two override switches, the allowance, and the enables.
  void SetOverrides(bool Discrete, bool Integrated, bool Allowed);
  void SetDiscreteHpcEnabled(unsigned Index, bool Enabled);
  void SetIntegratedPortEnabled(unsigned Index, bool Enabled);

  // Puts the parts into the machine: the variables (non-volatile) and HOBs
  // now, the protocols at this and every later boot. Call once, after the
  // parts are set; the object must outlive the platform's boots.
  void Install(Platform &P);

 private:
  std::vector<UINT8> &Sovel();
  std::vector<UINT8> &Sa();
  std::vector<UINT8> &SetupBytes();
  std::vector<UINT8> &MapHob();
  std::vector<UINT8> &DiscreteHob();
  std::vector<UINT8> &IntegratedConfig();

  // Interface memory the protocols point at, stable for the platform's life.
  std::vector<std::unique_ptr<std::vector<UINT8>>> Interfaces_;
};

}  // namespace sim
