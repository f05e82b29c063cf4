// A machine for the recovery driver's boot-option and protocol tests: the
// simulated platform with a controller, one wired HTTP boot child, PCDs 389
// and 563, and helpers that state the platform's side of every record as
// bytes (the boot-options record, "ZentorSetup", "SecureBootEnable",
// "KelvaneBootSettings", TLS CA lists) and read back what the controller
// heard.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fwlib/MemoryAllocation.h"
#include "platform/SetupVariables.h"
#include "recovery/ModuleState.h"
#include "recovery/RecoveryProtocol.h"
#include "sim/DevicePathText.h"
#include "sim/MgmtController.h"
#include "sim/NetworkStack.h"
#include "sim/Platform.h"
#include "uefi/Protocol/ImageAuthentication.h"
#include "uefi/Protocol/TlsAuthentication.h"

namespace recovery_test {

using Bytes = std::vector<UINT8>;

inline constexpr EFI_GUID kGlobal = gEfiGlobalVariableGuid;
inline constexpr EFI_GUID kSettingsGuid = EfiGuid("6F31FBCB-C924-496F-83C6-8FA4F5DC799D");
inline constexpr EFI_GUID kSecureBootEnableGuid = EfiGuid("F0A30BC7-AF08-4556-99C4-001009C93A44");
inline constexpr EFI_GUID kZentorGuid = platform::gZentorSetupVariableGuid;
inline constexpr EFI_GUID kTlsCaGuid = gEfiTlsCaCertificateGuid;
inline constexpr EFI_GUID kX509 = gEfiCertX509Guid;
inline constexpr EFI_GUID kOwners[4] = {
    EfiGuid("F575F8B1-C4A8-4571-BAB0-135DBB09DBFF"), EfiGuid("352791B0-2931-4E4E-91F8-0BB4DA6EC76A"),
    EfiGuid("F021CB20-FE1B-4FEC-8A2E-73774D180C38"), EfiGuid("B801E82A-B794-4F56-BC15-B07812BC5732")};
inline constexpr EFI_GUID kOtherOwner = EfiGuid("11111111-2222-3333-4444-555555555555");
inline constexpr EFI_GUID kAsfGuid = EfiGuid("45DE9920-CD54-446A-A03C-22E6FBB451E4");
inline constexpr EFI_GUID kMgmtHobGuid = EfiGuid("992C52C8-BC01-4ECD-20BF-F957160E9EF7");
inline constexpr EFI_GUID kKelvaneProtocolGuid = EfiGuid("93598EAC-C62B-4DBB-9676-E05E8CC38444");
inline constexpr sim::MacAddress kMac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
inline constexpr UINT32 kNvBs = 3;
inline constexpr UINT32 kNvBsRt = 7;

inline Bytes operator+(Bytes A, const Bytes &B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}
inline Bytes Ascii(const std::string &S) { return Bytes(S.begin(), S.end()); }
inline Bytes Wide(const std::u16string &S) {
  Bytes B;
  for (char16_t C : S) B.insert(B.end(), {static_cast<UINT8>(C), static_cast<UINT8>(C >> 8)});
  B.insert(B.end(), {0, 0});
  return B;
}
inline Bytes Le16(UINT16 V) { return {static_cast<UINT8>(V), static_cast<UINT8>(V >> 8)}; }
inline Bytes Le32(UINT32 V) { return {static_cast<UINT8>(V), static_cast<UINT8>(V >> 8), static_cast<UINT8>(V >> 16), static_cast<UINT8>(V >> 24)}; }
inline Bytes GuidBytes(const EFI_GUID &G) {
  const auto *P = reinterpret_cast<const UINT8 *>(&G);
  return Bytes(P, P + sizeof(G));
}

// A certificate-shaped blob of Total bytes; Fill tells them apart.
inline Bytes Certificate(UINT32 Total, UINT8 Fill) {
  const UINT32 Tbs = Total - 14;
  Bytes B = {0x30, 0x82, static_cast<UINT8>((Total - 4) >> 8), static_cast<UINT8>(Total - 4),
             0x30, 0x82, static_cast<UINT8>(Tbs >> 8),        static_cast<UINT8>(Tbs)};
  B.resize(8 + Tbs, Fill);
  B.insert(B.end(), {0x30, 0x00, 0x03, 0x02, 0x00, Fill});
  return B;
}
// One X.509 signature list holding one certificate per owner given.
inline Bytes CaList(const std::vector<EFI_GUID> &Owners, const Bytes &Cert) {
  const UINT32 Entry = static_cast<UINT32>(16 + Cert.size());
  Bytes B = GuidBytes(kX509) + Le32(static_cast<UINT32>(28 + Entry * Owners.size())) + Le32(0) + Le32(Entry);
  for (const EFI_GUID &O : Owners) B = B + GuidBytes(O) + Cert;
  return B;
}

// The PBA test target: PciRoot(0x0)/Pci(0x2,0x0)/\pba.efi, and its bytes.
inline const std::string kPbaText = "PciRoot(0x0)/Pci(0x2,0x0)/\\pba.efi";
inline const Bytes kPbaPath = Bytes{0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00,
                                    0x01, 0x01, 0x06, 0x00, 0x00, 0x02, 0x04, 0x04, 0x16, 0x00} +
                              Wide(u"\\pba.efi") + Bytes{0x7F, 0xFF, 0x04, 0x00};

// Boot#### bytes: active, the path, the description, the optional data.
inline Bytes LoadOptionBytes(const std::u16string &Description, const Bytes &Path, const Bytes &Data = {}) {
  return Le32(1) + Le16(static_cast<UINT16>(Path.size())) + Wide(Description) + Path + Data;
}

// The driver image as the loader starts it.
inline const sim::DriverImage kKelvaneImage = {"KelvaneBootDxe", recovery::KelvaneBootImageEntry,
                                               recovery::ResetModuleState};

// The protocol as the boot manager sees it: the layout stated here.
struct KelvaneProtocol {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *ProcessRecoveryRequest)();
  UINT8(EFIAPI *GetCapabilityMask)();
  EFI_STATUS(EFIAPI *FetchRemoteBootParameters)(const UINT8 *Record);
};

