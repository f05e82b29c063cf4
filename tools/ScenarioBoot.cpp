// The boot parts of a platform description: what a whole recovery boot
// meets besides the controller, the network and the volumes
// (scenarios/recovery-https.json is the sample):
//
//   "recovery-platform": {
//     "boot-options-record": [{"special-command": "0xC2", "progress": true, "keep-secure-boot": false},
//                             null, {"hex": "00000000000000000000000000"}],   one a boot, the last repeating
//     "install": "boot-start" | "by-step",          by-step: the step install-boot-options-record
//     "request-ends": "when-heard",                 the first record stands until the controller heard the end
//     "firmware-hob": {"byte-12": 4, "byte-20": 4, "word-28": "0x400"} | false,
//     "pcd-563": 0}                                 PCD 389 stays with the network section
//   "secure-boot": {"platform-key": true, "switch": 1 | 0 | null,
//                   "refusal": {"network": "EFI_ACCESS_DENIED", "removable-media": ..., "fixed-media": ...}}
//   "boot-options": {"options": [{"number": 1, "description": "Disk", "active": true,
//                                 "path": {"volume": 1, "file": "\\EFI\\BOOT\\BOOTX64.EFI"} | {"hex": "..."},
//                                 "optional-data": "..."}],
//                    "boot-order": [1], "boot-next": 1}
//   "http-server": {"link-up": true,
//                   "dhcp": {"offers": 1, "failure": "EFI_TIMEOUT", "dns-servers": ["192.168.1.1"], "boot-file": "..."},
//                   "session": {"dns": "EFI_SUCCESS", "connect-tcp": ..., "tls-handshake": ..., "init-session": ...},
//                   "server-ca": "3082..." | {"file": "ca.der"},
//                   "resources": [{"url": "https://...", "responses": [
//                       {"code": 200, "body": {"image": {...}} | {"hex": "..."}, "chunks": [1024], "content-length": true,
//                        "headers": [{"name": "X", "value": "y"}]},
//                       {"code": 302, "location": "https://..."}, {"code": 401, "challenge": "Basic"}]}],
//                   "power-loss-after-blocks": 3}
//   steps: "boot-manager" ({"console-lines": true} puts OVMF's "BdsDxe:" lines on the console),
//          "install-boot-options-record"
//
// Each boot's report starts with what the boot manager did and what the
// HTTP server and driver did, and tells the Secure Boot state the boot
// started from; the run ends with the boot options, the recovery settings
// and the trust anchors' owners as the machine holds them.
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include "sim/BootManager.h"
#include "sim/DevicePathText.h"
#include "sim/MgmtController.h"
#include "sim/RecoveryInputs.h"
#include "sim/SecureBoot.h"
#include "sim/Text.h"
#include "tools/ScenarioRecoveryParts.h"
#include "uefi/Protocol/LoadOption.h"
#include "uefi/Protocol/TlsAuthentication.h"

