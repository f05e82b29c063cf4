// The one-shot recovery boot option: its creation at the head of BootOrder,
// its recognition when the boot manager starts it, and the clean-up of
// everything a recovery boot leaves (the option, the trust anchors, Secure
// Boot switched off for it). "KelvaneBootSettings" carries the two facts
// these steps need across resets.
#pragma once

#include "recovery/BootRecords.h"
#include "uefi/Base.h"

namespace recovery {

// "KelvaneBootSettings": two bytes, always written non-volatile with
// boot-service access; a variable that cannot be read as two bytes reads 0.
inline constexpr const CHAR16 *kBootSettingsVariableName = u"KelvaneBootSettings";
inline constexpr EFI_GUID gKelvaneBootSettingsGuid = EfiGuid("6F31FBCB-C924-496F-83C6-8FA4F5DC799D");
inline constexpr UINT32 kBootSettingsAttributes = 3;   // EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS
inline constexpr UINT16 kOptionCreated = 0x0001;       // byte 0 is 1: an option (and trust anchors) to remove
inline constexpr UINT16 kSecureBootSuspended = 0x0100; // byte 1 is 1: "SecureBootEnable" to switch back on

// The platform's Secure Boot switch: one byte, 1 on, 0 off.
inline constexpr const CHAR16 *kSecureBootEnableName = u"SecureBootEnable";
inline constexpr EFI_GUID gSecureBootEnableGuid = EfiGuid("F0A30BC7-AF08-4556-99C4-001009C93A44");

// The two bytes of "KelvaneBootSettings", byte 0 in the low half; 0 when the
// variable is missing, unreadable or not two bytes long.
UINT16 ReadBootSettings();

// Byte 0 (OptionCreated) and byte 1 (SecureBootSuspended) as 0 or 1 each.
inline bool OptionCreatedIn(UINT16 Settings) { return (Settings & 0x00FF) == 1; }
inline bool SecureBootSuspendedIn(UINT16 Settings) { return (Settings >> 8) == 1; }

// Writes both bytes (byte 0 from the low half); the write's status.
EFI_STATUS WriteBootSettings(UINT16 Settings);

// Reads "SecureBootEnable" (one byte) and its attributes; the read's status,
// EFI_BUFFER_TOO_SMALL for a variable longer than one byte.
EFI_STATUS ReadSecureBootEnable(UINT8 *Value, UINT32 *Attributes);

// Turns the request of BootOptionsRecord and RemoteBootParameters into
// RecoveryBootTarget and a Boot#### option at the head of BootOrder, and
// registers the ReadyToBoot and ExitBootServices handlers that follow it.
// @retval EFI_SUCCESS             the option exists, the handlers are registered.
// @retval EFI_NOT_FOUND           no record or no recovery command (nothing done, nothing sent);
//                                 or the target's text gives no device path.
// @retval EFI_OUT_OF_RESOURCES    the target or the "/RecoveryBCD" data could not be allocated.
// @retval EFI_ABORTED             the kind is not allowed (boot type, setup switch, capability).
// @retval EFI_SECURITY_VIOLATION  a local target with Secure Boot off.
// @retval other                   the failing step's status ("SecureBootEnable" read, the
//                                 description, the block's path text, the records, the
//                                 boot-manager library, the ExitBootServices event).
// Every failure after the first row runs CleanupFailedRecoveryBoot, which may reset warm.
EFI_STATUS CreateRecoveryBootOption(const ZentorSetupImage &Setup);

// After a failed set-up: frees the target, removes the trust anchors this
// driver's owners hold (sets OptionCreated when one may be left, for the next
// boot's removal), reports boot state 0x1FFFF and, while Secure Boot is
// suspended, resets warm so that the next boot switches it back on.
VOID CleanupFailedRecoveryBoot();

// When OptionCreated is set: deletes every boot option of BootOrder whose
// description starts with the feature name, removes every trust anchor of
// the four owners, and clears OptionCreated once neither is left (a removal
// that failed keeps the note for the next boot).
VOID RemovePreviousRecoveryBoot();

// Removes every entry of the four owners from "TlsCaCertificate", each owner
// until none is left (bounded by the entries the variable can hold). FALSE
// when a removal failed for another reason than a missing or malformed
// variable: an entry may be left.
BOOLEAN RemoveOwnedTrustAnchors();

// TRUE when the option BootCurrent names is the one built from RecoveryBootTarget
// (same description, path text and optional data).
BOOLEAN IsRecoveryOptionBooting();

// Switches Secure Boot back on and resets cold when this driver switched it
// off and no HTTPS recovery boot that needs it off is pending.
// @retval EFI_ABORTED  "SecureBootEnable" cannot be read.
// @retval EFI_SUCCESS  nothing to do (otherwise it resets and does not return).
// @retval other        the "SecureBootEnable" write failed: the note stays, no reset.
EFI_STATUS ResumeSecureBoot();

}  // namespace recovery
