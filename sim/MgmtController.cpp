/*
 * Plays the controller's end of the message protocol for a driver under simulation. The
 * constructor claims gActive and fills a table of plain functions; Install publishes that table,
 * and each call through it finds the live object by way of Active. A message is then checked for
 * its route, copied into a log entry, counted by FaultFor, decoded by its sub-command byte and
 * answered from Config_. Configured misbehaviour is applied to the finished answer, so every
 * normal reply is built in one place. Wrong use of the protocol ends in Fault, while simulated
 * failures come back as EFI status codes.
 */
#include "sim/MgmtController.h"

#include <cstdio>
#include <cstring>

#include "sim/Text.h"

namespace sim {

namespace {

// The protocol's functions receive no object pointer, so this is their way to the controller. It
// is set for exactly the lifetime of one MgmtController.
MgmtController *gActive = nullptr;

// The controller's wire: header bytes, sub-commands, buffer sizes.
constexpr UINT8 kRequest = 3;
constexpr UINT8 kEvent = 4;
constexpr UINT8 kVersion = 0x10;
constexpr std::size_t kBlockSize = 1338;
// An 8-byte head (4 header bytes and the nonce echo) in front of the block: 1346 bytes in all.
constexpr std::size_t kParameterAnswerSize = 8 + kBlockSize;
constexpr std::size_t kCertificateArea = 4100;
// Header, nonce echo and length take 12 bytes, then comes the fixed certificate area, then a
// 4-byte last-certificate flag: 4116 bytes whatever the certificate's real size.
constexpr std::size_t kCertificateAnswerSize = 12 + kCertificateArea + 4;
constexpr std::size_t kTargetEntrySize = 408;

// Copies through memcpy because wire fields need not be aligned: target entries start at offset 6,
// for instance. The value is taken in the host's byte order, and the caller must have checked that
// 4 bytes are there.
UINT32 U32At(const UINT8 *Bytes, std::size_t Offset) {
  UINT32 Value;
  std::memcpy(&Value, Bytes + Offset, 4);
  return Value;
}
void PutU32(std::vector<UINT8> &Bytes, std::size_t Offset, UINT32 Value) { std::memcpy(&Bytes[Offset], &Value, 4); }

std::string Hex(UINT32 Value) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "0x%X", Value);
  return Text;
}

// A zero-terminated ASCII field of at most Size bytes.
std::string Field(const UINT8 *Bytes, std::size_t Size) {
  // A field that fills its whole width without a zero is taken at full Size, so the scan stays
  // within it.
  std::size_t Length = 0;
  while (Length < Size && Bytes[Length] != 0) ++Length;
  return std::string(reinterpret_cast<const char *>(Bytes), Length);
}

// Matches the table's calling convention and hands over to the live controller. The casts are
// needed since the protocol passes untyped buffers.
EFI_STATUS EFIAPI SendWithReplyThunk(UINTN Instance, VOID *Buffer, UINT32 Length, UINT32 *AnswerRoom, UINT8 Host,
                                     UINT8 Controller) {
  return MgmtController::Active().OnSendWithReply(Instance, static_cast<UINT8 *>(Buffer), Length, AnswerRoom, Host,
                                                  Controller);
}
EFI_STATUS EFIAPI SendMessageThunk(UINTN Instance, VOID *Buffer, UINT32 Length, UINT8 Host, UINT8 Controller) {
  return MgmtController::Active().OnSendMessage(Instance, static_cast<UINT8 *>(Buffer), Length, Host, Controller);
}
EFI_STATUS EFIAPI GetModeThunk(UINT32 *Mode) { return MgmtController::Active().OnGetMode(Mode); }

// Position counts from 1 while the table index counts from 0, so Members[1] holds UnusedMember<2>.
// One instantiation per slot lets the fault text tell which member was called.
template <int Position>
EFI_STATUS EFIAPI UnusedMember() {
  Fault("MgmtMessageProtocol: member " + std::to_string(Position) + " is not one the recovery driver may call");
}