namespace platform_sim {

namespace {

// The state that the sections, the steps and the reporters share, reached through Parts(S). The
// section functions fill it while a description is read, the boot-manager step adds the loader and
// the boot manager if they are still missing, and the reporters read it back after a boot or after
// the run. Loader, Bds, SecureBoot and Inputs stay null until a section or step needs them, so a
// reader tests them first. Loader stands first and is thus destroyed last, as members go in
// reverse order of declaration.
struct BootParts {
  std::unique_ptr<sim::BootImageLoader> Loader;
  std::unique_ptr<sim::BootManager> Bds;
  std::unique_ptr<sim::SecureBootModel> SecureBoot;
  std::unique_ptr<sim::RecoveryInputs> Inputs;
  // An empty optional is a boot with no record, which is not the same as an empty list.
  // RecoveryPlatformSection fills an empty list with one such entry, so that Records[0] exists.
  std::vector<std::optional<sim::BootOptionsRecord>> Records;  // boot i: Records[min(i, last)]
  sim::RecoveryInputs::Install When = sim::RecoveryInputs::Install::AtBootStart;
  // ReportRun prints nothing while this is false, so a scenario without these sections gets no
  // closing block about boot options.
  bool Described = false;  // a section of this file was given
  // "request-ends": "when-heard": the first record stands in every boot until
  // the controller has heard how the recovery ended (the hand-over event 5/6
  // or the boot state 0x1FFFF); from the boot after that one, none.
  bool UntilHeard = false;
};

// The controller heard in an earlier boot how the recovery ended.
bool ControllerHeardTheEnd(unsigned BeforeBoot) {
  // Looks through the controller's log for a message that tells the end. Entries of the boot being
  // started, or of later ones, do not count: an end heard in boot 2 is seen when boot 3 asks, not
  // within boot 2.
  for (const auto &E : sim::MgmtController::Active().Log()) {
    if (E.Boot >= BeforeBoot) continue;
    // The size test comes first, as bytes 4 to 7 are read next. They form a little-endian number:
    // FF FF 01 00 gives 0xFF | 0xFF00 | 0x10000 = 0x1FFFF. The top byte is widened to unsigned
    // before its shift so that a value of 0x80 or more does not reach an int's sign bit.
    if (E.Sent.size() >= 8 && E.Sent[2] == 0x19 &&
        (E.Sent[4] | E.Sent[5] << 8 | E.Sent[6] << 16 | static_cast<UINT32>(E.Sent[7]) << 24) == 0x1FFFF)
      return true;
    // The exact length of 18 keeps index 15 in range and passes over messages of another shape
    // that happen to hold the same bytes.
    if (E.Sent.size() == 18 && E.Sent[2] == 0x16 && E.Sent[6] == 5 && E.Sent[15] == 6) return true;
  }
  return false;
}

// One set a machine, going with the scenario (so it goes before the machine).
BootParts &Parts(Scenario &S) { return MachineParts<BootParts>(S); }

// Made at first use and then kept, because both the secure-boot section and the boot-manager step
// come here. Whichever is first creates it, and refusal policies set by the section are on the
// same loader the step finds.
sim::BootImageLoader &Loader(Scenario &S) {
  BootParts &P = Parts(S);
  if (!P.Loader) P.Loader = std::make_unique<sim::BootImageLoader>(S.Machine);
  return *P.Loader;
}

// The vendor GUID under which ReportRun looks up KelvaneBootSettings. A variable is found by name
// and GUID together, so a change here makes the report say "none".
constexpr EFI_GUID kSettingsGuid = EfiGuid("6F31FBCB-C924-496F-83C6-8FA4F5DC799D");
// The attributes the boot variables are preset with: kept over a reset, and reachable both before
// and after boot services end, as UEFI defines Boot####, BootOrder and BootNext.
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Low byte first, the order UEFI variables use: 0x0102 becomes 02 01. BootOrder and BootNext are
// built from it.
std::vector<UINT8> Le16(UINT16 V) { return {static_cast<UINT8>(V), static_cast<UINT8>(V >> 8)}; }

// Gives a readable text for any outcome: "no path" for no bytes, and the raw bytes in hex when the
// path has no text form, so that a path given as hex still shows up in the report.
std::string PathText(const std::vector<UINT8> &Path) {
  if (Path.empty()) return "no path";
  const auto Text = sim::DevicePathToText(Path.data(), Path.size(), false);
  return Text ? sim::Utf8(*Text) : "a path with no text (" + sim::HexBytes(Path) + ")";
}

// Records that Place states Thing; refused when another place states it.
void State(Scenario &S, const std::string &Thing, const Node &Place) {
  // Keeps a variable from being described in two places. Place.Fail names both: the message
  // carries the earlier place, and the node it is called on is the later one. Callers run this
  // before they preset the variable.
  if (const auto Other = S.StatedAt(Thing)) Place.Fail(Thing + " is already given by " + *Other);
  S.Stated.emplace(Thing, Place.Path());
}

// ----- recovery-platform ---------------------------------------------------------

std::optional<sim::BootOptionsRecord> RecordOf(const Node &Entry) {
  // A null entry is a boot without a record, which the controller then does not get installed as
  // thirteen zero bytes.
  if (Entry.IsNull()) return std::nullopt;
  const Object R = Entry.Members({"special-command", "progress", "keep-secure-boot", "hex"});
  if (const auto Hex = R.Optional("hex")) {
    // The hex form gives the whole record, header included, so a field next to it would have no
    // clear effect and is refused.
    if (R.Has("special-command") || R.Has("progress") || R.Has("keep-secure-boot"))
      R.Fail("a record is \"hex\" or its fields, not both");
    const std::vector<UINT8> Bytes = Hex->Bytes();
    // The copy below writes as many bytes as it is given and checks nothing itself, so the length
    // has to be settled here.
    if (Bytes.size() != 13) Hex->Fail("a boot-options record is 13 bytes, not " + std::to_string(Bytes.size()));
    sim::BootOptionsRecord Record;
    std::copy(Bytes.begin(), Bytes.end(), Record.begin());
    return Record;
  }
  // The record as the controller leaves it: boot options present (0x16),
  // version 0x10, the ASF enterprise number 4542, then the fields given.
  const UINT8 Command = static_cast<UINT8>(R.Number("special-command", 0xFF, 0));
  // The two flags become single bits: "progress" gives 0x10 and "keep-secure-boot" gives 0x02,
  // each in a byte of its own. Left out, both are 0, as is the command.
  sim::BootOptionsRecord Record = sim::BootOptionsRecordBytes(Command, R.Flag("progress", false) ? 0x10 : 0x00,
                                                              R.Flag("keep-secure-boot", false) ? 0x02 : 0x00);
  // Six bytes laid over the start of the record after its fields are built; the seven bytes behind
  // them stay as they were. The enterprise number is big-endian in the last four: 00 00 11 BE is
  // 0x11 * 256 + 0xBE = 4352 + 190 = 4542.
  const UINT8 kHeader[] = {0x16, 0x10, 0x00, 0x00, 0x11, 0xBE};
  std::copy(std::begin(kHeader), std::end(kHeader), Record.begin());
  return Record;
}

std::string RecordText(const std::optional<sim::BootOptionsRecord> &Record) {
  if (!Record) return "none";
  return sim::HexBytes(std::vector<UINT8>(Record->begin(), Record->end()));
}

// Reads the records and the way they are installed, hooks the choice of record into the start of a
// boot, then makes the inputs and declares the PCDs that are still open. The order matters: the
// hook is registered before RecoveryInputs is constructed, and the first record is set before
// StartBoot.
void RecoveryPlatformSection(const Node &Section, Scenario &S) {
  const Object O = Section.Members({"boot-options-record", "install", "request-ends", "firmware-hob", "pcd-563"});
  BootParts &P = Parts(S);
  P.Described = true;
  if (const auto List = O.Optional("boot-options-record")) {
    for (const Node &Entry : List->List()) P.Records.push_back(RecordOf(Entry));
    // A list holding just null passes, since it yields one empty optional. Only a list without
    // entries is refused.
    if (P.Records.empty()) List->Fail("one record a boot (null for none), at least one");
  }
  std::string When = "at the start of the boot";
  if (const auto Install = O.Optional("install")) {
    const std::string Name = Install->Text();
    if (Name == "by-step") {
      P.When = sim::RecoveryInputs::Install::ByStep;
      When = "by the step install-boot-options-record";
    } else if (Name != "boot-start") {
      Install->Fail("\"boot-start\" or \"by-step\", not \"" + Name + "\"");
    }
  }
  if (const auto Ends = O.Optional("request-ends")) {
    if (Ends->Text() != "when-heard") Ends->Fail("\"when-heard\" (or leave it out: one record a boot), not \"" + Ends->Text() + "\"");
    // The hook takes Records.front() in this mode, which needs an entry. The test stands here,
    // before the default entry is added further down, so a default cannot stand in for a record
    // the description left out.
    if (P.Records.empty()) Ends->Fail("\"request-ends\" needs a \"boot-options-record\"");
    P.UntilHeard = true;
  }
  // The record of each boot is chosen before the inputs install it.
  BootParts *Parts = &P;
  // The hook holds a pointer to the shared parts and not a copy, so it sees the Inputs made just
  // below and the default record added at the end of this function.
  S.Machine.OnBoot([Parts](sim::Platform &M) {
    if (!Parts->Inputs || Parts->Records.empty()) return;
    if (Parts->UntilHeard) {
      // The first record is offered again in each boot until an earlier boot's log shows the end.
      // If the controller hears it in boot 2, boots 1 and 2 get the record and boot 3 gets none.
      Parts->Inputs->SetRecord(ControllerHeardTheEnd(M.BootIndex()) ? std::nullopt : Parts->Records.front(), Parts->When);
      return;
    }
    // Boots count from 1, the list from 0. With two records, boot 1 takes min(0, 1) = 0, boot 2
    // takes min(1, 1) = 1, and boot 5 takes min(4, 1) = 1, so the last one repeats.
    const std::size_t I = std::min<std::size_t>(M.BootIndex() - 1, Parts->Records.size() - 1);
    Parts->Inputs->SetRecord(Parts->Records[I], Parts->When);
  });
  P.Inputs = std::make_unique<sim::RecoveryInputs>(S.Machine);

  std::string Hob = "no firmware HOB";
  const auto HobNode = O.Optional("firmware-hob");
  // Only a plain false leaves the HOB out. Left out or true gives the default facts, an object
  // replaces the fields it names, and null, a number or a text gets in here too and is refused by
  // the inner test.
  if (!HobNode || !HobNode->IsFlag() || HobNode->Flag()) {
    sim::MgmtFirmwareFacts Facts;
    if (HobNode && HobNode->IsObject()) {
      const Object H = HobNode->Members({"byte-12", "byte-20", "word-28"});
      // The current value is passed as the default, so a field that is not named keeps what
      // MgmtFirmwareFacts starts with.
      Facts.Byte12 = static_cast<UINT8>(H.Number("byte-12", 0xFF, Facts.Byte12));
      Facts.Byte20 = static_cast<UINT8>(H.Number("byte-20", 0xFF, Facts.Byte20));
      Facts.Word28 = static_cast<UINT32>(H.Number("word-28", 0xFFFFFFFF, Facts.Word28));
    } else if (HobNode && !HobNode->IsFlag()) {
      HobNode->Fail("the firmware HOB's fields {\"byte-12\", \"byte-20\", \"word-28\"}, true or false");
    }
    P.Inputs->AddFirmwareHob(Facts);
    std::ostringstream Text;
    Text << "firmware HOB bytes 12/20 0x" << std::hex << std::uppercase << unsigned(Facts.Byte12) << "/0x"
         << unsigned(Facts.Byte20) << ", word 28 0x" << Facts.Word28;
    Hob = Text.str();
  }

  // This text holds for the case that another place states the PCD. If none does, value_or keeps
  // the empty optional from being read and the branch below replaces the text.
  std::string Pcd563 = "PCD 563 from " + S.StatedAt(PcdThing(sim::kRecoveryPcd563)).value_or("");
  // The PCD is declared here only when no other place states it. If one does, a "pcd-563" in this
  // section is refused even when both values agree.
  if (!S.StatedAt(PcdThing(sim::kRecoveryPcd563))) {
    const UINT64 Value = O.Number("pcd-563", 0xFFFFFFFF, 0);
    S.Machine.Pcd().Declare(sim::kRecoveryPcd563, sim::PcdType::Uint32, Value);
    Pcd563 = "PCD 563 = " + std::to_string(Value);
  } else if (const auto Given = O.Optional("pcd-563")) {
    Given->Fail("PCD 563 is declared by " + *S.StatedAt(PcdThing(sim::kRecoveryPcd563)) + " too; state it in one place");
  }
  // Wireless recovery (PCD 389) is the network section's; without one, and
  // without a declaration, the platform has no wireless path.
  std::string Wireless;
  // Two tests, as the PCD may be stated by a description or already be in the PCD database without
  // that. Either one leaves it alone.
  if (!S.StatedAt(PcdThing(sim::kWirelessPathPcd)) && S.Machine.Pcd().Find(sim::kWirelessPathPcd) == nullptr) {
    S.Machine.Pcd().Declare(sim::kWirelessPathPcd, sim::PcdType::Bool, 0);
    Wireless = ", PCD 389 FALSE (no network section)";
  }
  // Without a list, the scenario runs with no record. The entry makes Records[0] valid on the next
  // line and gives the summary something to print.
  if (P.Records.empty()) P.Records.push_back(std::nullopt);
  // Set by hand for the first boot, so that the inputs hold the record by the time StartBoot is
  // called.
  P.Inputs->SetRecord(P.Records[0], P.When);
  S.Machine.StartBoot();

  std::string Records;
  // Writes, say, "boot 1 <hex>, boot 2 on none": the word "on" marks the last entry as the one
  // that repeats. A single record is written without it.
  for (std::size_t I = 0; I < P.Records.size(); ++I)
    Records += (I == 0 ? "" : ", ") + std::string("boot ") + std::to_string(I + 1) +
               (I + 1 == P.Records.size() && I > 0 ? " on" : "") + " " + RecordText(P.Records[I]);
  S.Setup.push_back("recovery platform: boot-options record " + Records + ", installed " + When + "; " + Hob + ", " +
                    Pcd563 + Wireless);
}

// ----- secure-boot ----------------------------------------------------------------

void SecureBootSection(const Node &Section, Scenario &S) {
  const Object O = Section.Members({"platform-key", "switch", "refusal"});
  BootParts &P = Parts(S);
  P.Described = true;
  P.SecureBoot = std::make_unique<sim::SecureBootModel>(S.Machine);
  const bool Key = O.Flag("platform-key", true);
  if (Key) P.SecureBoot->EnrollPlatformKey();
  // The wording for a description without "switch". The text follows the key, because the switch
  // is said to be created only where a key is enrolled; the branches below replace it when a
  // switch is given.
  std::string Switch = Key ? "SecureBootEnable created as 1" : "SecureBootEnable absent";
  if (const auto Given = O.Optional("switch")) {
    // Null asks for the variable to be absent, which is a state of its own and differs from 0.
    // Leaving "switch" out makes no SetSwitch call.
    if (Given->IsNull()) {
      P.SecureBoot->SetSwitch(std::nullopt);
      Switch = Key ? "SecureBootEnable absent (created as 1 at the first boot)" : "SecureBootEnable absent";
    } else {
      // The argument is the upper limit, so the value is 0 or 1 and the cast loses nothing.
      const UINT8 Value = static_cast<UINT8>(Given->Number(1));
      P.SecureBoot->SetSwitch(Value);
      Switch = "SecureBootEnable " + std::to_string(Value);
    }
  }
  std::string Refusal;
  // Fetched even when no refusal is given, so the loader exists from this section on.
  sim::BootImageLoader &L = Loader(S);
  if (const auto Given = O.Optional("refusal")) {
    const Object R = Given->Members({"network", "removable-media", "fixed-media"});
    const std::pair<const char *, sim::ImageOrigin> kOrigins[] = {{"network", sim::ImageOrigin::Network},
                                                                  {"removable-media", sim::ImageOrigin::RemovableMedia},
                                                                  {"fixed-media", sim::ImageOrigin::FixedMedia}};
    for (const auto &[Name, Origin] : kOrigins) {
      const auto Status = R.Optional(Name);
      if (!Status) continue;
      const std::string Text = Status->Text();
      // EFI_ACCESS_DENIED is accepted without a call, since it is what the loader answers unless
      // told otherwise; EFI_SECURITY_VIOLATION is reached by switching that origin to Defer. An
      // origin that is not named keeps the default and is not listed in the summary.
      if (Text == "EFI_SECURITY_VIOLATION") L.SetPolicy(Origin, sim::ImagePolicy::Defer);
      else if (Text != "EFI_ACCESS_DENIED") Status->Fail("\"EFI_ACCESS_DENIED\" or \"EFI_SECURITY_VIOLATION\", not \"" + Text + "\"");
      Refusal += std::string(", unsigned images from ") + Name + ": " + Text;
    }
  }
  S.Machine.StartBoot();
  S.Setup.push_back(std::string("secure boot: platform key ") + (Key ? "enrolled" : "not enrolled") + ", " + Switch +
                    (Refusal.empty() ? ", unsigned images refused with EFI_ACCESS_DENIED" : Refusal));
}

// ----- images ------------------------------------------------------------------------

}  // namespace

// Turns an image description into a BootImage. Argument has two meanings, chosen by Behaviour: for
// "os-loader" it is a reset type or kStayRunning, for "returns" it is the EFI status handed back.
// So "reset" and "status" are each refused with the other behaviour. It stands outside the unnamed
// namespace and can be called from other sources; ResponseOf uses it here.
sim::BootImage ImageOf(const Node &Value) {
  const Object O = Value.Members({"behaviour", "signed", "reset", "status", "size", "subsystem"});
  sim::BootImage Image;
  Image.Behaviour = O.Has("behaviour") ? O.Required("behaviour").Text() : "os-loader";
  Image.Signed = O.Flag("signed", true);
  if (Image.Behaviour == "os-loader") {
    if (O.Has("status")) O.Required("status").Fail("\"status\" belongs to a \"returns\" image");
    // The loader runs on unless a reset is named; "none" says the same in words and leaves this
    // value.
    Image.Argument = sim::kStayRunning;
    if (const auto Reset = O.Optional("reset"))
      if (Reset->Text() != "none") Image.Argument = ResetNamed(*Reset, "cold, warm, shutdown or none");
  } else if (Image.Behaviour == "returns") {
    if (O.Has("reset")) O.Required("reset").Fail("\"reset\" belongs to an \"os-loader\" image");
    Image.Argument = O.Has("status") ? StatusNamed(O.Required("status")) : EFI_SUCCESS;
  } else {
    // Required finds the member for sure: leaving it out gives "os-loader", which the first branch
    // takes.
    O.Required("behaviour").Fail("\"os-loader\" or \"returns\", not \"" + Image.Behaviour + "\"");
  }
  if (const auto Subsystem = O.Optional("subsystem")) {
    const std::string Name = Subsystem->Text();
    if (Name == "boot-service-driver") Image.Subsystem = sim::kSubsystemBootServiceDriver;
    else if (Name != "application") Subsystem->Fail("\"application\" or \"boot-service-driver\", not \"" + Name + "\"");
  }
  // The limit is 1 << 24, 16777216 bytes. A size left out is passed on as 0.
  Image.FileSize = O.Number("size", 1 << 24, 0);
  return Image;
}

// The counterpart of ImageOf for summaries. Argument is read by the same rule, as a reset type for
// "os-loader" and as a status otherwise. Cold, warm and running on are tested by name, which
// leaves shutdown for the last branch.
std::string ImageText(const sim::BootImage &Image) {
  std::string Text = std::string(Image.Signed ? "signed " : "unsigned ") + Image.Behaviour;
  if (Image.Subsystem == sim::kSubsystemBootServiceDriver) Text += " driver";
  if (Image.Behaviour == "os-loader")
    Text += Image.Argument == sim::kStayRunning ? ", runs on"
            : Image.Argument == EfiResetCold    ? ", resets cold"
            : Image.Argument == EfiResetWarm    ? ", resets warm"
                                                : ", shuts down";
  else
    Text += ", returns " + sim::StatusText(static_cast<EFI_STATUS>(Image.Argument));
  return Text + " image";
}

namespace {

// ----- boot-options ---------------------------------------------------------------

// A file path node (type 4, sub-type 4) naming File.
std::vector<UINT8> FilePathNode(const std::u16string &File) {
  // Four header bytes, then two bytes a character and two for the terminator.
  // "\EFI\BOOT\BOOTX64.EFI" has 21 characters, so the length is 4 + 2 * 22 = 48, written as 30 00.
  // The caller limits the size so that this fits in 16 bits.
  const std::size_t Length = 4 + 2 * (File.size() + 1);
  std::vector<UINT8> Node = {0x04, 0x04, static_cast<UINT8>(Length), static_cast<UINT8>(Length >> 8)};
  for (char16_t C : File) {
    Node.push_back(static_cast<UINT8>(C));
    Node.push_back(static_cast<UINT8>(C >> 8));
  }
  Node.push_back(0);
  Node.push_back(0);
  return Node;
}

// Returns the bytes for the option's path, either as given in hex or built from a volume's path
// and a file node. The hex form is not parsed, so a scenario can also hand over a path of unusual
// shape.
std::vector<UINT8> OptionPath(const Node &Value, Scenario &S) {
  const Object O = Value.Members({"volume", "file", "hex"});
  // Equal answers mean both or neither, and either is refused with the one test.
  if (O.Has("hex") == O.Has("volume")) O.Fail("a path is {\"volume\", \"file\"} or {\"hex\"}, one of them");
  if (const auto Hex = O.Optional("hex")) {
    if (O.Has("file")) O.Required("file").Fail("\"file\" belongs to a \"volume\" path");
    std::vector<UINT8> Bytes = Hex->Bytes();
    // The option's FilePathListLength is 16 bits wide.
    if (Bytes.size() > 0xFFFF) Hex->Fail("a boot option's path is at most 65535 bytes");
    return Bytes;
  }
  const auto &Volumes = RecoveryVolumePaths(S);
  const Node VolumeNode = O.Required("volume");
  const UINT64 Index = VolumeNode.Number(1000);
  // Volumes are numbered from 1, so 0 is refused before Index - 1 is taken; with two volumes, 1
  // and 2 are good.
  if (Index == 0 || Index > Volumes.size())
    VolumeNode.Fail("the storage section describes " + std::to_string(Volumes.size()) + " volumes, numbered from 1");
  const std::vector<UINT8> &Volume = Volumes[Index - 1];
  // An end node is 4 bytes long. The test keeps end() - 4 on the next line from pointing before
  // the start of a shorter path.
  if (Volume.size() < 4) VolumeNode.Fail("volume " + std::to_string(Index) + " has no path");
  std::vector<UINT8> Path(Volume.begin(), Volume.end() - 4);  // without its end node
  const std::u16string File = O.Required("file").Text16();
  if (File.empty() || File[0] != u'\\') O.Required("file").Fail("a file's path starts at the root, with \"\\\"");
  // A node's 16-bit length holds its header, the characters and their terminator.
  if (File.size() > 32764) O.Required("file").Fail("a file path node holds at most 32764 characters");
  const std::vector<UINT8> FileNode = FilePathNode(File);
  Path.insert(Path.end(), FileNode.begin(), FileNode.end());
  // The volume's own end node was taken off above, so the joined path needs one at its end; a
  // reader stops there.
  const std::vector<UINT8> End = sim::EndNode();
  Path.insert(Path.end(), End.begin(), End.end());
  return Path;
}

// Writes the described options and their order straight into the variable store, as the state the
// machine starts with. Each variable is first claimed through State, so two entries with the same
// number are refused and do not overwrite each other.
void BootOptionsSection(const Node &Section, Scenario &S) {
  const Object O = Section.Members({"options", "boot-order", "boot-next"});
  BootParts &P = Parts(S);
  P.Described = true;
  if (const auto Options = O.Optional("options")) {
    for (const Node &Entry : Options->List()) {
      const Object E = Entry.Members({"number", "description", "active", "path", "optional-data", "attributes"});
      const UINT16 Number = static_cast<UINT16>(E.Number("number", 0xFFFF));
      const std::u16string Description = E.Required("description").Text16();
      UINT32 Attributes = E.Flag("active", true) ? LOAD_OPTION_ACTIVE : 0;
      // "attributes" gives the full 32-bit value, active bit included, for cases that "active"
      // cannot express. Both at once could contradict each other.
      if (const auto Given = E.Optional("attributes")) {
        if (E.Has("active")) Given->Fail("\"attributes\" or \"active\", one of them");
        Attributes = static_cast<UINT32>(Given->Number(0xFFFFFFFF));
      }
      const std::vector<UINT8> Path = OptionPath(E.Required("path"), S);
      const std::vector<UINT8> Data = E.Has("optional-data") ? E.Required("optional-data").Bytes() : std::vector<UINT8>{};
      State(S, VariableThing(sim::Utf16(sim::BootOptionName(Number)), gEfiGlobalVariableGuid), Entry);
      S.Machine.Variables().Preset(sim::Utf16(sim::BootOptionName(Number)), gEfiGlobalVariableGuid, kNvBsRt,
                                   sim::LoadOptionBytes(Attributes, Description, Path, Data));
      S.Setup.push_back("boot option " + sim::BootOptionName(Number) + " \"" + sim::Utf8(Description) + "\"" +
                        ((Attributes & LOAD_OPTION_ACTIVE) ? "" : " (inactive)") + ": " + PathText(Path) +
                        (Data.empty() ? "" : ", optional data " + sim::HexBytes(Data)));
    }
  }
  // Packs the numbers as 16-bit little-endian values in list order: [1, 2] becomes 01 00 02 00. An
  // empty list is still preset, with no bytes, and is reported as "empty". The numbers are not
  // matched against "options", so an order can name an option that does not exist.
  auto NumberList = [&](const Node &List, const char *Name) {
    std::vector<UINT8> Bytes;
    std::string Text;
    for (const Node &N : List.List()) {
      const UINT16 Number = static_cast<UINT16>(N.Number(0xFFFF));
      const std::vector<UINT8> B = Le16(Number);
      Bytes.insert(Bytes.end(), B.begin(), B.end());
      Text += (Text.empty() ? "" : ", ") + sim::BootOptionName(Number);
    }
    State(S, VariableThing(sim::Utf16(Name), gEfiGlobalVariableGuid), List);
    S.Machine.Variables().Preset(sim::Utf16(Name), gEfiGlobalVariableGuid, kNvBsRt, Bytes);
    S.Setup.push_back(std::string(Name) + ": " + (Text.empty() ? "empty" : Text));
  };
  if (const auto Order = O.Optional("boot-order")) NumberList(*Order, "BootOrder");
  if (const auto Next = O.Optional("boot-next")) {
    const UINT16 Number = static_cast<UINT16>(Next->Number(0xFFFF));
    State(S, VariableThing(u"BootNext", gEfiGlobalVariableGuid), *Next);
    // BootNext holds a single number, so it is two bytes and not a list.
    S.Machine.Variables().Preset(u"BootNext", gEfiGlobalVariableGuid, kNvBsRt, Le16(Number));
    S.Setup.push_back("BootNext: " + sim::BootOptionName(Number));
  }
}

// ----- http-server ----------------------------------------------------------------

sim::Ipv4Address AddressOf(const Node &Value) {
  const std::string Text = Value.Text();
  sim::Ipv4Address A{};
  unsigned Parts[4];
  char Tail = 0;
  if (std::sscanf(Text.c_str(), "%u.%u.%u.%u%c", &Parts[0], &Parts[1], &Parts[2], &Parts[3], &Tail) != 4 ||
      Parts[0] > 255 || Parts[1] > 255 || Parts[2] > 255 || Parts[3] > 255)
    Value.Fail("\"" + Text + "\" is no IPv4 address (a.b.c.d)");
  for (int I = 0; I < 4; ++I) A[I] = static_cast<UINT8>(Parts[I]);
  return A;
}

// Builds one scripted answer. With a body it starts from HttpOk, without one from a redirect or a
// bare status; extra headers are added last, after those the chosen form brings.
sim::HttpResponseScript ResponseOf(const Node &Value) {
  const Object R = Value.Members({"code", "headers", "body", "chunks", "content-length", "location", "challenge"});
  const unsigned Code = static_cast<unsigned>(R.Number("code", 999, 200));
  // The code was given if this is reached, as the default of 200 passes the test.
  if (Code < 100) R.Required("code").Fail("an HTTP status is 100 to 999");
  sim::HttpResponseScript Response;
  if (const auto Body = R.Optional("body")) {
    const Object B = Body->Members({"image", "hex"});
    // As with a boot option's path, equal answers mean both or neither.
    if (B.Has("image") == B.Has("hex")) B.Fail("a body is {\"image\"} or {\"hex\"}, one of them");
    const std::vector<UINT8> Bytes = B.Has("image") ? sim::BootImageFile(ImageOf(B.Required("image"))) : B.Required("hex").Bytes();
    std::vector<std::size_t> Chunks;
    if (const auto Sizes = R.Optional("chunks"))
      for (const Node &Size : Sizes->List()) {
        Chunks.push_back(Size.Number(1 << 24));
        // A chunk of no bytes would not move the body forward, and in HTTP's chunked coding a zero
        // size marks the end.
        if (Chunks.back() == 0) Size.Fail("a chunk holds at least one byte");
      }
    Response = sim::HttpOk(Bytes, Chunks, R.Flag("content-length", true));
    // Replaces the code HttpOk put in, so that a body can go with another status, such as a 404
    // with an error page.
    Response.Code = Code;
  } else {
    if (R.Has("chunks") || R.Has("content-length")) R.Fail("\"chunks\" and \"content-length\" describe a \"body\"");
    if (const auto Location = R.Optional("location")) Response = sim::HttpRedirect(Code, Location->Text());
    else Response = sim::HttpStatus(Code, R.Has("challenge") ? R.Required("challenge").Text() : std::string());
    if (R.Has("location") && R.Has("challenge")) R.Fail("\"location\" or \"challenge\", one of them");
  }
  if (const auto Headers = R.Optional("headers"))
    for (const Node &H : Headers->List()) {
      const Object F = H.Members({"name", "value"});
      Response.Headers.push_back({F.Required("name").Text(), F.Required("value").Text()});
    }
  return Response;
}

void HttpServerSection(const Node &Section, Scenario &S) {
  const Object O = Section.Members({"link-up", "dhcp", "session", "server-ca", "resources", "power-loss-after-blocks"});
  // The script is handed to the network stack, so that stack has to exist by the time this section
  // is read.
  sim::NetworkStack *Network = RecoveryNetwork(S);
  if (Network == nullptr) Section.Fail("the HTTP server answers the HTTP boot children of a \"network\" section");
  Parts(S).Described = true;
  sim::HttpServerScript Script;
  Script.LinkUp = O.Flag("link-up", true);
  if (const auto Dhcp = O.Optional("dhcp")) {
    const Object D = Dhcp->Members({"offers", "failure", "station-ip", "subnet-mask", "gateway", "server-ip", "dns-servers", "boot-file"});
    // Zero is allowed and describes a server that makes no offer; the upper limit is 16.
    Script.Dhcp.Offers = static_cast<unsigned>(D.Number("offers", 16, 1));
    if (const auto Failure = D.Optional("failure")) Script.Dhcp.Failure = StatusNamed(*Failure);
    if (const auto A = D.Optional("station-ip")) Script.Dhcp.StationIp = AddressOf(*A);
    if (const auto A = D.Optional("subnet-mask")) Script.Dhcp.SubnetMask = AddressOf(*A);
    if (const auto A = D.Optional("gateway")) Script.Dhcp.Gateway = AddressOf(*A);
    if (const auto A = D.Optional("server-ip")) Script.Dhcp.ServerIp = AddressOf(*A);
    // Each goes out in a DHCP option, whose length is one byte.
    if (const auto List = D.Optional("dns-servers")) {
      // An address takes 4 bytes: 63 of them are 252 and fit in the 255 a length byte can state,
      // 64 would be 256.
      if (List->List().size() > 63) List->Fail("a DHCP option holds at most 63 DNS servers");
      for (const Node &A : List->List()) Script.Dhcp.DnsServers.push_back(AddressOf(A));
    }
    if (const auto File = D.Optional("boot-file")) {
      Script.Dhcp.BootFileUri = File->Text();
      if (Script.Dhcp.BootFileUri.size() > 255) File->Fail("a DHCP option holds at most 255 bytes of boot file");
    }
  }
  // A stage that is not named is left as HttpServerScript sets it, so a scenario names just the
  // stage that is to fail.
  if (const auto Session = O.Optional("session")) {
    const Object T = Session->Members({"dns", "connect-tcp", "tls-handshake", "init-session"});
    if (const auto V = T.Optional("dns")) Script.Session.Dns = StatusNamed(*V);
    if (const auto V = T.Optional("connect-tcp")) Script.Session.ConnectTcp = StatusNamed(*V);
    if (const auto V = T.Optional("tls-handshake")) Script.Session.TlsHandshake = StatusNamed(*V);
    if (const auto V = T.Optional("init-session")) Script.Session.InitSession = StatusNamed(*V);
  }
  // An object names a file to read the certificate from; otherwise the value itself is the bytes
  // in hex.
  if (const auto Ca = O.Optional("server-ca"))
    Script.ServerCa = Ca->IsObject() ? FileBytes(Ca->Members({"file"}).Required("file"), S) : Ca->Bytes();
  std::string Urls;
  if (const auto Resources = O.Optional("resources"))
    for (const Node &Entry : Resources->List()) {
      const Object R = Entry.Members({"url", "responses"});
      sim::HttpResource Resource;
      Resource.Url = R.Required("url").Text();
      for (const Node &Response : R.Required("responses").List()) Resource.Responses.push_back(ResponseOf(Response));
      // The last response repeats, so there must be one to repeat.
      if (Resource.Responses.empty()) R.Required("responses").Fail("at least one response (the last one repeats)");
      std::string Codes;
      for (const auto &Response : Resource.Responses) Codes += (Codes.empty() ? "" : " ") + std::to_string(Response.Code);
      Urls += (Urls.empty() ? "" : "; ") + Resource.Url + " answers " + Codes;
      Script.Resources.push_back(std::move(Resource));
    }
  // Left out, the optional stays empty and no power loss is scripted. It is apart from 0, which is
  // a value of its own.
  if (const auto Blocks = O.Optional("power-loss-after-blocks")) Script.PowerLossAfterBlocks = Blocks->Number(1 << 20);
  // The summary is put together before SetHttpServer, because the script is moved away there and
  // its fields can no longer be relied on.
  std::string Line = "HTTP server: " + std::string(Script.LinkUp ? "" : "link down, ") +
                     (Script.Dhcp.Failure ? "DHCP fails with " + sim::StatusText(*Script.Dhcp.Failure)
                                          : std::to_string(Script.Dhcp.Offers) + " DHCP offers") +
                     ", " + std::to_string(Script.Dhcp.DnsServers.size()) + " DNS servers, server CA of " +
                     std::to_string(Script.ServerCa.size()) + " bytes" + (Urls.empty() ? "" : "; " + Urls);
  if (Script.PowerLossAfterBlocks) Line += "; power lost after " + std::to_string(*Script.PowerLossAfterBlocks) + " body blocks";
  Network->SetHttpServer(std::move(Script));
  S.Setup.push_back(Line);
}

// ----- steps and reports ------------------------------------------------------------

using Run = std::function<void(sim::Platform &)>;

void RegisterSteps(Registry &R) {
  R.AddStep("boot-manager",
            "the boot manager: EndOfDxe, connect, the recovery protocol's calls with the platform's record, then "
            "BootNext and BootOrder ({\"console-lines\": true} prints OVMF's \"BdsDxe:\" lines)",
            [](const Node &A, Scenario &S) {
              const Object O = A.Members({"step", "console-lines"});
              BootParts &P = Parts(S);
              // Called for its effect: it makes the loader if no secure-boot section did, so the
              // boot manager has one to load images with.
              Loader(S);
              // One boot manager serves the whole scenario. Its Runs() thus gathers the runs of
              // several boots, which ReportBootManager sorts out by boot number.
              if (!P.Bds) P.Bds = std::make_unique<sim::BootManager>(S.Machine);
              // Changed only when the step says so; a later step without the member keeps the
              // earlier setting.
              if (O.Has("console-lines")) P.Bds->SetConsoleLines(O.Flag("console-lines", false));
              return P.Bds->BdsStep().Run;
            });
  R.AddStep("install-boot-options-record",
            "installs the boot-options record now (recovery-platform \"install\": \"by-step\")",
            [](const Node &A, Scenario &S) {
              A.Members({"step"});
              BootParts *P = &Parts(S);
              return Run([P](sim::Platform &M) {
                // Tested when the step runs and not when it is read, so the section may be read
                // after the step.
                if (!P->Inputs) sim::Fault("install-boot-options-record: no recovery-platform section");
                P->Inputs->InstallRecordStep().Run(M);
              });
            });
}

void ReportBootManager(std::ostream &Out, const sim::BootRecord &Boot, Scenario &S) {
  BootParts &P = Parts(S);
  if (P.Bds)
    for (const sim::BootManager::Run &Run : P.Bds->Runs()) {
      // The boot manager keeps the runs of all boots together; this picks the ones that belong to
      // the boot being reported.
      if (Run.Boot != Boot.Index) continue;
      Out << "  boot manager:\n";
      for (const std::string &Line : Run.Lines) Out << "    " << Line << "\n";
      for (const sim::BootManager::Attempt &A : Run.Attempts) {
        Out << "  tried " << sim::BootOptionName(A.Number) << " \"" << sim::Utf8(A.Description) << "\""
            << (A.FromBootNext ? " (BootNext)" : "");
        // With no resolution there is no load status worth printing, so the line ends here and the
        // rest is passed over.
        if (A.Resolution.empty()) {
          Out << ": the boot ended before the image was loaded\n";
          continue;
        }
        Out << ": resolved by " << A.Resolution << ", load " << sim::StatusText(A.LoadStatus);
        if (A.StartStatus) Out << ", start " << sim::StatusText(*A.StartStatus);
        if (!A.Image.empty()) Out << ", image " << A.Image;
        if (A.EndedBootServices) Out << ", boot services ended";
        // The optional data the image was given: the option's as written in this boot or before.
        std::optional<std::vector<UINT8>> Data;
        const std::u16string Name = sim::Utf16(sim::BootOptionName(A.Number));
        // The loop has no break, so the last matching entry up to this boot wins. Later boots are
        // left out, as they may have changed the option since. Entries without data are passed
        // over, because a deletion leaves nothing to parse.
        for (const auto &W : S.Machine.Variables().Log())
          if (W.Boot <= Boot.Index && W.Name == Name && W.Guid == gEfiGlobalVariableGuid && !W.Data.empty()) Data = W.Data;
        // With no matching log entry, the variable's present content is used.
        if (!Data)
          if (const auto Now = S.Machine.Variables().Get(Name, gEfiGlobalVariableGuid)) Data = Now->Data;
        if (Data)
          if (const auto Option = sim::ParseLoadOption(A.Number, *Data); Option && !Option->OptionalData.empty())
            Out << ", optional data " << sim::HexBytes(Option->OptionalData);
        Out << "\n";
      }
    }
  // Stands apart from the boot manager's part, so HTTP activity is shown even in a boot where no
  // boot manager ran.
  if (sim::NetworkStack *Network = RecoveryNetwork(S)) {
    const std::vector<std::string> Lines = Network->HttpLogTexts(Boot.Index);
    if (!Lines.empty()) Out << "  HTTP boot:\n";
    for (const std::string &Line : Lines) Out << "    " << Line << "\n";
  }
}

// Prints the state kept in the model's history for this boot, not the present one, which a later
// boot may have changed.
void ReportSecureBoot(std::ostream &Out, const sim::BootRecord &Boot, Scenario &S) {
  BootParts &P = Parts(S);
  if (!P.SecureBoot) return;
  for (const auto &State : P.SecureBoot->History())
    if (State.Boot == Boot.Index)
      Out << "  secure boot at the start: SecureBoot " << unsigned(State.SecureBoot) << ", SecureBootEnable "
          << (State.Switch ? std::to_string(*State.Switch) : std::string("absent")) << "\n";
}

void ReportRun(std::ostream &Out, Scenario &S) {
  if (!Parts(S).Described) return;
  const sim::VariableStore &Store = S.Machine.Variables();
  Out << "\nBoot options and recovery state after the last boot:\n";
  for (const auto &V : Store.All()) {
    const std::string Name = sim::Utf8(V.Name);
    // Lets through "Boot" and four upper-case hex digits. The length alone is not enough:
    // "BootNext" has 8 characters too and falls out at its "N".
    if (!(V.Guid == gEfiGlobalVariableGuid) || Name.size() != 8 || Name.rfind("Boot", 0) != 0 ||
        Name.find_first_not_of("0123456789ABCDEF", 4) != std::string::npos)
      continue;
    // The filter above left four hex digits, so stoul cannot throw and the value fits in 16 bits:
    // "001A" gives 26.
    const UINT16 Number = static_cast<UINT16>(std::stoul(Name.substr(4), nullptr, 16));
    const auto Option = sim::ParseLoadOption(Number, V.Data);
    if (!Option) {
      Out << "  " << Name << ": no load option (" << V.Data.size() << " bytes)\n";
      continue;
    }
    Out << "  " << Name << " \"" << sim::Utf8(Option->Description) << "\""
        << ((Option->Attributes & LOAD_OPTION_ACTIVE) ? "" : " (inactive)") << ": " << PathText(Option->FilePath)
        << (Option->OptionalData.empty() ? "" : ", optional data " + sim::HexBytes(Option->OptionalData)) << "\n";
  }
  const auto Order = Store.Get(u"BootOrder", gEfiGlobalVariableGuid);
  Out << "  BootOrder:";
  // No variable and a variable without data are told apart, as a boot manager may treat them
  // differently.
  if (!Order) Out << " none";
  else if (Order->Data.empty()) Out << " empty";
  // Testing I + 1 keeps both bytes of a number in range; a single byte left over at an odd size is
  // not read. The test of Order comes first, as there may be no variable.
  for (std::size_t I = 0; Order && I + 1 < Order->Data.size(); I += 2)
    Out << " " << sim::BootOptionName(static_cast<UINT16>(Order->Data[I] | Order->Data[I + 1] << 8));
  Out << "\n";
  const auto Settings = Store.Get(u"KelvaneBootSettings", kSettingsGuid);
  Out << "  KelvaneBootSettings: " << (Settings ? sim::HexBytes(Settings->Data) : std::string("none")) << "\n";
  const auto Tls = Store.Get(u"TlsCaCertificate", gEfiTlsCaCertificateGuid);
  Out << "  TlsCaCertificate owners:";
  if (!Tls) Out << " none (no variable)";
  // Each list's entries: 28-byte list header, its own header, then entries led by the owner.
  std::size_t Offset = 0, Entries = 0;
  // Walks the signature lists that lie one behind the other in the variable. Fewer than 28 bytes
  // left cannot hold a list header, so the walk stops there.
  while (Tls && Offset + 28 <= Tls->Data.size()) {
    auto Le32 = [&](std::size_t At) {
      return static_cast<UINT32>(Tls->Data[At] | Tls->Data[At + 1] << 8 | Tls->Data[At + 2] << 16 |
                                 static_cast<UINT32>(Tls->Data[At + 3]) << 24);
    };
    // A list header is a 16-byte type GUID followed by three 32-bit sizes: the whole list, its own
    // extra header and one entry.
    const UINT32 ListSize = Le32(Offset + 16), Header = Le32(Offset + 20), Entry = Le32(Offset + 24);
    // These tests keep both loops moving and in range. A list size of 0 would leave Offset where
    // it is for good, and an entry size of 0 would do the same to the inner loop. An entry under
    // 16 bytes cannot hold its owner GUID. ListSize < 28 is tested before ListSize - 28, which
    // would wrap round otherwise.
    if (ListSize < 28 || Offset + ListSize > Tls->Data.size() || Entry < 16 || Header > ListSize - 28) {
      Out << " (a list out of shape at " << Offset << ")";
      break;
    }
    // With a list of 1044 bytes, no extra header and entries of 1016, the one entry runs from 28
    // to 1044; the next would start at 1044 and the loop ends.
    for (std::size_t E = Offset + 28 + Header; E + Entry <= Offset + ListSize; E += Entry, ++Entries) {
      EFI_GUID Owner;
      // Copied and not read through a pointer, as an entry can start at an address that does not
      // suit an EFI_GUID.
      std::memcpy(&Owner, Tls->Data.data() + E, sizeof(Owner));
      Out << " " << sim::GuidText(Owner);
    }
    Offset += ListSize;
  }
  if (Tls && Entries == 0) Out << " none";
  Out << "\n";
  std::size_t Refused = 0;
  // A write counts as refused when its status is an error; the rest, warnings among them, count as
  // stored.
  for (const auto &W : Store.Log())
    if (EFI_ERROR(W.Status)) ++Refused;
  Out << "  variable writes in the run: " << Store.Log().size() << " (" << Store.Log().size() - Refused << " stored, "
      << Refused << " refused)\n";
}

}  // namespace

// Ties the section names, the steps and the reporters to their functions. The names are the keys a
// platform description uses, so changing one here breaks the scenarios that hold it.
void RegisterBootScenarioParts(Registry &R) {
  R.AddSection("recovery-platform",
               "the recovery driver's platform inputs: {\"boot-options-record\" (one a boot, the last repeating), "
               "\"install\", \"request-ends\", \"firmware-hob\", \"pcd-563\"}",
               RecoveryPlatformSection);
  R.AddSection("secure-boot", "Secure Boot: {\"platform-key\", \"switch\", \"refusal\" by image origin}", SecureBootSection);
  R.AddSection("boot-options", "Boot#### at power-on: {\"options\", \"boot-order\", \"boot-next\"}", BootOptionsSection);
  R.AddSection("http-server",
               "the HTTP boot server: {\"link-up\", \"dhcp\", \"session\", \"server-ca\", \"resources\", "
               "\"power-loss-after-blocks\"}",
               HttpServerSection);
  RegisterSteps(R);
  // The place decides where a boot's report shows the text: boot manager and HTTP lines before the
  // console output, the Secure Boot state before the variables.
  R.AddBootReporter(ReportBootManager, ReportPlace::BeforeConsole);
  R.AddBootReporter(ReportSecureBoot, ReportPlace::BeforeVariables);
  R.AddRunReporter(ReportRun);
}

}  // namespace platform_sim
