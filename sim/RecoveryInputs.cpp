/*
 * Holds what a test says about the boot-options record and turns it into protocol instances.
 * SetRecord only stores; InstallBoot and the by-step install read the stored value when they run,
 * so a change takes effect at the next of those. Installs go through InstallNow, which keeps the
 * bytes in Live_ for the published pointers. The HOB and the PCDs go straight to the platform.
 */
#include "sim/RecoveryInputs.h"

#include "sim/Text.h"

namespace sim {

RecoveryInputs *RecoveryInputs::Active_ = nullptr;

BootOptionsRecord BootOptionsRecordBytes(UINT8 SpecialCommand, UINT8 Byte10, UINT8 Byte8) {
  BootOptionsRecord R{};
  R[6] = SpecialCommand;
  R[8] = Byte8;
  R[10] = Byte10;
  return R;
}

std::vector<UINT8> MgmtFirmwareHobData(const MgmtFirmwareFacts &Facts) {
  // Sizes below 32 are raised to 32, which keeps the last write, at offset 31, in range.
  std::vector<UINT8> Data(Facts.DataSize < 32 ? 32 : Facts.DataSize, 0);
  Data[12] = Facts.Byte12;
  Data[20] = Facts.Byte20;
  // Little-endian: 0x00000400 becomes 00 04 00 00 at offsets 28 to 31.
  for (int I = 0; I < 4; ++I) Data[28 + I] = static_cast<UINT8>(Facts.Word28 >> (8 * I));
  return Data;
}

RecoveryInputs::RecoveryInputs(Platform &P) : P_(P) {
  if (Active_ != nullptr) Fault("RecoveryInputs: a second description of the recovery inputs on one machine");
  Active_ = this;
  NameGuid(kAsfBootOptionsProtocolGuid, "AsfBootOptionsProtocol");
  NameGuid(kMgmtFirmwareHobGuid, "MgmtFirmwareHob");
  P.OnBoot([this](Platform &M) {
    if (Active_ == this) InstallBoot(M);
  });
}

RecoveryInputs::~RecoveryInputs() {
  if (Active_ == this) Active_ = nullptr;
}

void RecoveryInputs::SetRecord(std::optional<BootOptionsRecord> Record, Install When) {
  Record_ = Record;
  When_ = When;
}

void RecoveryInputs::InstallBoot(Platform &P) {
  // The protocols of the last boot went with it.
  Live_.clear();
  if (Record_ && When_ == Install::AtBootStart) InstallNow(P, *Record_);
}

void RecoveryInputs::InstallNow(Platform &P, const BootOptionsRecord &Record) {
  // A deque leaves existing elements in place on push_back, so interface pointers installed
  // earlier stay valid.
  Live_.push_back(Record);
  P.InstallProtocol(kAsfBootOptionsProtocolGuid, Live_.back().data());
}

Step RecoveryInputs::InstallRecordStep() {
  return Step{"install-boot-options-record", [this](Platform &P) {
                if (Record_ && When_ == Install::ByStep) InstallNow(P, *Record_);
              }};
}

Step RecoveryInputs::InstallAnotherRecordStep(BootOptionsRecord Record) {
  return Step{"install-another-boot-options-record", [this, Record](Platform &P) { InstallNow(P, Record); }};
}

void RecoveryInputs::AddFirmwareHob(const MgmtFirmwareFacts &Facts) {
  P_.Hobs().AddGuidHob(kMgmtFirmwareHobGuid, MgmtFirmwareHobData(Facts));
}

void RecoveryInputs::DeclarePcds(bool WirelessPath, UINT32 Value563) {
  P_.Pcd().Declare(kWirelessPathPcd, PcdType::Bool, WirelessPath ? 1 : 0, "PcdWirelessRecoveryPath");
  P_.Pcd().Declare(kRecoveryPcd563, PcdType::Uint32, Value563, "Pcd563");
}

}  // namespace sim