// MgmtFirmwareHob data: bytes 12 and 20, the word at 28.
inline Bytes HobData(UINT8 At12, UINT8 At20, UINT32 At28, std::size_t Size = 32) {
  Bytes B(Size, 0);
  if (Size > 12) B[12] = At12;
  if (Size > 20) B[20] = At20;
  for (std::size_t I = 0; I < 4 && 28 + I < Size; ++I) B[28 + I] = static_cast<UINT8>(At28 >> (8 * I));
  return B;
}

// What the controller heard, in order: boot states and events as (offset, data, detail).
struct Heard {
  std::vector<UINT32> BootStates;
  std::vector<std::vector<int>> Events;
};
inline Heard HeardFrom(const sim::MgmtController &Mgmt) {
  Heard H;
  for (const auto &E : Mgmt.Log()) {
    if (E.Sent.size() >= 8 && E.Sent[2] == 0x19)
      H.BootStates.push_back(E.Sent[4] | E.Sent[5] << 8 | E.Sent[6] << 16 | E.Sent[7] << 24);
    if (E.Sent.size() == 18 && E.Sent[2] == 0x16) H.Events.push_back({E.Sent[6], E.Sent[15], E.Sent[16]});
  }
  return H;
}

// "ZentorSetup" with the four switches (47 to 50) given, zero elsewhere.
inline recovery::ZentorSetupImage SetupImage(UINT8 Https, UINT8 Pba, UINT8 WinRe, UINT8 Suspend) {
  recovery::ZentorSetupImage S = {};
  S.Bytes[47] = Https;
  S.Bytes[48] = Pba;
  S.Bytes[49] = WinRe;
  S.Bytes[50] = Suspend;
  return S;
}
inline void PresetZentorSetup(sim::Platform &P, const recovery::ZentorSetupImage &S) {
  P.Variables().Preset(u"ZentorSetup", kZentorGuid, kNvBs, Bytes(S.Bytes, S.Bytes + sizeof(S.Bytes)));
}
inline void PresetBootOrder(sim::Platform &P, const std::vector<UINT16> &Numbers) {
  Bytes B;
  for (UINT16 N : Numbers) B = B + Le16(N);
  P.Variables().Preset(u"BootOrder", kGlobal, kNvBsRt, B);
}

struct Machine {
  sim::Platform P;
  sim::NetworkStack Net{P};
  sim::MgmtController Mgmt;

  Machine() {
    Net.AddHttpBootChild(3, 0, kMac, sim::IpVersion::V4);
    Mgmt.Attach(P);
    P.Pcd().Declare(389, sim::PcdType::Bool, 0);
    P.Pcd().Declare(563, sim::PcdType::Uint32, 7);
    P.StartBoot();
    recovery::ResetModuleState();
    recovery::gModule.CapabilityMask = 15;
  }
  ~Machine() { recovery::ResetModuleState(); }

