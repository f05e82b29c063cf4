// Everything the driver says to the management controller and hears back:
// the message layouts, the platform's message protocol, and the routines that
// build, send and check each message. When to send is the callers' business.
#pragma once

#include "recovery/BootRecords.h"
#include "uefi/Base.h"

namespace recovery {

// ----- The platform's message path ------------------------------------------

inline constexpr EFI_GUID gMgmtMessageProtocolGuid = EfiGuid("3C7BC880-41F8-4869-AEFC-870A3ED28299");

struct MGMT_MESSAGE_PROTOCOL;
// Sends Length bytes and lets the controller answer in the same buffer, in at
// most *AnswerRoom bytes.
typedef EFI_STATUS(EFIAPI *MGMT_SEND_WITH_REPLY)(UINTN Instance, VOID *Buffer, UINT32 Length, UINT32 *AnswerRoom,
                                                 UINT8 HostAddress, UINT8 ControllerAddress);
typedef EFI_STATUS(EFIAPI *MGMT_SEND_MESSAGE)(UINTN Instance, VOID *Buffer, UINT32 Length, UINT8 HostAddress,
                                             UINT8 ControllerAddress);
typedef EFI_STATUS(EFIAPI *MGMT_GET_MODE)(UINT32 *Mode);

// Only the 1st, 3rd and 9th members are ours to call; the others stay opaque.
struct MGMT_MESSAGE_PROTOCOL {
  MGMT_SEND_WITH_REPLY SendWithReply;
  VOID *Member2;
  MGMT_SEND_MESSAGE SendMessage;
  VOID *Member4;
  VOID *Member5;
  VOID *Member6;
  VOID *Member7;
  VOID *Member8;
  MGMT_GET_MODE GetMode;
};
static_assert(__builtin_offsetof(MGMT_MESSAGE_PROTOCOL, SendMessage) == 2 * sizeof(VOID *));
static_assert(__builtin_offsetof(MGMT_MESSAGE_PROTOCOL, GetMode) == 8 * sizeof(VOID *));
}  // namespace recovery

EFI_BIND_PROTOCOL_GUID(recovery::MGMT_MESSAGE_PROTOCOL, recovery::gMgmtMessageProtocolGuid);

