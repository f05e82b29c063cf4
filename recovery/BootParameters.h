// The controller's parameter block turned into the recovery boot to create:
// the block's own device-path text, the image URI behind the chosen network
// interface, the load option's optional data, and the records that provision
// trust anchors or set PCD 563 on the way.
#pragma once

#include "fwlib/PcdLib.h"
#include "recovery/BootRecords.h"
#include "uefi/Base.h"

namespace recovery {

// Set from a type-30 record (at least 5000 below 500); read elsewhere on the platform.
inline constexpr fwlib::PcdToken32 kPcdRecoveryParameter{563};

// TLV record types.
inline constexpr UINT16 kTlvImageUri = 1;
inline constexpr UINT16 kTlvOptionalData = 10;
inline constexpr UINT16 kTlvTrustAnchors = 20;
inline constexpr UINT16 kTlvPcdValue = 30;

inline constexpr UINT32 kMaxUriLength = 300;
inline constexpr UINT32 kMaxOptionalDataRecord = 50;

// When DevicePathTextLength is non-zero, widens the block's DevicePathText
// (each byte up to its zero one CHAR16) into Target->DevicePathText.
// @retval EFI_SUCCESS            copied, or nothing to copy.
// @retval EFI_INVALID_PARAMETER  NULL Parameters or Target.
// @retval EFI_BUFFER_TOO_SMALL   no zero among the text's 300 bytes; the target is unchanged.
EFI_STATUS TakeBlockDevicePathText(const RemoteBootParameters *Parameters, RecoveryBootTarget *Target);

// Walks the TLV records of gModule.RemoteBootParameters into
// gModule.RecoveryBootTarget. The whole walk (TlvCount records, each header
// and value) is checked to lie inside the 1024-byte record area before any
// record is handled; a block that does not fit changes nothing.
// @retval EFI_INVALID_PARAMETER  no target, or the records do not fit the area.
// @retval other                  a failed URI record's status (walk ended), else
//                                the status of the last record that set one.
EFI_STATUS DecodeParameterTlvs();

// Record: a type-1 record whose Length value bytes can be read. Writes
// "<interface text>/Uri(<URI>)" into Target->DevicePathText; an interface
// path that already ends in a URI node has that node replaced by the URI.
// @retval EFI_INVALID_PARAMETER  NULL argument, URI over 300 bytes, or text and
//                                URI together over 300 characters.
// @retval EFI_NOT_FOUND          the interface path gives no text.
// @retval EFI_UNSUPPORTED        the URI does not start with "https://" (any case).
// @retval EFI_OUT_OF_RESOURCES   no pool for the path without its URI node.
// @retval other                  SelectNetworkDevicePath's failure.
EFI_STATUS BuildUriDevicePathText(const TlvRecordHeader *Record, RecoveryBootTarget *Target);

// Record: a type-10 record whose Length value bytes can be read. Appends the
// value to Target's optional data (a new pool buffer; the old one freed).
// @retval EFI_INVALID_PARAMETER  NULL argument, Length over 50, or the target's
//                                buffer and size disagree.
// @retval EFI_OUT_OF_RESOURCES   no pool; the target keeps its buffer and size.
EFI_STATUS AppendOptionalData(const TlvRecordHeader *Record, RecoveryBootTarget *Target);

}  // namespace recovery