// Both send paths run this before they look at the buffer, so a misaddressed message stops the run
// without being logged or counted.
void CheckRoute(UINTN Instance, UINT8 Host, UINT8 Controller) {
  if (Instance != 0 || Host != 1 || Controller != 2)
    Fault("MgmtMessageProtocol: message for instance " + std::to_string(Instance) + ", host " +
          std::to_string(Host) + ", controller " + std::to_string(Controller) + " (expected 0, 1, 2)");
}

// Messages sent with no active platform are logged under boot 0 instead of faulting.
unsigned BootNow() {
  const Platform *P = Platform::ActiveOrNull();
  return P != nullptr ? P->BootIndex() : 0;
}

// Renders the request of sub-command 0x22 for the log. Bytes 4 and 5 hold the entry count and the
// entries follow from offset 6, so anything shorter than 6 bytes has no count to read.
std::string TargetListText(const UINT8 *Buffer, UINT32 Length) {
  if (Length < 6) return "target list: truncated";
  UINT16 Count;
  std::memcpy(&Count, Buffer + 4, 2);
  std::string Text = "target list: " + std::to_string(Count) + (Count == 1 ? " entry" : " entries");
  // Lists only entries that lie wholly inside Length, though the heading still gives the claimed
  // Count. With Count 2 and Length 500, the first entry ends at 414 and is shown; the second would
  // end at 822 and is left out.
  for (UINT16 I = 0; I < Count && 6 + (I + 1) * kTargetEntrySize <= Length; ++I) {
    const UINT8 *Entry = Buffer + 6 + I * kTargetEntrySize;
    // Type 1 is a pre-boot application, 2 a Windows recovery environment.
    const UINT32 Type = U32At(Entry, 0);
    const std::string Kind = Type == 1 ? "PBA" : Type == 2 ? "WinRe" : "type " + std::to_string(Type);
    // The two texts sit at 6..105 and 108..407 of the entry, so the second ends exactly at the
    // 408-byte entry size.
    Text += (I == 0 ? ": " : ", ") + Kind + " \"" + Field(Entry + 6, 100) + "\" " + Field(Entry + 108, 300);
  }
  return Text;
}

}  // namespace

// Lays the block out from a zeroed buffer, so whatever is not set here reads as zero. The
// overrides in TlvCount and Record.Length change only the stated numbers; the bytes laid down
// still follow the real records.
std::vector<UINT8> MgmtParameterBlock::Bytes() const {
  std::vector<UINT8> Block(kBlockSize, 0);
  PutU32(Block, 0, BootType);
  if (!DevicePathText.empty()) {
    const UINT16 Length = static_cast<UINT16>(DevicePathText.size());
    std::memcpy(&Block[4], &Length, 2);
    // The text area is 300 bytes, from 6 up to the record count at 306. Longer text is cut here,
    // while the length field keeps the full size, so the two can disagree.
    std::memcpy(&Block[6], DevicePathText.data(), std::min<std::size_t>(DevicePathText.size(), 300));
  }
  PutU32(Block, 306, TlvCount.value_or(static_cast<UINT32>(Records.size())));
  // Records start at 314, which leaves 1338 - 314 = 1024 bytes for them.
  std::size_t Offset = 314;
  for (const MgmtTlv &Record : Records) {
    // Each record costs 8 header bytes plus its value, checked before anything is written. A first
    // record with a 1016-byte value just fits: 314 + 8 + 1016 = 1338.
    if (Offset + 8 + Record.Value.size() > kBlockSize) Fault("MgmtParameterBlock: records exceed the 1024-byte area");
    const UINT16 Type = Record.Type;
    std::memcpy(&Block[Offset + 2], &Type, 2);
    PutU32(Block, Offset + 4, Record.Length.value_or(static_cast<UINT32>(Record.Value.size())));
    if (!Record.Value.empty()) std::memcpy(&Block[Offset + 8], Record.Value.data(), Record.Value.size());
    // Advances by the real value size, not by an overridden Length, so a false length in one
    // record does not move the next one.
    Offset += 8 + Record.Value.size();
  }
  return Block;
}

