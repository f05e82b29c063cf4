// The platform's inputs to a remote recovery boot, as platform components
// outside the recovery driver produce them:
//
// - AsfBootOptionsProtocol (GUID 45DE9920-CD54-446A-A03C-22E6FBB451E4): the
//   interface pointer points straight at the 13 bytes of the boot-options
//   record the management controller left for this boot. It is installed at
//   the start of every boot, or later in the boot by a step (a platform whose
//   ASF driver loads after the recovery driver), or not at all;
// - MgmtFirmwareHob (GUID 992C52C8-BC01-4ECD-20BF-F957160E9EF7): a GUID HOB
//   whose data carries the controller firmware's capability bytes at data
//   offsets 12 and 20 and a word at 28 (the rest is zero);
// - the dynamic PCDs 389 (boolean: the wireless path is supported) and 563
//   (32-bit).
//
//   sim::Platform P;
//   sim::RecoveryInputs Inputs(P);
//   Inputs.SetRecord(sim::BootOptionsRecordBytes(0xC2, 0x10));  // installed from the next boot prepared on
//   Inputs.AddFirmwareHob({});                                     // a HOB that passes the driver's gate
//   Inputs.DeclarePcds(true, 0);
//   P.StartBoot();
#pragma once

#include <array>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "sim/Platform.h"

namespace sim {

inline constexpr EFI_GUID kAsfBootOptionsProtocolGuid = EfiGuid("45DE9920-CD54-446A-A03C-22E6FBB451E4");
inline constexpr EFI_GUID kMgmtFirmwareHobGuid = EfiGuid("992C52C8-BC01-4ECD-20BF-F957160E9EF7");
inline constexpr UINTN kWirelessPathPcd = 389;
inline constexpr UINTN kRecoveryPcd563 = 563;

using BootOptionsRecord = std::array<UINT8, 13>;

// A record with the special command at byte 6 and the parameter bytes 8 and
// 10 as given (byte 8 bit 1: keep Secure Boot; byte 10 bit 4: report
// progress); every other byte zero.
BootOptionsRecord BootOptionsRecordBytes(UINT8 SpecialCommand, UINT8 Byte10 = 0, UINT8 Byte8 = 0);

// The firmware HOB's three fields; the defaults pass the recovery driver's
// gate (bit 2 in both bytes, bits 8 to 11 of the word equal to 4).
struct MgmtFirmwareFacts {
  UINT8 Byte12 = 0x04;
  UINT8 Byte20 = 0x04;
  UINT32 Word28 = 0x00000400;
  std::size_t DataSize = 32;  // bytes of HOB data (at least 32)
};
std::vector<UINT8> MgmtFirmwareHobData(const MgmtFirmwareFacts &Facts);

class RecoveryInputs {
 public:
  enum class Install { AtBootStart, ByStep, Never };

  explicit RecoveryInputs(Platform &P);
  ~RecoveryInputs();
  RecoveryInputs(const RecoveryInputs &) = delete;
  RecoveryInputs &operator=(const RecoveryInputs &) = delete;

  // The record of the boots from the next one prepared on (std::nullopt: the
  // protocol is not installed), and when it is installed.
  void SetRecord(std::optional<BootOptionsRecord> Record, Install When = Install::AtBootStart);
  const std::optional<BootOptionsRecord> &Record() const { return Record_; }
  // A step that installs the protocol when the record is installed ByStep.
  Step InstallRecordStep();
  // A step that installs one more instance, on a handle of its own, with
  // these bytes (a record the controller replaced during the boot).
  Step InstallAnotherRecordStep(BootOptionsRecord Record);
  // The current boot's first instance (the 13 bytes), NULL while none is installed.
  const UINT8 *InstalledRecord() const { return Live_.empty() ? nullptr : Live_.front().data(); }
  std::size_t InstalledCount() const { return Live_.size(); }

  // Adds the firmware HOB to the machine's HOB list (it stays across resets).
  void AddFirmwareHob(const MgmtFirmwareFacts &Facts);
  // Declares PCD 389 (boolean) and PCD 563 (32-bit) with these values.
  void DeclarePcds(bool WirelessPath, UINT32 Value563);

 private:
  void InstallBoot(Platform &P);
  void InstallNow(Platform &P, const BootOptionsRecord &Record);

  Platform &P_;
  std::optional<BootOptionsRecord> Record_;
  Install When_ = Install::AtBootStart;
  std::deque<BootOptionsRecord> Live_;  // this boot's instances, in installation order
  static RecoveryInputs *Active_;
};

}  // namespace sim
