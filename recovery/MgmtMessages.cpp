/*
 * Builds the messages exchanged with the management controller, sends them through the platform's
 * message protocol and turns the answers into EFI statuses. A request and its answer share one
 * buffer, so a field holds the outgoing value before the send and the controller's value after it;
 * CheckAnswer runs on the buffer before a value is taken from it. ReadCapabilities and the two
 * Exchange routines expect a protocol that OpenController has already accepted, while the other
 * senders open it themselves. The module state is only read here: the capability mask steers the
 * host-owned bits, and the boot options record decides whether progress events go out.
 */
#include "recovery/MgmtMessages.h"

#include "fwlib/BaseMemory.h"
#include "fwlib/Hardware.h"
#include "fwlib/MemoryAllocation.h"
#include "fwlib/UefiLib.h"
#include "recovery/ModuleState.h"

namespace recovery {

namespace {

constexpr MessageHeader RequestHeader(UINT8 SubCommand, UINTN Length) {
  // The count leaves out the command byte and itself, so an 8-byte message carries 6. Only the low
  // 8 bits survive: a 300-byte list would carry 298 - 256 = 42, so the true length travels in the
  // send call. Length must be at least 2.
  return {kCommandRequest, static_cast<UINT8>((Length - 2) & 0xFF), SubCommand, kMessageVersion};
}

// AnswerRoom is a by-value copy whose address goes to the protocol, so a size written back there
// is lost to the caller. Buffer must therefore hold AnswerRoom bytes even when Length is smaller.
EFI_STATUS SendWithReply(MGMT_MESSAGE_PROTOCOL *Protocol, VOID *Buffer, UINT32 Length, UINT32 AnswerRoom) {
  return Protocol->SendWithReply(kMgmtInstance, Buffer, Length, &AnswerRoom, kMgmtHostAddress,
                                 kMgmtControllerAddress);
}

// The controller's result code of 0x20 and 0x22.
EFI_STATUS ResultCodeStatus(UINT32 Code) {
  if (Code == 0) return EFI_SUCCESS;
  // Codes 1, 4 and 36 share one status, and an unlisted code such as 2 ends as EFI_NOT_FOUND, so
  // callers cannot tell the single codes apart.
  if (Code == 1 || Code == 4 || Code == 36) return EFI_INVALID_PARAMETER;
  return EFI_NOT_FOUND;
}

// One host-owned capability bit: set by bit 0 of its setup byte when the
// platform supports that kind of recovery.
UINT32 HostBit(const ZentorSetupImage &Setup, UINTN SetupOffset, UINT8 MaskBit, UINT32 WordBit) {
  const bool Supported = (gModule.CapabilityMask & MaskBit) != 0;
  // A result of 0 switches the bit off at the controller, because SyncCapabilities clears all four
  // host bits before it ORs these in.
  return Supported && (Setup.Bytes[SetupOffset] & 1) != 0 ? WordBit : 0;
}

// One DER length at Bytes[*Offset] (short form, or long form of 1 to 4
// bytes); false when it does not fit in Limit.
bool ReadDerLength(const UINT8 *Bytes, UINT32 Limit, UINT32 *Offset, UINT32 *Length) {
  // A false return may leave *Offset already advanced, so callers give up at the first failure
  // instead of retrying from there.
  if (*Offset >= Limit) return false;
  const UINT8 First = Bytes[(*Offset)++];
  if ((First & 0x80) == 0) {
    *Length = First;
  } else {
    const UINT32 Count = First & 0x7F;
    // A count of 0 is the indefinite form, which DER does not allow. The subtraction cannot wrap,
    // since *Offset is at most Limit after the one increment above.
    if (Count == 0 || Count > 4 || Limit - *Offset < Count) return false;
    UINT64 Value = 0;
    // Big-endian: the bytes 82 01 0A give Count 2 and a Value of 0x010A, that is 266.
    for (UINT32 I = 0; I < Count; ++I) Value = (Value << 8) | Bytes[(*Offset)++];
    if (Value > 0xFFFFFFFFULL) return false;
    *Length = static_cast<UINT32>(Value);
  }
  // Compared with the room left rather than by adding to *Offset, so a length near 4 GiB cannot
  // wrap around and pass.
  return *Length <= Limit - *Offset;
}

// A DER element with tag Tag at *Offset whose content ends within Limit;
// *Offset moves past it.
bool SkipDerElement(const UINT8 *Bytes, UINT32 Limit, UINT8 Tag, UINT32 *Offset) {
  if (*Offset >= Limit || Bytes[*Offset] != Tag) return false;
  ++*Offset;
  UINT32 Length = 0;
  if (!ReadDerLength(Bytes, Limit, Offset, &Length)) return false;
  *Offset += Length;
  return true;
}

// The SEQUENCE tag includes the constructed bit 0x20; tags are compared as whole bytes.
constexpr UINT8 kDerSequence = 0x30;
constexpr UINT8 kDerBitString = 0x03;

}  // namespace

EFI_STATUS OpenController(MGMT_MESSAGE_PROTOCOL **Protocol) {
  EFI_STATUS Status = fwlib::LocateProtocol(Protocol);
  if (EFI_ERROR(Status)) return Status;
  UINT32 Mode = 0;
  if (EFI_ERROR((*Protocol)->GetMode(&Mode)) || Mode != 0) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

// Answer must hold at least 4 bytes, or 8 when Nonce is given. ByteCount is not compared. The
// fields are copied out, so Answer needs no alignment.
EFI_STATUS CheckAnswer(const VOID *Answer, UINT8 SubCommand, const UINT32 *Nonce) {
  MessageHeader Header;
  CopyMem(&Header, Answer, sizeof(Header));
  if (Header.Command != kCommandRequest || Header.SubCommand != SubCommand || Header.Version != kMessageVersion)
    return EFI_DEVICE_ERROR;
  if (Nonce != nullptr) {
    UINT32 Echo = 0;
    CopyMem(&Echo, static_cast<const UINT8 *>(Answer) + sizeof(MessageHeader), sizeof(Echo));
    if (Echo != *Nonce) return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS DrawNonce(UINT32 *Nonce) { return GetRandomNumber32(Nonce) ? EFI_SUCCESS : EFI_NOT_FOUND; }

// No answer is read, so success speaks for the send alone and not for what the controller made of
// the state.
EFI_STATUS SendBootState(UINT32 State) {
  MGMT_MESSAGE_PROTOCOL *Protocol = nullptr;
  EFI_STATUS Status = OpenController(&Protocol);
  if (EFI_ERROR(Status)) return Status;
  WordMessage Message = {RequestHeader(kSubCommandBootState, sizeof(WordMessage)), State};
  return Protocol->SendMessage(kMgmtInstance, &Message, sizeof(Message), kMgmtHostAddress, kMgmtControllerAddress);
}

EFI_STATUS UpdateCapabilities(UINT32 Capabilities) {
  MGMT_MESSAGE_PROTOCOL *Protocol = nullptr;
  EFI_STATUS Status = OpenController(&Protocol);
  if (EFI_ERROR(Status)) return Status;
  WordMessage Message = {RequestHeader(kSubCommandUpdateCapabilities, sizeof(WordMessage)), Capabilities};
  Status = SendWithReply(Protocol, &Message, sizeof(Message), sizeof(Message));
  if (EFI_ERROR(Status)) return Status;
  Status = CheckAnswer(&Message, kSubCommandUpdateCapabilities, nullptr);
  if (EFI_ERROR(Status)) return Status;
  // The answer has overwritten the message by now: Value is the result code, no longer the
  // capability word that was sent.
  return ResultCodeStatus(Message.Value);
}

EFI_STATUS ReadCapabilities(MGMT_MESSAGE_PROTOCOL *Protocol, UINT32 *Word) {
  WordMessage Message = {};
  Message.Header = RequestHeader(kSubCommandReadCapabilities, sizeof(MessageHeader));
  // Just the 4-byte header goes out, but the answer needs the whole 8-byte message, hence the two
  // different sizes.
  EFI_STATUS Status = SendWithReply(Protocol, &Message, sizeof(MessageHeader), sizeof(Message));
  if (EFI_ERROR(Status)) return Status;
  Status = CheckAnswer(&Message, kSubCommandReadCapabilities, nullptr);
  if (EFI_ERROR(Status)) return Status;
  *Word = Message.Value;
  return EFI_SUCCESS;
}

EFI_STATUS SyncCapabilities(const ZentorSetupImage &Setup) {
  MGMT_MESSAGE_PROTOCOL *Protocol = nullptr;
  EFI_STATUS Status = OpenController(&Protocol);
  if (EFI_ERROR(Status)) return Status;
  UINT32 Current = 0;
  Status = ReadCapabilities(Protocol, &Current);
  if (EFI_ERROR(Status)) return Status;
  constexpr UINT32 kHostBits =
      kControllerHttpsBit | kControllerPbaBit | kControllerWinReBit | kControllerSecureBootSuspendBit;
  // Bits outside the host's four are carried over as the controller reported them. With Current
  // 0x13 and only the PBA bit earned, 0x13 & ~0x1E leaves 0x01 and the result is 0x05, which
  // differs and is sent.
  const UINT32 New = (Current & ~kHostBits) |
                     HostBit(Setup, kHttpsBootEnabledOffset, kCapabilityHttps, kControllerHttpsBit) |
                     HostBit(Setup, kPbaBootEnabledOffset, kCapabilityPba, kControllerPbaBit) |
                     HostBit(Setup, kWinReBootEnabledOffset, kCapabilityWinRe, kControllerWinReBit) |
                     HostBit(Setup, kSecureBootSuspendAllowedOffset, kCapabilitySecureBootSuspend,
                             kControllerSecureBootSuspendBit);
  if (New == Current) return EFI_SUCCESS;
  return UpdateCapabilities(New);
}

EFI_STATUS SendBootTargetList(const BootTargetEntry *Entries, UINT16 Count) {
  // The limit on Count also bounds the size computed below. A Count of 0 with a non-null Entries
  // is accepted and sends an empty list.
  if (Count > kMaxBootTargets || Entries == nullptr) return EFI_INVALID_PARAMETER;
  MGMT_MESSAGE_PROTOCOL *Protocol = nullptr;
  EFI_STATUS Status = OpenController(&Protocol);
  if (EFI_ERROR(Status)) return Status;
  const UINTN Length = sizeof(BootTargetListHeader) + sizeof(BootTargetEntry) * Count;
  // The answer comes back in the same buffer: an empty list's 6 bytes get
  // the room of the 8-byte answer behind them.
  const UINTN Size = Length < sizeof(WordMessage) ? sizeof(WordMessage) : Length;
  auto *Buffer = static_cast<UINT8 *>(AllocateZeroPool(Size));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  const BootTargetListHeader Header = {RequestHeader(kSubCommandBootTargetList, Length), Count};
  CopyMem(Buffer, &Header, sizeof(Header));
  CopyMem(Buffer + sizeof(Header), Entries, sizeof(BootTargetEntry) * Count);
  // Length, not the padded Size, is what goes out; the padding exists for the answer alone.
  Status = SendWithReply(Protocol, Buffer, static_cast<UINT32>(Length), sizeof(WordMessage));
  if (!EFI_ERROR(Status)) Status = CheckAnswer(Buffer, kSubCommandBootTargetList, nullptr);
  if (!EFI_ERROR(Status)) {
    UINT32 Code = 0;
    // The result code sits at offset 4, where the request had its count and the first bytes behind
    // it.
    CopyMem(&Code, Buffer + sizeof(MessageHeader), sizeof(Code));
    Status = ResultCodeStatus(Code);
  }
  // Every path after the allocation reaches this point, which is why the steps above test Status
  // instead of returning early.
  FreePool(Buffer);
  return Status;
}

EFI_STATUS ReportRecoveryEvent(UINT8 Offset, UINT8 Data, UINT8 Detail) {
  MGMT_MESSAGE_PROTOCOL *Protocol = nullptr;
  EFI_STATUS Status = OpenController(&Protocol);
  if (EFI_ERROR(Status)) return Status;
  // ByteCount is 18 - 2 = 16. The caller's three bytes vary; the rest is the same for every event.
  EventMessage Message = {
      .Header = {kCommandEvent, sizeof(EventMessage) - 2, kSubCommandEvent, kMessageVersion},
      .SensorType = 0x0F,
      .EventType = 0x6F,
      .EventOffset = Offset,
      .SourceType = 0x68,
      .Severity = 0x08,
      .SensorDevice = 0xFF,
      .SensorNumber = 0xFF,
      .Entity = 0x22,
      .EntityInstance = 0xFF,
      .EventData1 = 0xAA,
      .EventData2 = 0x30,
      .EventData3 = Data,
      .EventData4 = Detail,
      .EventData5 = 0x00,
  };
  return Protocol->SendMessage(kMgmtInstance, &Message, sizeof(Message), kMgmtHostAddress, kMgmtControllerAddress);
}

EFI_STATUS SendRecoveryEvent(RecoveryEvent Event) {
  // The enumerator's value is the row index, so a new event needs its row at the same position in
  // the table. DnsFailed has value 10 and picks the row that sends offset 3, data 2 and detail 0.
  const RecoveryEventRow &Row = kRecoveryEventTable[static_cast<UINTN>(Event)];
  return ReportRecoveryEvent(Row.Offset, Row.Data, Row.Detail);
}

VOID ReportParameterFetchFinished(const BootOptionsRecord &GivenRecord) {
  // Tests the record passed in, not the one in the module state that later events depend on. The
  // send's status is dropped, so a failed report does not reach the caller.
  if (AsksForProgress(GivenRecord)) SendRecoveryEvent(RecoveryEvent::ParameterFetchFinished);
}

bool ProgressReportingRequested() {
  const BootOptionsRecord *Record = gModule.BootOptionsRecord;
  // The null test must come first, since the record is a pointer that may be unset; the
  // sub-command is tested before the progress bit is consulted.
  return Record != nullptr && Record->SubCommand == kBootOptionsPresent && AsksForProgress(*Record);
}

VOID ReportProgressEvent(RecoveryEvent Event) {
  if (ProgressReportingRequested()) SendRecoveryEvent(Event);
}

EFI_STATUS ExchangeRemoteBootParameters(MGMT_MESSAGE_PROTOCOL *Protocol, RemoteBootParameters *Parameters) {
  UINT32 Nonce = 0;
  EFI_STATUS Status = DrawNonce(&Nonce);
  if (EFI_ERROR(Status)) return Status;
  ParameterBuffer Buffer;
  // Clearing the whole buffer means that a block the answer fills only in part reads as zero in
  // the remainder, not as stack contents.
  ZeroMem(&Buffer, sizeof(Buffer));
  Buffer.Header = RequestHeader(kSubCommandRemoteBootParameters, sizeof(MessageHeader) + sizeof(Nonce));
  Buffer.Nonce = Nonce;
  // Sends 8 bytes, header and nonce, and offers all 1346 bytes of the buffer for the answer.
  Status = SendWithReply(Protocol, &Buffer, sizeof(MessageHeader) + sizeof(Nonce), sizeof(Buffer));
  if (EFI_ERROR(Status)) return Status;
  Status = CheckAnswer(&Buffer, kSubCommandRemoteBootParameters, &Nonce);
  if (EFI_ERROR(Status)) return Status;
  // Copied only after the nonce matched, so on failure the caller's parameters stay as they were.
  CopyMem(Parameters, &Buffer.Block, sizeof(*Parameters));
  return EFI_SUCCESS;
}

EFI_STATUS ExchangeTrustAnchor(MGMT_MESSAGE_PROTOCOL *Protocol, UINT32 Index, CertificateBuffer *Buffer) {
  UINT32 Nonce = 0;
  EFI_STATUS Status = DrawNonce(&Nonce);
  if (EFI_ERROR(Status)) return Status;
  // Cleared, so that a short answer cannot pass off an earlier certificate's bytes.
  ZeroMem(Buffer, sizeof(*Buffer));
  constexpr UINT32 kRequestLength = sizeof(MessageHeader) + 2 * sizeof(UINT32);
  Buffer->Header = RequestHeader(kSubCommandTrustAnchor, kRequestLength);
  Buffer->Nonce = Nonce;
  // This field carries the index out and the certificate length back, so the index can no longer
  // be read from Buffer after an answer.
  Buffer->IndexOrLength = Index;
  Status = SendWithReply(Protocol, Buffer, kRequestLength, sizeof(*Buffer));
  if (EFI_ERROR(Status)) return Status;
  Status = CheckAnswer(Buffer, kSubCommandTrustAnchor, &Nonce);
  if (EFI_ERROR(Status)) return Status;
  // HTTPS fails for every session while one stored certificate is unusable,
  // so nothing that is not shaped as one goes further.
  const UINT32 Length = Buffer->IndexOrLength;
  // Must precede the shape check, which reads up to Length bytes of the certificate area and
  // relies on this bound to stay inside it.
  if (Length == 0 || Length > kCertificateAreaSize) return EFI_INVALID_PARAMETER;
  if (!IsX509OuterStructure(Buffer->Certificate, Length)) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

bool IsX509OuterStructure(const UINT8 *Bytes, UINT32 Length) {
  if (Bytes == nullptr || Length < 2 || Bytes[0] != kDerSequence) return false;
  UINT32 Offset = 1;
  UINT32 Content = 0;
  // The outer length has to account for every byte: 30 82 01 0A leaves Offset at 4 with Content
  // 266, so Length must be 270. The sum cannot overflow, because ReadDerLength has already held
  // Content to the bytes left.
  if (!ReadDerLength(Bytes, Length, &Offset, &Content) || Offset + Content != Length) return false;
  // The calls share Offset and run left to right, each starting where the last element ended.
  // Their contents are skipped unparsed, and the final comparison refuses bytes after the BIT
  // STRING.
  return SkipDerElement(Bytes, Length, kDerSequence, &Offset) && SkipDerElement(Bytes, Length, kDerSequence, &Offset) &&
         SkipDerElement(Bytes, Length, kDerBitString, &Offset) && Offset == Length;
}

}  // namespace recovery
