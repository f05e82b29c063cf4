/*
 * Keeps the Secure Boot state in the platform's variable store and computes the mode variables
 * once per boot. The setters only preset or remove PK and SecureBootEnable; the boot hook then
 * runs StartOfBoot, which reads both, writes SecureBoot and SetupMode and notes the outcome in
 * History_. Enforcing reads the computed variable, not the switch.
 */
#include "sim/SecureBoot.h"

#include "sim/Text.h"

namespace sim {
namespace {
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kPkAttributes = EFI_VARIABLE_NON_VOLATILE | kBsRt | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
}  // namespace

SecureBootModel *SecureBootModel::Active_ = nullptr;

SecureBootModel::SecureBootModel(Platform &P) : P_(P) {
  if (Active_ != nullptr) Fault("SecureBootModel: a second Secure Boot model on one machine");
  Active_ = this;
  NameGuid(kSecureBootEnableDisableGuid, "gEfiSecureBootEnableDisableGuid");
  // The authenticated-variable property of the switch, enforced from EndOfDxe on; deletes pass.
  CheckId_ = P.Variables().AddWriteCheck(
      [](const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes, UINTN DataSize, const UINT8 *, bool AfterEndOfDxe) {
        if (!AfterEndOfDxe || Name != u"SecureBootEnable" || Guid != kSecureBootEnableDisableGuid) return EFI_SUCCESS;
        // Zero attributes delete at any size. Zero size deletes only without the append bit; an
        // empty append goes on to the checks below and fails the size test.
        bool Delete = (DataSize == 0 && (Attributes & EFI_VARIABLE_APPEND_WRITE) == 0) || Attributes == 0;
        if (Delete) return EFI_SUCCESS;
        // The append bit is masked out first, so NV+BS with append passes here, while NV+BS+RT
        // does not.
        if ((Attributes & ~EFI_VARIABLE_APPEND_WRITE) != kSecureBootEnableAttributes) return EFI_INVALID_PARAMETER;
        return DataSize == 1 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
      });
  P.OnBoot([this](Platform &M) {
    if (Active_ == this) StartOfBoot(M);
  });
}

SecureBootModel::~SecureBootModel() {
  // Uses P_, so the platform must outlive the model.
  P_.Variables().RemoveWriteCheck(CheckId_);
  if (Active_ == this) Active_ = nullptr;
}

void SecureBootModel::EnrollPlatformKey(std::vector<UINT8> Key) {
  P_.Variables().Preset(u"PK", gEfiGlobalVariableGuid, kPkAttributes, std::move(Key));
}

void SecureBootModel::RemovePlatformKey() { P_.Variables().Remove(u"PK", gEfiGlobalVariableGuid); }

void SecureBootModel::SetSwitch(std::optional<UINT8> Value) {
  if (Value)
    P_.Variables().Preset(u"SecureBootEnable", kSecureBootEnableDisableGuid, kSecureBootEnableAttributes, {*Value});
  else
    P_.Variables().Remove(u"SecureBootEnable", kSecureBootEnableDisableGuid);
}

bool SecureBootModel::PlatformKeyEnrolled() const { return P_.Variables().Get(u"PK", gEfiGlobalVariableGuid).has_value(); }

std::optional<UINT8> SecureBootModel::Switch() const {
  auto V = P_.Variables().Get(u"SecureBootEnable", kSecureBootEnableDisableGuid);
  // A switch of another size reads as absent, yet StartOfBoot does not replace it, because the
  // variable exists; SecureBoot is then 0.
  if (!V || V->Data.size() != 1) return std::nullopt;
  return V->Data[0];
}

bool SecureBootModel::Enforcing() const { return SecureBootEnforcing(P_); }

bool SecureBootEnforcing(const Platform &P) {
  auto V = const_cast<Platform &>(P).Variables().Get(u"SecureBoot", gEfiGlobalVariableGuid);
  return V && V->Data.size() == 1 && V->Data[0] == 1;
}

// The variable driver's start: the switch created where a PK needs it, then the two mode variables.
void SecureBootModel::StartOfBoot(Platform &P) {
  bool Pk = PlatformKeyEnrolled();
  // Must come before Switch() is read: with a key and no switch, S is then 1 and On is 1. An
  // existing 0 is kept and gives On 0.
  if (Pk && !P.Variables().Get(u"SecureBootEnable", kSecureBootEnableDisableGuid))
    P.Variables().Preset(u"SecureBootEnable", kSecureBootEnableDisableGuid, kSecureBootEnableAttributes, {1});
  std::optional<UINT8> S = Switch();
  UINT8 On = Pk && S && *S == 1 ? 1 : 0;
  P.Variables().Preset(u"SecureBoot", gEfiGlobalVariableGuid, kBsRt, {On});
  P.Variables().Preset(u"SetupMode", gEfiGlobalVariableGuid, kBsRt, {static_cast<UINT8>(Pk ? 0 : 1)});
  BootState State{P.BootIndex(), Pk, S, On};
  // A boot prepared again before anything used it keeps its number.
  if (!History_.empty() && History_.back().Boot == State.Boot)
    History_.back() = State;
  else
    History_.push_back(State);
}

}  // namespace sim
