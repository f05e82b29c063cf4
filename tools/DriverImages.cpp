/*
 * Lists the drivers that can be loaded into the simulator, finds them by name, and wraps routines
 * of the recovery driver so that they can be called one at a time. The lookup tries the regular
 * drivers first and then those loaded only by name. Some wrappers write to the driver's global
 * state, recovery::gModule, and what they leave there remains for later calls until it is
 * overwritten or reset.
 */
#include "tools/DriverImages.h"

#include "board/ModuleState.h"
#include "hotplug/HotPlugPaddingDxe.h"
#include "recovery/LocalTargets.h"
#include "recovery/MgmtMessages.h"
#include "recovery/ModuleState.h"
#include "recovery/NetworkDevice.h"
#include "recovery/RecoveryProtocol.h"
#include "recovery/TrustAnchors.h"

namespace platform_sim {

// Every driver of the project, one line each: name, entry function, and the
// function that brings its module state back to load-time values.
const std::vector<sim::DriverImage> &DriverImages() {
  static const std::vector<sim::DriverImage> kImages = {
      {"HotPlugPaddingDxe", hotplug::HotPlugPaddingEntry, hotplug::ResetModuleState},
      {"BoardConfigDxe", board::BoardConfigDxeEntry, board::ResetModuleState},
  };
  return kImages;
}

// The recovery driver reads PCD 389 at its entry, which only a platform with
// the recovery inputs declares (the network or recovery-platform section): a
// description loads it by name, so that the hot-plug and board platforms are
// not given PCDs and a controller they do not have.
const std::vector<sim::DriverImage> &NamedOnlyDriverImages() {
  static const std::vector<sim::DriverImage> kImages = {
      {"KelvaneBootDxe", recovery::KelvaneBootImageEntry, recovery::ResetModuleState},
  };
  return kImages;
}

// Returns nullptr for an unknown name. The pointer leads into a static vector that is never
// changed, so it stays valid while the program runs.
const sim::DriverImage *FindDriverImage(const std::string &Name) {
  for (auto &Image : DriverImages())
    if (Image.Name == Name) return &Image;
  for (auto &Image : NamedOnlyDriverImages())
    if (Image.Name == Name) return &Image;
  return nullptr;
}

namespace {

// The situations' names, in the order of the driver's event table.
const char *const kSituations[] = {
    "parameter-fetch-finished", "option-created-https", "option-created-pba", "option-created-winre",
    "dns-succeeded", "session-set-up", "download-complete", "recovery-boot-starting",
    "handing-over", "https-not-found-before-callback", "dns-failed", "session-failed",
    "local-option-not-found", "tls-failed", "unauthorized", "image-refused", "server-not-found",
};
// Compares only the counts. The order has to be kept by hand: an entry moved in one table alone
// still compiles, and its name then stands for another event.
static_assert(sizeof(kSituations) / sizeof(kSituations[0]) ==
              sizeof(recovery::kRecoveryEventTable) / sizeof(recovery::kRecoveryEventTable[0]));

// Setup carries no length and must hold at least sizeof(Image.Bytes) bytes. The mask goes in
// through gModule, before the call, because the driver's routine takes only the image.
EFI_STATUS SyncCapabilities(const UINT8 *Setup, UINT8 Mask) {
  recovery::ZentorSetupImage Image{};
  for (UINTN I = 0; I < sizeof(Image.Bytes); ++I) Image.Bytes[I] = Setup[I];
  recovery::gModule.CapabilityMask = Mask;
  return recovery::SyncCapabilities(Image);
}

EFI_STATUS SendEvent(unsigned Situation) {
  return recovery::SendRecoveryEvent(static_cast<recovery::RecoveryEvent>(Situation));
}

EFI_STATUS SelectNetwork(const void **Path) {
  EFI_DEVICE_PATH_PROTOCOL *Chosen = nullptr;
  const EFI_STATUS Status = recovery::SelectNetworkDevicePath(&Chosen);
  *Path = Chosen;
  return Status;
}

// If the controller cannot be opened, the outputs stay untouched. If the exchange fails, they are
// still filled from whatever the module's block holds, so the status has to be checked before they
// are used.
EFI_STATUS FetchParameters(UINT32 *BootType, std::string *PathText, UINT32 *TlvCount) {
  recovery::MGMT_MESSAGE_PROTOCOL *Protocol = nullptr;
  EFI_STATUS Status = recovery::OpenController(&Protocol);
  if (EFI_ERROR(Status)) return Status;
  recovery::RemoteBootParameters &Block = recovery::gModule.RemoteBootParameters;
  Status = recovery::ExchangeRemoteBootParameters(Protocol, &Block);
  *BootType = Block.BootType;
  // The length in the block may be larger than the text array, so it is clamped to the array's
  // size before copying; the text needs no terminator.
  const UINTN Length = Block.DevicePathTextLength < sizeof(Block.DevicePathText) ? Block.DevicePathTextLength
                                                                                  : sizeof(Block.DevicePathText);
  PathText->assign(Block.DevicePathText, Block.DevicePathText + Length);
  *TlvCount = Block.TlvCount;
  return Status;
}

EFI_STATUS FetchTrustAnchor(UINT32 Index, UINT32 *Length) {
  recovery::MGMT_MESSAGE_PROTOCOL *Protocol = nullptr;
  EFI_STATUS Status = recovery::OpenController(&Protocol);
  if (EFI_ERROR(Status)) return Status;
  // Being static, the buffer takes no stack space and keeps its contents between calls, so the
  // length handed back means something only when the status is a success.
  static recovery::CertificateBuffer Buffer;
  Status = recovery::ExchangeTrustAnchor(Protocol, Index, &Buffer);
  *Length = Buffer.IndexOrLength;
  return Status;
}

// Entries must point to an array of BootTargetEntry; the untyped pointer keeps the compiler from
// checking that.
EFI_STATUS DiscoverPba(void *Entries, UINT16 *Count) {
  return recovery::DiscoverOemPbaTargets(static_cast<recovery::BootTargetEntry *>(Entries), Count);
}

EFI_STATUS DiscoverWinRe(void *Entries, UINT16 *Count) {
  return recovery::DiscoverWinReTargets(static_cast<recovery::BootTargetEntry *>(Entries), Count);
}

EFI_STATUS SendTargets(const void *Entries, UINT16 Count) {
  return recovery::SendBootTargetList(static_cast<const recovery::BootTargetEntry *>(Entries), Count);
}

}  // namespace

// The initializers are positional, so their order must follow the fields of RecoveryRoutines.
// Unqualified names are the wrappers above; those with recovery:: are the driver's own functions.
const RecoveryRoutines &Recovery() {
  static const RecoveryRoutines kRoutines = {
      recovery::ResetModuleState, SyncCapabilities, recovery::SendBootState, SendEvent, SelectNetwork,
      FetchParameters, FetchTrustAnchor, DiscoverPba, DiscoverWinRe, SendTargets,
      recovery::ProvisionTlsCaCertificates, recovery::RemoveOwnedTlsCaCertificate,
      std::vector<std::string>(std::begin(kSituations), std::end(kSituations)),
      std::vector<EFI_GUID>(std::begin(recovery::TrustAnchorOwnerGuids), std::end(recovery::TrustAnchorOwnerGuids)),
  };
  return kRoutines;
}

}  // namespace platform_sim
