// The driver images platform-sim links, in load order, and the recovery
// driver's routines the recovery steps call one by one.
#pragma once

#include <string>
#include <vector>

#include "sim/Platform.h"

namespace platform_sim {

// The images a description without "drivers" loads.
const std::vector<sim::DriverImage> &DriverImages();
// The images a description loads only by naming them in "drivers".
const std::vector<sim::DriverImage> &NamedOnlyDriverImages();
const sim::DriverImage *FindDriverImage(const std::string &Name);

// The recovery routines, called as the driver will call them. Plain types
// only: the steps describe the platform, never the driver's layouts.
struct RecoveryRoutines {
  // Brings the module state back to load-time values (every boot).
  void (*Reset)();
  // Setup is the 54-byte "ZentorSetup" image; Mask the platform's capability mask.
  EFI_STATUS (*SyncCapabilities)(const UINT8 *Setup, UINT8 Mask);
  EFI_STATUS (*SendBootState)(UINT32 State);
  // Index into Situations.
  EFI_STATUS (*SendEvent)(unsigned Situation);
  // *Path: the chosen handle's own path, or NULL.
  EFI_STATUS (*SelectNetworkDevicePath)(const void **Path);
  // The 0x23 exchange on the opened controller, into the module state's
  // block: its boot type, device-path text (up to its length field) and TLV count.
  EFI_STATUS (*FetchParameters)(UINT32 *BootType, std::string *PathText, UINT32 *TlvCount);
  // The 0x24 exchange for one trust anchor: the certificate length it answered.
  EFI_STATUS (*FetchTrustAnchor)(UINT32 Index, UINT32 *Length);
  // The local targets' discoveries and the 0x22 message, on a list of entries
  // of 408 bytes (room for 10) the caller provides; *Count is the next free one.
  EFI_STATUS (*DiscoverOemPbaTargets)(void *Entries, UINT16 *Count);
  EFI_STATUS (*DiscoverWinReTargets)(void *Entries, UINT16 *Count);
  EFI_STATUS (*SendBootTargetList)(const void *Entries, UINT16 Count);
  // The trust anchors: every one the controller gives into "TlsCaCertificate",
  // and the removal of the first entry of one owner.
  EFI_STATUS (*ProvisionTrustAnchors)();
  EFI_STATUS (*RemoveTrustAnchor)(const EFI_GUID *Owner);
  std::vector<std::string> Situations;
  // The owners the driver marks trust anchors 0 to 3 with.
  std::vector<EFI_GUID> TrustAnchorOwners;
};
const RecoveryRoutines &Recovery();

}  // namespace platform_sim