// Offset picks the group, 5 for progress and 3 for failures, and Data picks the meaning within it.
// Detail changes the wording only for (5, 1). Combinations without a case fall through to
// "unknown" with their numbers still shown.
std::string MgmtEventText(UINT8 Offset, UINT8 Data, UINT8 Detail) {
  std::string Head = "event (" + std::to_string(Offset) + ", " + std::to_string(Data) + ", " +
                     std::to_string(Detail) + ") ";
  if (Offset == 5) {
    switch (Data) {
      case 0: return Head + "parameter fetch finished";
      case 1: {
        const char *Kind = Detail == 2 ? "HTTPS" : Detail == 4 ? "pre-boot application" : Detail == 8 ? "WinRE" : "unknown kind";
        return Head + "boot option created: " + Kind;
      }
      case 2: return Head + "DNS lookup succeeded";
      case 3: return Head + "HTTP session set up";
      case 4: return Head + "download complete";
      case 5: return Head + "recovery boot starting";
      case 6: return Head + "handing over to the loaded image";
    }
  } else if (Offset == 3) {
    switch (Data) {
      case 1: return Head + "failure: HTTPS option not found before any callback";
      case 2: return Head + "failure: DNS lookup";
      case 3: return Head + "failure: HTTP session set-up";
      case 4: return Head + "failure: local recovery option not found";
      case 5: return Head + "failure: TLS session";
      case 6: return Head + "failure: HTTP 401 Unauthorized";
      case 7: return Head + "failure: image refused";
      case 8: return Head + "failure: HTTP 404 Not Found";
    }
  }
  return Head + "unknown";
}

MgmtController::MgmtController() {
  // The protocol functions can reach just one controller, so a second one would silently take over
  // the first one's calls.
  if (gActive != nullptr) Fault("MgmtController: a second controller while one is live");
  gActive = this;
  Table_.Members[0] = reinterpret_cast<void *>(&SendWithReplyThunk);
  Table_.Members[1] = reinterpret_cast<void *>(&UnusedMember<2>);
  Table_.Members[2] = reinterpret_cast<void *>(&SendMessageThunk);
  Table_.Members[3] = reinterpret_cast<void *>(&UnusedMember<4>);
  Table_.Members[4] = reinterpret_cast<void *>(&UnusedMember<5>);
  Table_.Members[5] = reinterpret_cast<void *>(&UnusedMember<6>);
  Table_.Members[6] = reinterpret_cast<void *>(&UnusedMember<7>);
  Table_.Members[7] = reinterpret_cast<void *>(&UnusedMember<8>);
  Table_.Members[8] = reinterpret_cast<void *>(&GetModeThunk);
}

MgmtController::~MgmtController() { gActive = nullptr; }

// Call it exactly once per message: it advances Received_, and FaultAtMessage is matched against
// that count. With FaultAtMessage at 3, the third message gets that fault even if Faults names
// another one for its sub-command.
MgmtFault MgmtController::FaultFor(UINT8 SubCommand) {
  ++Received_;
  if (Config_.FaultAtMessage && Config_.FaultAtMessage->first == Received_) return Config_.FaultAtMessage->second;
  const auto Found = Config_.Faults.find(SubCommand);
  return Found == Config_.Faults.end() ? MgmtFault::None : Found->second;
}

MgmtController &MgmtController::Active() {
  if (gActive == nullptr) Fault("MgmtMessageProtocol called with no simulated controller");
  return *gActive;
}

// The platform is given the address of Table_, so the controller must outlive any use of the
// installed protocol.
void MgmtController::Install(Platform &P) { P.InstallProtocol(kMgmtMessageProtocolGuid, &Table_); }

void MgmtController::Attach(Platform &P) {
  // The hook captures this, so an attached controller has to live as long as the platform can
  // still boot.
  P.OnBoot([this](Platform &M) { Install(M); });
}

std::vector<std::string> MgmtController::Texts() const {
  std::vector<std::string> Texts;
  for (const MgmtLogEntry &Entry : Log_) Texts.push_back(Entry.Text);
  return Texts;
}