namespace recovery {

inline constexpr UINTN kMgmtInstance = 0;
inline constexpr UINT8 kMgmtHostAddress = 1;
inline constexpr UINT8 kMgmtControllerAddress = 2;

// ----- Message layouts ----------------------------------------------------------

inline constexpr UINT8 kCommandRequest = 3;
inline constexpr UINT8 kCommandEvent = 4;
inline constexpr UINT8 kMessageVersion = 0x10;

inline constexpr UINT8 kSubCommandBootState = 0x19;
inline constexpr UINT8 kSubCommandUpdateCapabilities = 0x20;
inline constexpr UINT8 kSubCommandReadCapabilities = 0x21;
inline constexpr UINT8 kSubCommandBootTargetList = 0x22;
inline constexpr UINT8 kSubCommandRemoteBootParameters = 0x23;
inline constexpr UINT8 kSubCommandTrustAnchor = 0x24;
inline constexpr UINT8 kSubCommandEvent = 0x16;

#pragma pack(push, 1)

struct MessageHeader {
  UINT8 Command;
  UINT8 ByteCount;   // bytes after this one in the message sent, low 8 bits
  UINT8 SubCommand;
  UINT8 Version;
};
static_assert(sizeof(MessageHeader) == 4);

// 0x19, 0x20 and 0x21 requests and the 0x20, 0x21 and 0x22 answers: a header
// and one UINT32 (boot state, capability word or result code).
struct WordMessage {
  MessageHeader Header;
  UINT32 Value;
};
static_assert(sizeof(WordMessage) == 8);
static_assert(__builtin_offsetof(WordMessage, Value) == 4);

// 0x22 request: the count, then Count entries from offset 6.
struct BootTargetListHeader {
  MessageHeader Header;
  UINT16 Count;
};
static_assert(sizeof(BootTargetListHeader) == 6);
static_assert(__builtin_offsetof(BootTargetListHeader, Count) == 4);

// 0x23 request (8 bytes) and answer (the whole buffer).
struct ParameterBuffer {
  MessageHeader Header;
  UINT32 Nonce;
  RemoteBootParameters Block;
};
static_assert(sizeof(ParameterBuffer) == 1346);
static_assert(__builtin_offsetof(ParameterBuffer, Nonce) == 4);
static_assert(__builtin_offsetof(ParameterBuffer, Block) == 8);

// 0x24 request (12 bytes: header, nonce, trust-anchor index at 8) and answer
// (header, nonce, certificate length at 8, the certificate area, the flag).
inline constexpr UINT32 kCertificateAreaSize = 4100;
struct CertificateBuffer {
  MessageHeader Header;
  UINT32 Nonce;
  UINT32 IndexOrLength;
  UINT8 Certificate[kCertificateAreaSize];
  UINT32 LastCertificate;
};
static_assert(sizeof(CertificateBuffer) == 4116);
static_assert(__builtin_offsetof(CertificateBuffer, Nonce) == 4);
static_assert(__builtin_offsetof(CertificateBuffer, IndexOrLength) == 8);
static_assert(__builtin_offsetof(CertificateBuffer, Certificate) == 12);
static_assert(__builtin_offsetof(CertificateBuffer, LastCertificate) == 4112);

// The 18-byte progress and failure event; bytes 6, 15 and 16 vary.
struct EventMessage {
  MessageHeader Header;
  UINT8 SensorType;
  UINT8 EventType;
  UINT8 EventOffset;
  UINT8 SourceType;
  UINT8 Severity;
  UINT8 SensorDevice;
  UINT8 SensorNumber;
  UINT8 Entity;
  UINT8 EntityInstance;
  UINT8 EventData1;
  UINT8 EventData2;
  UINT8 EventData3;   // the step
  UINT8 EventData4;   // 0, or the kind of recovery boot
  UINT8 EventData5;
};
static_assert(sizeof(EventMessage) == 18);
static_assert(__builtin_offsetof(EventMessage, EventOffset) == 6);
static_assert(__builtin_offsetof(EventMessage, EventData3) == 15);
static_assert(__builtin_offsetof(EventMessage, EventData4) == 16);
static_assert(__builtin_offsetof(EventMessage, EventData5) == 17);

#pragma pack(pop)

// Boot states of sub-command 0x19.
inline constexpr UINT32 kBootStateStarting = 0;
inline constexpr UINT32 kBootStateRequested = 1;
inline constexpr UINT32 kBootStateFailed = 0x1FFFF;

// Host-owned bits of the controller's capability word.
inline constexpr UINT32 kControllerHttpsBit = 0x02;
inline constexpr UINT32 kControllerPbaBit = 0x04;
inline constexpr UINT32 kControllerWinReBit = 0x08;
inline constexpr UINT32 kControllerSecureBootSuspendBit = 0x10;

// ----- Events -------------------------------------------------------------------

inline constexpr UINT8 kEventOffsetFailure = 3;
inline constexpr UINT8 kEventOffsetProgress = 5;

// Every situation the driver reports to the controller.
enum class RecoveryEvent : UINT8 {
  ParameterFetchFinished,
  OptionCreatedHttps,
  OptionCreatedPba,
  OptionCreatedWinRe,
  DnsSucceeded,
  SessionSetUp,
  DownloadComplete,
  RecoveryBootStarting,
  HandingOver,
  HttpsNotFoundBeforeCallback,
  DnsFailed,
  SessionFailed,
  LocalOptionNotFound,
  TlsFailed,
  Unauthorized,
  ImageRefused,
  ServerNotFound,
};

struct RecoveryEventRow {
  RecoveryEvent Event;
  UINT8 Offset;
  UINT8 Data;
  UINT8 Detail;
};

// The event table: one row per situation, in RecoveryEvent order.
inline constexpr RecoveryEventRow kRecoveryEventTable[] = {
    {RecoveryEvent::ParameterFetchFinished, kEventOffsetProgress, 0, 0},
    {RecoveryEvent::OptionCreatedHttps, kEventOffsetProgress, 1, 2},
    {RecoveryEvent::OptionCreatedPba, kEventOffsetProgress, 1, 4},
    {RecoveryEvent::OptionCreatedWinRe, kEventOffsetProgress, 1, 8},
    {RecoveryEvent::DnsSucceeded, kEventOffsetProgress, 2, 0},
    {RecoveryEvent::SessionSetUp, kEventOffsetProgress, 3, 0},
    {RecoveryEvent::DownloadComplete, kEventOffsetProgress, 4, 0},
    {RecoveryEvent::RecoveryBootStarting, kEventOffsetProgress, 5, 0},
    {RecoveryEvent::HandingOver, kEventOffsetProgress, 6, 0},
    {RecoveryEvent::HttpsNotFoundBeforeCallback, kEventOffsetFailure, 1, 0},
    {RecoveryEvent::DnsFailed, kEventOffsetFailure, 2, 0},
    {RecoveryEvent::SessionFailed, kEventOffsetFailure, 3, 0},
    {RecoveryEvent::LocalOptionNotFound, kEventOffsetFailure, 4, 0},
    {RecoveryEvent::TlsFailed, kEventOffsetFailure, 5, 0},
    {RecoveryEvent::Unauthorized, kEventOffsetFailure, 6, 0},
    {RecoveryEvent::ImageRefused, kEventOffsetFailure, 7, 0},
    {RecoveryEvent::ServerNotFound, kEventOffsetFailure, 8, 0},
};

constexpr bool EventTableInOrder() {
  UINTN Index = 0;
  for (const RecoveryEventRow &Row : kRecoveryEventTable)
    if (static_cast<UINTN>(Row.Event) != Index++) return false;
  return true;
}
static_assert(EventTableInOrder());

// ----- Routines -----------------------------------------------------------------

// The common opening: the message protocol, when it is there and in mode 0.
// The locate status, or EFI_UNSUPPORTED when GetMode fails or reports another mode.
EFI_STATUS OpenController(MGMT_MESSAGE_PROTOCOL **Protocol);

// The answer check: command 3, the sub-command sent, version 0x10, and the
// nonce echoed at offset 4 when Nonce is given. EFI_DEVICE_ERROR on a mismatch.
EFI_STATUS CheckAnswer(const VOID *Answer, UINT8 SubCommand, const UINT32 *Nonce);

// A fresh 32-bit nonce from RDRAND; EFI_NOT_FOUND when the processor has no
// RDRAND or every attempt failed.
EFI_STATUS DrawNonce(UINT32 *Nonce);

// Sub-command 0x19: the status of the one-way send.
EFI_STATUS SendBootState(UINT32 State);

// Sub-command 0x20: the controller's result code as a status.
EFI_STATUS UpdateCapabilities(UINT32 Capabilities);

// Sub-command 0x21 on an opened controller: the current capability word.
EFI_STATUS ReadCapabilities(MGMT_MESSAGE_PROTOCOL *Protocol, UINT32 *Word);

// Brings the controller's host-owned capability bits in line with the setup
// bytes and CapabilityMask; sends an update only when a bit changes.
EFI_STATUS SyncCapabilities(const ZentorSetupImage &Setup);

// Sub-command 0x22: EFI_INVALID_PARAMETER for more than 10 entries or none,
// EFI_OUT_OF_RESOURCES without a buffer, else the result code as a status.
EFI_STATUS SendBootTargetList(const BootTargetEntry *Entries, UINT16 Count);

// The event message with the caller's bytes 6, 15 and 16.
EFI_STATUS ReportRecoveryEvent(UINT8 Offset, UINT8 Data, UINT8 Detail);

// The one way an event of the table goes out, with no gate of its own.
EFI_STATUS SendRecoveryEvent(RecoveryEvent Event);

// The fetch's gate: progress bit of the record the boot manager gave.
VOID ReportParameterFetchFinished(const BootOptionsRecord &GivenRecord);

// The gate of every later event, and of following the recovery boot at all:
// the driver's own BootOptionsRecord is present, announces boot options
// (0x16) and asks for progress.
bool ProgressReportingRequested();
VOID ReportProgressEvent(RecoveryEvent Event);

// Sub-command 0x23 on an opened controller: fills *Parameters only from an
// answer that passes the check. EFI_NOT_FOUND without a nonce, the send's
// status, or EFI_DEVICE_ERROR.
EFI_STATUS ExchangeRemoteBootParameters(MGMT_MESSAGE_PROTOCOL *Protocol, RemoteBootParameters *Parameters);

// Sub-command 0x24 on an opened controller for trust anchor Index, answered
// in the caller's Buffer (cleared first). EFI_SUCCESS leaves a length of 1 to
// 4100 bytes and a certificate whose outer structure is that of an X.509
// certificate; EFI_INVALID_PARAMETER for any other length or shape.
EFI_STATUS ExchangeTrustAnchor(MGMT_MESSAGE_PROTOCOL *Protocol, UINT32 Index, CertificateBuffer *Buffer);

// True when Bytes[0..Length) is one DER SEQUENCE spanning exactly Length
// bytes whose content is exactly a SEQUENCE, a SEQUENCE and a BIT STRING.
bool IsX509OuterStructure(const UINT8 *Bytes, UINT32 Length);

}  // namespace recovery