  // The driver's copy of the platform's record, as CopyBootOptionsRecord makes it.
  void Record(UINT8 Special, UINT8 Byte8 = 0, UINT8 Byte10 = 0x10, UINT8 SubCommand = 0x16) {
    const UINT8 Raw[13] = {SubCommand, 0x10, 0, 0, 0x11, 0xBE, Special, 0, Byte8, 0, Byte10, 0, 0};
    auto *Copy = static_cast<recovery::BootOptionsRecord *>(AllocateCopyPool(sizeof(Raw), Raw));
    P.Pool().HandOver(Copy);
    recovery::gModule.BootOptionsRecord = Copy;
  }
  // The controller's block as the fetch would have stored it.
  void Block(UINT32 BootType, const std::string &PathText = {}, std::vector<sim::MgmtTlv> Records = {}) {
    auto &B = Mgmt.Config().Parameters;
    B.BootType = BootType;
    B.DevicePathText = PathText;
    B.Records = std::move(Records);
    const Bytes Raw = B.Bytes();
    std::memcpy(&recovery::gModule.RemoteBootParameters, Raw.data(), Raw.size());
  }
  recovery::ZentorSetupImage Setup(UINT8 Https = 1, UINT8 Pba = 1, UINT8 WinRe = 1, UINT8 Suspend = 1) {
    return SetupImage(Https, Pba, WinRe, Suspend);
  }
  void PresetSetup(UINT8 Https = 1, UINT8 Pba = 1, UINT8 WinRe = 1, UINT8 Suspend = 1) {
    PresetZentorSetup(P, SetupImage(Https, Pba, WinRe, Suspend));
  }
  void SecureBoot(UINT8 On) { P.Variables().Preset(u"SecureBootEnable", kSecureBootEnableGuid, kNvBs, {On}); }
  void Settings(UINT8 OptionCreated, UINT8 Suspended) {
    P.Variables().Preset(u"KelvaneBootSettings", kSettingsGuid, kNvBs, {OptionCreated, Suspended});
  }
  std::optional<Bytes> Var(const std::u16string &Name, const EFI_GUID &Guid) {
    const auto V = P.Variables().Get(Name, Guid);
    if (!V) return std::nullopt;
    return V->Data;
  }
  std::optional<Bytes> SettingsBytes() { return Var(u"KelvaneBootSettings", kSettingsGuid); }
  std::optional<Bytes> SecureBootBytes() { return Var(u"SecureBootEnable", kSecureBootEnableGuid); }
  std::optional<Bytes> Global(const std::u16string &Name) { return Var(Name, kGlobal); }
  void BootOrder(const std::vector<UINT16> &Numbers) { PresetBootOrder(P, Numbers); }
  Heard Controller() const { return HeardFrom(Mgmt); }
  std::vector<UINT8> SubCommandsSent() const {
    std::vector<UINT8> S;
    for (const auto &E : Mgmt.Log()) S.push_back(E.Sent.size() > 2 ? E.Sent[2] : 0);
    return S;
  }
  // Service answers Status for the variable Name; the platform answers every other call.
  void FailVariable(const std::string &Service, const std::u16string &Name, EFI_STATUS Status) {
    P.Calls().AddHook(Service, [Name, Status](const sim::ServiceCall &C) -> std::optional<EFI_STATUS> {
      if (C.Name == Name) return Status;
      return std::nullopt;
    });
  }
  std::size_t Leaked() { return P.Pool().Outstanding().size(); }
  // Runs F; true when it ended in ResetSystem of the type given.
  template <class F>
  std::optional<EFI_RESET_TYPE> ResetOf(F &&Run) {
    try {
      Run();
    } catch (const sim::ResetException &R) {
      return R.Type;
    }
    return std::nullopt;
  }
};

// The interface text of the HTTP boot child (its IPv4 node, no URI node).
inline std::u16string InterfaceText() {
  Bytes B = sim::HttpBootChildPath(3, 0, kMac, sim::IpVersion::V4);
  B.resize(B.size() - 8);
  B.insert(B.end(), {0x7F, 0xFF, 0x04, 0x00});
  return sim::DevicePathToText(B.data(), B.size(), true).value();
}

}  // namespace recovery_test