EFI_STATUS MgmtController::OnGetMode(UINT32 *Mode) {
  if (Mode == nullptr) Fault("MgmtMessageProtocol.GetMode: no mode pointer");
  // A configured error leaves *Mode untouched.
  if (EFI_ERROR(Config_.GetModeStatus)) return Config_.GetModeStatus;
  *Mode = Config_.Mode;
  return EFI_SUCCESS;
}

EFI_STATUS MgmtController::OnSendMessage(UINTN Instance, UINT8 *Buffer, UINT32 Length, UINT8 Host, UINT8 Controller) {
  CheckRoute(Instance, Host, Controller);
  if (Buffer == nullptr || Length < 4) Fault("MgmtMessageProtocol.SendMessage: no message");
  // The message is copied before decoding, so the log holds the sender's bytes whatever it later
  // does with its buffer.
  MgmtLogEntry Entry{BootNow(), true, std::vector<UINT8>(Buffer, Buffer + Length), {}, {}};
  const UINT8 Sub = Buffer[2];
  // Each known message is recognised by command, sub-command and exact length together; anything
  // else is logged as hex instead of being rejected.
  if (Buffer[0] == kEvent && Sub == 0x16 && Length == 18)
    Entry.Text = MgmtEventText(Buffer[6], Buffer[15], Buffer[16]);
  else if (Buffer[0] == kRequest && Sub == 0x19 && Length == 8)
    Entry.Text = "boot state " + Hex(U32At(Buffer, 4));
  else
    Entry.Text = "one-way message not understood: " + HexBytes(Entry.Sent);
  // Messages that were not understood still count towards FaultAtMessage. Faults other than
  // SendFails alter an answer, and there is none here, so they have no effect.
  const bool Fails = FaultFor(Sub) == MgmtFault::SendFails;
  if (Fails) Entry.Text += " (send failed)";
  Log_.push_back(std::move(Entry));
  return Fails ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS MgmtController::OnSendWithReply(UINTN Instance, UINT8 *Buffer, UINT32 Length, UINT32 *AnswerRoom,
                                           UINT8 Host, UINT8 Controller) {
  CheckRoute(Instance, Host, Controller);
  if (Buffer == nullptr || AnswerRoom == nullptr || Length < 4)
    Fault("MgmtMessageProtocol.SendWithReply: no buffer, answer room or header");
  // Buffer carries the request in and the answer out, so the request must be saved before the
  // answer is copied over it.
  MgmtLogEntry Entry{BootNow(), false, std::vector<UINT8>(Buffer, Buffer + Length), {}, {}};
  const UINT8 Sub = Buffer[2];
  const MgmtFault Misbehave = FaultFor(Sub);

  // The answer, as the controller would write it whole.
  std::vector<UINT8> Answer;
  bool HasNonce = false;
  // Builds the 8-byte answer that carries one result or value; the header bytes are filled in
  // later for all answers alike.
  auto Word = [&](UINT32 Value) {
    Answer.assign(8, 0);
    PutU32(Answer, 4, Value);
  };
  if (Buffer[0] != kRequest || Buffer[3] != kVersion) {
    Entry.Text = "request not understood: " + HexBytes(Entry.Sent);
  } else if (Sub == 0x20 && Length == 8) {
    const UINT32 Requested = U32At(Buffer, 4);
    Entry.Text = "capability update " + Hex(Requested) + ", result " + std::to_string(Config_.UpdateResult);
    // The new word is stored only when the update succeeds and no fault applies. After a faulted
    // 0x20, a 0x21 still reads the old word.
    if (Config_.UpdateResult == 0 && Misbehave == MgmtFault::None) Config_.CapabilityWord = Requested;
    Word(Config_.UpdateResult);
  } else if (Sub == 0x21 && Length == 4) {
    Entry.Text = "capability read " + Hex(Config_.CapabilityWord);
    Word(Config_.CapabilityWord);
  } else if (Sub == 0x22) {
    Entry.Text = TargetListText(Buffer, Length) + ", result " + std::to_string(Config_.TargetListResult);
    Word(Config_.TargetListResult);
  } else if (Sub == 0x23 && Length == 8) {
    Entry.Text = "parameter block request";
    HasNonce = true;
    Answer.assign(kParameterAnswerSize, 0);
    PutU32(Answer, 4, U32At(Buffer, 4));
    const std::vector<UINT8> Block = Config_.Parameters.Bytes();
    std::memcpy(&Answer[8], Block.data(), Block.size());
  } else if (Sub == 0x24 && Length == 12) {
    const UINT32 Index = U32At(Buffer, 8);
    Entry.Text = "trust anchor " + std::to_string(Index) + " request";
    HasNonce = true;
    // A missing index returns at once with a timeout, before any fault handling, but the attempt
    // is still logged.
    if (Index >= Config_.Certificates.size()) {
      Entry.Text += ": no answer";
      Log_.push_back(std::move(Entry));
      return EFI_TIMEOUT;
    }
    const std::vector<UINT8> &Certificate = Config_.Certificates[Index];
    Answer.assign(kCertificateAnswerSize, 0);
    PutU32(Answer, 4, U32At(Buffer, 4));
    // CertificateLength changes only the stated length; the copied bytes and the last flag keep
    // following the real list.
    PutU32(Answer, 8, Config_.CertificateLength.value_or(static_cast<UINT32>(Certificate.size())));
    // An empty certificate may have no storage at all: nothing to copy.
    if (!Certificate.empty()) std::memcpy(&Answer[12], Certificate.data(), std::min(Certificate.size(), kCertificateArea));
    // With three certificates, indexes 0 and 1 carry 0 here and index 2 carries 1.
    PutU32(Answer, 12 + kCertificateArea, Index + 1 == Config_.Certificates.size() ? 1 : 0);
    Entry.Text += ": " + std::to_string(Certificate.size()) + " bytes" +
                  (Index + 1 == Config_.Certificates.size() ? ", last" : "");
  } else {
    Entry.Text = "request not understood: " + HexBytes(Entry.Sent);
  }
  // Every understood request has filled Answer by now, so an empty one means none matched.
  if (Answer.empty()) {
    Log_.push_back(std::move(Entry));
    return EFI_UNSUPPORTED;
  }
  Answer[0] = kRequest;
  // One byte holds only the low part of the size less 2: 8 gives 6, and 1346 gives 1344, which is
  // 0x540, so 0x40.
  Answer[1] = static_cast<UINT8>((Answer.size() - 2) & 0xFF);
  Answer[2] = Sub;
  Answer[3] = kVersion;

  // Runs after the header is complete, so each fault spoils one aspect of an otherwise normal
  // answer.
  switch (Misbehave) {
    case MgmtFault::None: break;
    case MgmtFault::SendFails:
      Entry.Text += " (send failed)";
      Log_.push_back(std::move(Entry));
      return EFI_DEVICE_ERROR;
    case MgmtFault::WrongCommand: Answer[0] = kEvent; break;
    case MgmtFault::WrongSubCommand: Answer[2] = static_cast<UINT8>(Sub + 1); break;
    case MgmtFault::WrongVersion: Answer[3] = 0x11; break;
    case MgmtFault::WrongNonce:
      // Answers without a nonce keep their value word, so this fault does not change them.
      if (HasNonce) PutU32(Answer, 4, U32At(Answer.data(), 4) + 1);
      break;
    case MgmtFault::ShortAnswer: Answer.resize(HasNonce ? 8 : 4); break;
  }
  // Checked after the faults, so a shortened answer needs only its shortened size.
  if (Answer.size() > *AnswerRoom)
    Fault("MgmtMessageProtocol.SendWithReply: sub-command " + Hex(Sub) + " answer of " +
          std::to_string(Answer.size()) + " bytes in a room of " + std::to_string(*AnswerRoom));
  // Buffer bytes past the answer are not cleared: after a short answer the caller still finds its
  // earlier contents there.
  std::memcpy(Buffer, Answer.data(), Answer.size());
  *AnswerRoom = static_cast<UINT32>(Answer.size());
  Entry.Answer = Answer;
  Log_.push_back(std::move(Entry));
  return EFI_SUCCESS;
}

}  // namespace sim
