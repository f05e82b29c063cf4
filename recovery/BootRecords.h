// The records the recovery-boot driver keeps between its protocol calls: the
// platform's boot-options record, the "ZentorSetup" bytes it reads, and the
// parameter block the management controller describes a recovery boot with.
// Every wire record is byte-packed with its size and field offsets checked here.
#pragma once

#include "platform/SetupVariables.h"
#include "uefi/Base.h"

namespace recovery {

#pragma pack(push, 1)

// The 13-byte boot-options answer of the platform's ASF agent.
struct BootOptionsRecord {
  UINT8 SubCommand;               // 0x16 when boot options are present
  UINT8 Version;
  UINT8 IanaEnterpriseNumber[4];
  UINT8 SpecialCommand;           // 0xC2 HTTPS recovery, 0xC3 local recovery
  UINT8 SpecialCommandParameter[2];
  UINT8 BootOptions[2];           // byte 10 bit 4: progress events wanted
  UINT8 OemParameters[2];
};
static_assert(sizeof(BootOptionsRecord) == 13);
static_assert(__builtin_offsetof(BootOptionsRecord, SubCommand) == 0);
static_assert(__builtin_offsetof(BootOptionsRecord, SpecialCommand) == 6);
static_assert(__builtin_offsetof(BootOptionsRecord, SpecialCommandParameter) + 1 == 8);
static_assert(__builtin_offsetof(BootOptionsRecord, BootOptions) + 1 == 10);
static_assert(__builtin_offsetof(BootOptionsRecord, OemParameters) == 11);

inline constexpr UINT8 kBootOptionsPresent = 0x16;
inline constexpr UINT8 kSpecialCommandHttps = 0xC2;
inline constexpr UINT8 kSpecialCommandLocal = 0xC3;
inline constexpr UINT8 kKeepSecureBootBit = 0x02;   // in SpecialCommandParameter[1]
inline constexpr UINT8 kProgressEventsBit = 0x10;   // in BootOptions[1]

// True when the record asks for progress and failure events (byte 10, bit 4).
constexpr bool AsksForProgress(const BootOptionsRecord &Record) {
  return (Record.BootOptions[1] & kProgressEventsBit) != 0;
}

// The "ZentorSetup" image as the driver reads it: 54 bytes, four of them used.
struct ZentorSetupImage {
  UINT8 Bytes[54];
};
static_assert(sizeof(ZentorSetupImage) == 54);
inline constexpr UINTN kHttpsBootEnabledOffset = 47;
inline constexpr UINTN kPbaBootEnabledOffset = 48;
inline constexpr UINTN kWinReBootEnabledOffset = 49;
inline constexpr UINTN kSecureBootSuspendAllowedOffset = 50;

// CapabilityMask bits: the recovery kinds this platform supports.
inline constexpr UINT8 kCapabilityHttps = 0x01;
inline constexpr UINT8 kCapabilityPba = 0x02;
inline constexpr UINT8 kCapabilityWinRe = 0x04;
inline constexpr UINT8 kCapabilitySecureBootSuspend = 0x08;
inline constexpr UINT8 kCapabilityWireless = 0x10;

// The parameter block of a requested recovery boot (answer to sub-command 0x23).
inline constexpr UINTN kTlvAreaSize = 1024;
struct RemoteBootParameters {
  UINT32 BootType;                // 0 HTTPS image, 1 pre-boot application, 2 WinRE
  UINT16 DevicePathTextLength;    // non-zero: DevicePathText holds a path
  CHAR8 DevicePathText[300];
  UINT32 TlvCount;
  UINT8 Reserved[4];
  UINT8 TlvRecords[kTlvAreaSize];
};
static_assert(sizeof(RemoteBootParameters) == 1338);
static_assert(__builtin_offsetof(RemoteBootParameters, BootType) == 0);
static_assert(__builtin_offsetof(RemoteBootParameters, DevicePathTextLength) == 4);
static_assert(__builtin_offsetof(RemoteBootParameters, DevicePathText) == 6);
static_assert(__builtin_offsetof(RemoteBootParameters, TlvCount) == 306);
static_assert(__builtin_offsetof(RemoteBootParameters, Reserved) == 310);
static_assert(__builtin_offsetof(RemoteBootParameters, TlvRecords) == 314);

inline constexpr UINT32 kBootTypeHttps = 0;
inline constexpr UINT32 kBootTypePba = 1;
inline constexpr UINT32 kBootTypeWinRe = 2;

// The header of one TLV record; Length value bytes follow it, unaligned.
struct TlvRecordHeader {
  UINT16 Reserved;
  UINT16 Type;
  UINT32 Length;
};
static_assert(sizeof(TlvRecordHeader) == 8);
static_assert(__builtin_offsetof(TlvRecordHeader, Type) == 2);
static_assert(__builtin_offsetof(TlvRecordHeader, Length) == 4);

// One local recovery target as the controller is told of it.
struct BootTargetEntry {
  UINT32 TargetType;              // 1 pre-boot application, 2 recovery environment
  UINT16 DescriptionLength;
  CHAR8 Description[100];
  UINT16 DevicePathTextLength;
  CHAR8 DevicePathText[300];
};
static_assert(sizeof(BootTargetEntry) == 408);
static_assert(__builtin_offsetof(BootTargetEntry, TargetType) == 0);
static_assert(__builtin_offsetof(BootTargetEntry, DescriptionLength) == 4);
static_assert(__builtin_offsetof(BootTargetEntry, Description) == 6);
static_assert(__builtin_offsetof(BootTargetEntry, DevicePathTextLength) == 106);
static_assert(__builtin_offsetof(BootTargetEntry, DevicePathText) == 108);

inline constexpr UINT16 kMaxBootTargets = 10;

#pragma pack(pop)

// The description of the recovery boot to create (a pool record, not a wire
// format). The text field holds 300 characters and its terminating zero: the
// URI length rule lets interface text, URI and "/Uri()" reach 300 characters,
// and a path cut short would name a different device.
inline constexpr UINTN kTargetPathCharacters = 300;
struct RecoveryBootTarget {
  CHAR16 DevicePathText[kTargetPathCharacters + 1];
  CHAR16 Description[100];
  UINT8 *OptionalData;            // pool buffer owned by the record, or NULL
  UINT32 OptionalDataSize;        // 0 exactly when OptionalData is NULL
};
static_assert(sizeof(RecoveryBootTarget::DevicePathText) == 602);
static_assert(__builtin_offsetof(RecoveryBootTarget, Description) == 602);
static_assert(__builtin_offsetof(RecoveryBootTarget, OptionalData) == 808);
static_assert(sizeof(RecoveryBootTarget) == 824);

}  // namespace recovery
