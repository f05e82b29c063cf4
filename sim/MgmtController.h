// The simulated management controller behind the platform's message
// protocol: it answers the recovery driver's requests from its description,
// misbehaves on request, and logs every message in order, as bytes and as a
// user reads it.
//
// It states the controller's side of the wire itself (message layouts, the
// protocol's member positions, the parameter block, the event meanings), so a
// wrong offset in the driver shows as a difference instead of agreeing with
// itself.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/Platform.h"

namespace sim {

inline constexpr EFI_GUID kMgmtMessageProtocolGuid = EfiGuid("3C7BC880-41F8-4869-AEFC-870A3ED28299");

// One TLV record of the parameter block: Length is the value's size unless given.
struct MgmtTlv {
  UINT16 Type = 0;
  std::vector<UINT8> Value;
  std::optional<UINT32> Length;   // a length that disagrees with the value
};

// The parameter block (answer to 0x23) as fields and records.
struct MgmtParameterBlock {
  UINT32 BootType = 0;
  std::string DevicePathText;             // sent with a non-zero length field when not empty
  std::vector<MgmtTlv> Records;
  std::optional<UINT32> TlvCount;         // a count other than Records.size()
  // The 1338 bytes of the block.
  std::vector<UINT8> Bytes() const;
};

// How the controller misbehaves for one sub-command.
enum class MgmtFault {
  None,
  SendFails,          // the send returns EFI_DEVICE_ERROR, nothing answered
  WrongCommand,       // answer byte 0 is 4
  WrongSubCommand,    // answer byte 2 is the sub-command plus one
  WrongVersion,       // answer byte 3 is 0x11
  WrongNonce,         // the nonce echo is off by one
  ShortAnswer,        // only the header (and nonce echo) written; earlier bytes stay
};

struct MgmtConfig {
  UINT32 Mode = 0;
  EFI_STATUS GetModeStatus = EFI_SUCCESS;
  UINT32 CapabilityWord = 0x1F;             // answered to 0x21; 0x20 replaces it on result 0
  UINT32 UpdateResult = 0;                  // result code of 0x20
  UINT32 TargetListResult = 0;              // result code of 0x22
  MgmtParameterBlock Parameters;
  std::vector<std::vector<UINT8>> Certificates;   // index 0 to 3; a missing index is not answered
  std::optional<UINT32> CertificateLength;        // a length field other than the bytes' size
  std::map<UINT8, MgmtFault> Faults;              // by sub-command (0x16 for events)
  // One message alone: the Nth the controller receives (1 = the first, counted
  // over every boot, one-way messages too), whatever its sub-command; it
  // stands over Faults for that message. A one-way message meets SendFails only.
  std::optional<std::pair<std::size_t, MgmtFault>> FaultAtMessage;
};

struct MgmtLogEntry {
  unsigned Boot = 0;             // the platform's boot index when it was sent
  bool OneWay = false;
  std::vector<UINT8> Sent;       // the request as the driver wrote it
  std::vector<UINT8> Answer;     // the bytes the controller wrote back
  std::string Text;              // decoded, as a user reads it
};

class MgmtController {
 public:
  MgmtController();
  ~MgmtController();
  MgmtController(const MgmtController &) = delete;
  MgmtController &operator=(const MgmtController &) = delete;

  // Installs the message protocol on a new handle of this boot.
  void Install(Platform &P);
  // Makes the controller part of the machine: installed now and every boot.
  // Its configuration and log live on across boots, as the controller does.
  void Attach(Platform &P);

  MgmtConfig &Config() { return Config_; }
  const std::vector<MgmtLogEntry> &Log() const { return Log_; }
  std::vector<std::string> Texts() const;
  void ClearLog() { Log_.clear(); }

  // What the controller does with one message; public for the trampolines.
  EFI_STATUS OnSendWithReply(UINTN Instance, UINT8 *Buffer, UINT32 Length, UINT32 *AnswerRoom, UINT8 Host,
                             UINT8 Controller);
  EFI_STATUS OnSendMessage(UINTN Instance, UINT8 *Buffer, UINT32 Length, UINT8 Host, UINT8 Controller);
  EFI_STATUS OnGetMode(UINT32 *Mode);

  static MgmtController &Active();

  // The protocol's table as the platform publishes it: 9 members.
  struct Table {
    void *Members[9];
  };

 private:
  // How the controller misbehaves for the message it is receiving now.
  MgmtFault FaultFor(UINT8 SubCommand);

  MgmtConfig Config_;
  std::vector<MgmtLogEntry> Log_;
  std::size_t Received_ = 0;  // messages received, every boot
  Table Table_{};
};

// The meaning of one event (offset, data, detail) as the controller's user reads it.
std::string MgmtEventText(UINT8 Offset, UINT8 Data, UINT8 Detail);

}  // namespace sim
