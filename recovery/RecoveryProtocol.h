// The start-up of KelvaneBootDxe and its one public interface,
// KelvaneBootProtocol, through which the platform boot manager drives every
// recovery boot: fetch the request's parameters, then process it.
#pragma once

#include "fwlib/PcdLib.h"
#include "recovery/BootRecords.h"
#include "uefi/Uefi.h"

namespace recovery {

// The platform's boot-options record: the interface pointer points straight
// at the 13 bytes.
inline constexpr EFI_GUID gAsfBootOptionsProtocolGuid = EfiGuid("45DE9920-CD54-446A-A03C-22E6FBB451E4");
// The platform's firmware facts of the management controller.
inline constexpr EFI_GUID gMgmtFirmwareHobGuid = EfiGuid("992C52C8-BC01-4ECD-20BF-F957160E9EF7");
inline constexpr EFI_GUID gKelvaneBootProtocolGuid = EfiGuid("93598EAC-C62B-4DBB-9676-E05E8CC38444");

inline constexpr UINT64 kKelvaneBootProtocolRevision = 1;

// The three functions take no pointer to the interface.
struct KELVANE_BOOT_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *ProcessRecoveryRequest)();
  UINT8(EFIAPI *GetCapabilityMask)();
  EFI_STATUS(EFIAPI *FetchRemoteBootParameters)(const BootOptionsRecord *Record);
};
static_assert(sizeof(KELVANE_BOOT_PROTOCOL) == 32);
static_assert(__builtin_offsetof(KELVANE_BOOT_PROTOCOL, ProcessRecoveryRequest) == 8);
static_assert(__builtin_offsetof(KELVANE_BOOT_PROTOCOL, GetCapabilityMask) == 16);
static_assert(__builtin_offsetof(KELVANE_BOOT_PROTOCOL, FetchRemoteBootParameters) == 24);

}  // namespace recovery

EFI_BIND_PROTOCOL_GUID(recovery::BootOptionsRecord, recovery::gAsfBootOptionsProtocolGuid);
EFI_BIND_PROTOCOL_GUID(recovery::KELVANE_BOOT_PROTOCOL, recovery::gKelvaneBootProtocolGuid);

namespace recovery {

// The image entry: refuses a system table below revision 2.0
// (EFI_INCOMPATIBLE_VERSION, before the library is set up), copies the
// platform's record now or once its protocol arrives, then runs the driver
// entry; on its failure the record's notification goes again.
EFI_STATUS EFIAPI KelvaneBootImageEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The driver entry: CapabilityMask, the MgmtFirmwareHob gate (EFI_UNSUPPORTED),
// a cleared parameter block, and the protocol on the image handle (the
// installation's status).
EFI_STATUS KelvaneBootDriverEntry(EFI_HANDLE ImageHandle);

// Copies the 13 bytes of the platform's record into a fresh pool block
// (BootOptionsRecord; NULL when no pool). Also the notify function of the
// start-up notification; Event and Context are not used.
VOID EFIAPI CopyBootOptionsRecord(EFI_EVENT Event, VOID *Context);

// The protocol's functions.
// @retval EFI_SUCCESS           ran to its end, option created or not.
// @retval EFI_OUT_OF_RESOURCES  no boot-target list.
// @retval other                 the failed "ZentorSetup" read (nothing else done).
// May reset (Secure Boot resumed: cold; a failed set-up while suspended: warm).
EFI_STATUS EFIAPI ProcessRecoveryRequest();
// 31 when PCD 389 is TRUE, else 15; read afresh at every call.
UINT8 EFIAPI GetCapabilityMask();
// Suspends Secure Boot when an HTTPS recovery boot needs it (and resets
// cold), then fetches RemoteBootParameters.
// @retval EFI_SUCCESS            the block was refreshed.
// @retval EFI_INVALID_PARAMETER  no record (nothing sent).
// @retval EFI_UNSUPPORTED        the controller is not in mode 0.
// @retval EFI_NOT_FOUND          no nonce (nothing sent).
// @retval EFI_DEVICE_ERROR       the answer failed its checks.
// @retval other                  the locate or the send status.
EFI_STATUS EFIAPI FetchRemoteBootParameters(const BootOptionsRecord *Record);

// PCD 389: the wireless network path is available (capability bit 4).
inline constexpr fwlib::PcdTokenBool kPcdWirelessRecovery{389};

}  // namespace recovery
