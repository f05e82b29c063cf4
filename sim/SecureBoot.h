// Secure Boot of the simulated platform, as Debian's OVMF 202211 keeps it in
// its variables:
//
// - "PK" (EFI_GLOBAL_VARIABLE, NV+BS+RT+time-authenticated) enrolled or not;
// - "SecureBootEnable" (F0A30BC7-AF08-4556-99C4-001009C93A44, NV+BS, one
//   byte), the platform's switch. The variable driver creates it as 1 at the
//   start of a boot when a PK is enrolled and it is missing. After EndOfDxe a
//   write (not a delete) with other attributes than exactly NV+BS, or another
//   size than one byte, is EFI_INVALID_PARAMETER; before EndOfDxe it is not
//   checked. OVMF lets any DXE driver write it (its physical-presence check
//   always passes).
// - "SecureBoot" and "SetupMode" (EFI_GLOBAL_VARIABLE, BS+RT, volatile),
//   computed at the start of every boot: SecureBoot = 1 when a PK is enrolled
//   and "SecureBootEnable" is 1, else 0; SetupMode = 1 without a PK. Neither
//   is computed again within a boot, so a switch written now takes effect at
//   the next reset.
//
// The image loader (BootImages) reads "SecureBoot" for every image it loads.
//
//   sim::Platform P;
//   sim::SecureBootModel SB(P);
//   SB.EnrollPlatformKey();           // from the next boot prepared on: SecureBootEnable 1, SecureBoot 1
//   P.StartBoot();
#pragma once

#include <optional>
#include <vector>

#include "sim/Platform.h"

namespace sim {

inline constexpr EFI_GUID kSecureBootEnableDisableGuid = EfiGuid("F0A30BC7-AF08-4556-99C4-001009C93A44");
inline constexpr UINT32 kSecureBootEnableAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

class SecureBootModel {
 public:
  // What the variable driver found and set at the start of one boot.
  struct BootState {
    unsigned Boot;
    bool PlatformKey;
    std::optional<UINT8> Switch;  // "SecureBootEnable" after its creation, if any
    UINT8 SecureBoot;
  };

  explicit SecureBootModel(Platform &P);
  ~SecureBootModel();
  SecureBootModel(const SecureBootModel &) = delete;
  SecureBootModel &operator=(const SecureBootModel &) = delete;

  // ----- Description (non-volatile; seen from the next boot prepared on) --
  // Enrols a platform key (the bytes stand for the signature list).
  void EnrollPlatformKey(std::vector<UINT8> Key = {0x50, 0x4B});
  void RemovePlatformKey();
  // Sets "SecureBootEnable" (NV+BS) as the setup page left it; std::nullopt deletes it.
  void SetSwitch(std::optional<UINT8> Value);

  // ----- State ------------------------------------------------------------
  bool PlatformKeyEnrolled() const;
  std::optional<UINT8> Switch() const;
  // The current boot's "SecureBoot" variable is 1.
  bool Enforcing() const;
  const std::vector<BootState> &History() const { return History_; }

 private:
  void StartOfBoot(Platform &P);

  Platform &P_;
  unsigned CheckId_ = 0;
  std::vector<BootState> History_;
  static SecureBootModel *Active_;
};

// "SecureBoot" of the current boot is 1 (the image loader's test; no model needed).
bool SecureBootEnforcing(const Platform &P);

}  // namespace sim
