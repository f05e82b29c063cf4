// The recovery parts of a platform description (scenarios/recovery-*.json
// are the samples):
//
//   "mgmt-controller": {
//     "mode": 0, "get-mode-status": "EFI_SUCCESS",
//     "capability-word": "0x1F", "update-result": 0, "target-list-result": 0,
//     "parameters": {"boot-type": 1, "device-path": "PciRoot(0x0)/...", "tlv-count": 2,
//                    "records": [{"type": 10, "text": "https://..."}, {"type": 30, "hex": "0100", "length": 1}]},
//     "certificates": ["3003...", {"file": "ca.der"}],      index 0 to 3; a file is relative to the description
//     "certificate-length": 0,
//     "faults": {"0x19": "send-fails", "0x21": "short-answer"}}
//   "network": {
//     "load-files": [{"http-boot": "ipv4", "device": 3, "function": 0, "mac": "525400123456"}, {"path": null}],
//     "pci-functions": [{"device": 4, "function": 0, "class": 2, "sub-class": "0x80", "children": ["ipv4"]}],
//     "wireless-macs": [{"path": null}],
//     "profile-sync": "EFI_SUCCESS",                        the connect state (absent: no protocol)
//     "wireless-recovery": true}                            PCD 389
//   "storage": {"volumes": [
//     {"sata-port": 1, "partition": 1, "files": [{"path": "\\EFI\\Microsoft\\Recovery\\BCD", "size": 28672}]},
//     {"usb-port": 2, "partition": 1, "removable": true, "files": [...]},
//     {"path": "7FFF0400", "media-present": false, "block-io": true, "open-volume-status": "EFI_SUCCESS",
//      "files": [{"path": "\\A.efi", "size": 1, "get-info-status": "EFI_DEVICE_ERROR"}]}]}
//   "steps": ["recovery-sync-capabilities", "recovery-fetch-parameters", {"step": "recovery-fetch-trust-anchor", "index": 0}, {"step": "recovery-send-boot-state", "state": "0x1FFFF"},
//             {"step": "recovery-report-event", "situation": "option-created-https"}, "recovery-select-network",
//             {"step": "recovery-send-target-list", "pba": true, "winre": true, "mask": 31},
//             "recovery-provision-trust-anchors", "recovery-remove-trust-anchors"]
//
// After each boot the simulator prints what the controller heard that boot,
// decoded, what each recovery step answered (the chosen network path as
// text), "TlsCaCertificate" when it exists or was written (its lists, and
// whether an HTTPS session would start with it), and the files left open.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "sim/DevicePathText.h"
#include "sim/MgmtController.h"
#include "sim/NetworkStack.h"
#include "sim/Storage.h"
#include "sim/TlsCaCheck.h"
#include "sim/Text.h"
#include "tools/DriverImages.h"
#include "tools/ScenarioRecoveryParts.h"
#include "tools/ScenarioRegistry.h"
#include "uefi/Protocol/ImageAuthentication.h"
#include "uefi/Protocol/TlsAuthentication.h"

namespace platform_sim {

namespace {

// State the recovery sections, steps and reporters share for one scenario. The section functions
// create Controller, Network and Disks, the step closures append to StepLines, and the boot
// reporters read all of it back. A section the description leaves out keeps its pointer null, so
// the reporters test before use. The step closures keep a plain pointer to this struct, so it must
// stay at one address until the last of them has run.
struct RecoveryParts {
  std::unique_ptr<sim::MgmtController> Controller;
  std::unique_ptr<sim::NetworkStack> Network;
  std::unique_ptr<sim::Storage> Disks;
  // Set by the first Parts call, so later calls do not register the boot hook again.
  bool ResetHooked = false;
  std::vector<std::string> StepLines;   // of the boot that is running
  // Holds one entry per volume in the order the description lists them; a volume without a path
  // keeps its place as an empty entry, so positions still match the volume numbers less one.
  std::vector<std::vector<UINT8>> VolumePaths;
};
// The way in for the sections, steps, reporters and outside accessors of these parts. Whichever
// calls first also installs the reset hook, so no caller has to set anything up beforehand.
RecoveryParts &Parts(Scenario &S) {
  RecoveryParts &P = MachineParts<RecoveryParts>(S);
  if (!P.ResetHooked) {
    // The recovery routines' module state starts from load-time values every
    // boot, as a freshly loaded image does.
    P.ResetHooked = true;
    S.Machine.OnBoot([](sim::Platform &) { Recovery().Reset(); });
  }
  return P;
}

// Looks the text up by exact spelling and gathers the names it passes, so a miss can list every
// known one. Nothing follows the Fail call, so Fail must not return; the same holds for the other
// lookups here that end in it.
sim::MgmtFault FaultNamed(const Node &Value) {
  static const std::pair<const char *, sim::MgmtFault> kFaults[] = {
      {"none", sim::MgmtFault::None},
      {"send-fails", sim::MgmtFault::SendFails},
      {"wrong-command", sim::MgmtFault::WrongCommand},
      {"wrong-sub-command", sim::MgmtFault::WrongSubCommand},
      {"wrong-version", sim::MgmtFault::WrongVersion},
      {"wrong-nonce", sim::MgmtFault::WrongNonce},
      {"short-answer", sim::MgmtFault::ShortAnswer},
  };
  const std::string Text = Value.Text();
  std::string Names;
  for (const auto &[Name, Fault] : kFaults) {
    if (Text == Name) return Fault;
    // The separator goes in front of each name but the first: after two misses Names reads "none,
    // send-fails".
    Names += (Names.empty() ? "" : ", ") + std::string(Name);
  }
  Value.Fail("\"" + Text + "\" is not a misbehaviour (known: " + Names + ")");
}

// Reads the section straight into the configuration the new controller owns, then attaches the
// controller to the machine. The size checks mirror the fixed areas of the parameter and
// certificate blocks, so a description that cannot fit is refused here and not cut short later.
void ControllerSection(const Node &Section, Scenario &S) {
  const Object C = Section.Members({"mode", "get-mode-status", "capability-word", "update-result", "target-list-result",
                                    "parameters", "certificates", "certificate-length", "faults"});
  RecoveryParts &P = Parts(S);
  P.Controller = std::make_unique<sim::MgmtController>();
  // A reference into the controller, not a copy: the assignments below change the controller
  // itself.
  sim::MgmtConfig &Config = P.Controller->Config();
  // Number takes the largest value allowed and then the default, so the cast to the field's
  // narrower type drops no bits. A changed field width needs its limit changed with it.
  Config.Mode = static_cast<UINT32>(C.Number("mode", 0xFFFFFFFF, 0));
  if (const auto Status = C.Optional("get-mode-status")) Config.GetModeStatus = StatusNamed(*Status);
  Config.CapabilityWord = static_cast<UINT32>(C.Number("capability-word", 0xFFFFFFFF, 0x1F));
  Config.UpdateResult = static_cast<UINT32>(C.Number("update-result", 0xFFFFFFFF, 0));
  Config.TargetListResult = static_cast<UINT32>(C.Number("target-list-result", 0xFFFFFFFF, 0));

  if (const auto Given = C.Optional("parameters")) {
    const Object Block = Given->Members({"boot-type", "device-path", "tlv-count", "records"});
    Config.Parameters.BootType = static_cast<UINT32>(Block.Number("boot-type", 0xFFFFFFFF, 0));
    if (const auto Path = Block.Optional("device-path")) {
      Config.Parameters.DevicePathText = Path->Text();
      // Counts bytes of the text: 300 pass and 301 fail.
      if (Config.Parameters.DevicePathText.size() > 300) Path->Fail("the block's device path holds 300 characters");
    }
    // Kept apart from the number of records listed below, so a description can state a count that
    // disagrees with them, for example 2 with one record. It is not compared with the list.
    if (const auto Count = Block.Optional("tlv-count")) Config.Parameters.TlvCount = static_cast<UINT32>(Count->Number(0xFFFFFFFF));
    std::size_t Used = 0;
    if (const auto Records = Block.Optional("records")) {
      for (const Node &Entry : Records->List()) {
        const Object R = Entry.Members({"type", "text", "hex", "length"});
        sim::MgmtTlv Record;
        Record.Type = static_cast<UINT16>(R.Number("type", 0xFFFF));
        const auto Text = R.Optional("text");
        const auto Hex = R.Optional("hex");
        // Equal answers mean both were given or neither was; either way the record has no single
        // value.
        if (Text.has_value() == Hex.has_value()) R.Fail("a record's value is \"text\" or \"hex\", one of them");
        if (Text) {
          // Copies the characters alone, with no terminating zero, so a text of 20 characters
          // makes a value of 20 bytes.
          const std::string Value = Text->Text();
          Record.Value.assign(Value.begin(), Value.end());
        } else {
          Record.Value = Hex->Bytes();
        }
        // A stated length does not resize Value; the record then carries a length that may differ
        // from its real bytes, as with "hex": "0100" and "length": 1.
        if (const auto Length = R.Optional("length")) Record.Length = static_cast<UINT32>(Length->Number(0xFFFFFFFF));
        // Each record costs 8 bytes ahead of its value, and the real value size counts, not a
        // stated "length". The value 0100 takes 10 bytes; a single record of 1016 bytes fills the
        // area exactly and passes, while 1017 fails.
        Used += 8 + Record.Value.size();
        if (Used > 1024) Entry.Fail("the records exceed the block's 1024-byte record area");
        Config.Parameters.Records.push_back(std::move(Record));
      }
    }
  }
  if (const auto Certificates = C.Optional("certificates")) {
    const std::vector<Node> Items = Certificates->List();
    // A certificate's place in the list is its trust anchor index, so reordering the list changes
    // which index answers with which certificate.
    if (Items.size() > 4) Certificates->Fail("the controller holds trust anchors 0 to 3, not " + std::to_string(Items.size()));
    for (const Node &Item : Items) {
      // An object names a file to load, anything else is read as the bytes themselves. Both forms
      // meet the same size check below, since it looks at the entry just added.
      if (Item.IsObject()) Config.Certificates.push_back(FileBytes(Item.Members({"file"}).Required("file"), S));
      else Config.Certificates.push_back(Item.Bytes());
      if (Config.Certificates.back().size() > 4100) Item.Fail("a certificate area holds 4100 bytes");
    }
  }
  if (const auto Length = C.Optional("certificate-length")) Config.CertificateLength = static_cast<UINT32>(Length->Number(0xFFFFFFFF));
  if (const auto Faults = C.Optional("faults")) {
    for (const auto &[Name, Value] : Faults->Entries().All()) {
      // The member's name is plain text, so it is wrapped as a node of its own and goes through
      // the same number parsing as a value would. It borrows the value's path, which is where a
      // bad key gets reported.
      const Json KeyText = Name;
      const Node Key(KeyText, Value.Path());
      const UINT64 Sub = Key.Number(0xFF);
      // The accepted keys are hexadecimal and have a gap: 0x16, 0x19 and 0x20 to 0x24. 0x1A is
      // above 0x19 and below 0x20, so it fails; 0x21 meets none of the refusing conditions and
      // passes.
      if (Sub != 0x16 && (Sub < 0x19 || Sub > 0x24 || (Sub > 0x19 && Sub < 0x20)))
        Value.Fail("no sub-command " + Name + " (known: 0x16, 0x19, 0x20 to 0x24)");
      Config.Faults[static_cast<UINT8>(Sub)] = FaultNamed(Value);
    }
  }
  P.Controller->Attach(S.Machine);  // installed in the boot being prepared, and every later boot
  // A stream of its own keeps the hexadecimal format away from the decimal numbers in the same
  // line. The prefix is written by hand so that uppercase touches the digits alone: the default
  // word prints as 0x1F.
  std::ostringstream Word;
  Word << "0x" << std::uppercase << std::hex << Config.CapabilityWord;
  S.Setup.push_back("mgmt-controller: mode " + std::to_string(Config.Mode) + ", capability word " + Word.str() + ", " + std::to_string(Config.Parameters.Records.size()) + " parameter records, " +
                    std::to_string(Config.Certificates.size()) + " certificates, " + std::to_string(Config.Faults.size()) +
                    " misbehaviours");
}

sim::IpVersion VersionNamed(const Node &Value) {
  const std::string Text = Value.Text();
  if (Text == "ipv4") return sim::IpVersion::V4;
  if (Text == "ipv6") return sim::IpVersion::V6;
  Value.Fail("\"" + Text + "\" is not \"ipv4\" or \"ipv6\"");
}

// The size check has to come before the copy, because the copy writes as many bytes as the
// description gave into an array made for six.
sim::MacAddress MacOf(const Node &Value) {
  const std::vector<UINT8> Bytes = Value.Bytes();
  if (Bytes.size() != 6) Value.Fail("a MAC address is 6 bytes, not " + std::to_string(Bytes.size()));
  sim::MacAddress Mac;
  std::copy(Bytes.begin(), Bytes.end(), Mac.begin());
  return Mac;
}

// A path given as hex bytes (the end node included), or null for none. The
// bytes must be one whole path: nodes no shorter than their header, the end
// node last.
std::vector<UINT8> PathOf(const Node &Value) {
  // An empty vector is how these parts say "no path"; StorageSection tests for it when it prints a
  // volume.
  if (Value.IsNull()) return {};
  std::vector<UINT8> Bytes = Value.Bytes();
  // The measured size must equal the number of bytes given, so the path has to account for all of
  // them. 7FFF0400 is the end node alone, four bytes, and is a whole path.
  if (sim::DevicePathSize(Bytes.data(), Bytes.size()) != Bytes.size())
    Value.Fail("a path is whole nodes ending in the end node (7F FF 04 00)");
  return Bytes;
}

// Builds the network stack from its three lists, settles who declares the wireless PCD, and then
// prepares the boot again. The StartBoot call has to stay behind all the additions, since the
// stack is installed from the next boot prepared.
void NetworkSection(const Node &Section, Scenario &S) {
  const Object N = Section.Members({"load-files", "pci-functions", "wireless-macs", "profile-sync", "wireless-recovery"});
  RecoveryParts &P = Parts(S);
  P.Network = std::make_unique<sim::NetworkStack>(S.Machine);
  unsigned LoadFiles = 0, Functions = 0, Macs = 0;
  if (const auto List = N.Optional("load-files")) {
    for (const Node &Entry : List->List()) {
      const Object L = Entry.Members({"http-boot", "device", "function", "mac", "path"});
      // A "path" of null still counts as given: it describes a handle that carries no path, which
      // is different from leaving the member out.
      if (L.Has("http-boot") == L.Has("path")) L.Fail("a load-file handle is an \"http-boot\" child or a \"path\", one of them");
      if (const auto Path = L.Optional("path")) {
        // Refused and not ignored, because these three feed AddHttpBootChild alone and would have
        // no effect on a raw path.
        if (L.Has("device") || L.Has("function") || L.Has("mac"))
          L.Fail("\"device\", \"function\" and \"mac\" belong to an \"http-boot\" child");
        P.Network->AddLoadFile(PathOf(*Path));
      } else {
        const sim::IpVersion Version = VersionNamed(L.Required("http-boot"));
        // The limits are those of a PCI address: 32 devices with 8 functions each. The function
        // defaults to 0, while the device has to be stated.
        P.Network->AddHttpBootChild(static_cast<UINT8>(L.Number("device", 31)), static_cast<UINT8>(L.Number("function", 7, 0)),
                                    MacOf(L.Required("mac")), Version);
      }
      ++LoadFiles;
    }
  }
  if (const auto List = N.Optional("pci-functions")) {
    for (const Node &Entry : List->List()) {
      const Object F = Entry.Members({"device", "function", "class", "sub-class", "children", "mac"});
      std::vector<sim::IpVersion> Children;
      if (const auto Given = F.Optional("children"))
        for (const Node &Child : Given->List()) Children.push_back(VersionNamed(Child));
      // Used for a function that states no "mac"; two such functions share this address, so a
      // description that must tell them apart has to give its own.
      sim::MacAddress Mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x60};
      if (const auto Given = F.Optional("mac")) Mac = MacOf(*Given);
      P.Network->AddPciFunction(static_cast<UINT8>(F.Number("device", 31)), static_cast<UINT8>(F.Number("function", 7, 0)),
                                static_cast<UINT8>(F.Number("class", 0xFF)), static_cast<UINT8>(F.Number("sub-class", 0xFF)),
                                Children, Mac);
      ++Functions;
    }
  }
  if (const auto List = N.Optional("wireless-macs")) {
    for (const Node &Entry : List->List()) {
      P.Network->AddWirelessMac(PathOf(Entry.Members({"path"}).Required("path")));
      ++Macs;
    }
  }
  std::string Sync = "no profile sync protocol";
  if (const auto State = N.Optional("profile-sync")) {
    P.Network->SetProfileSync(StatusNamed(*State));
    Sync = "profile sync connect state " + State->Text();
  }
  // Wireless recovery is PCD 389; a declaration in "pcds" stands when this
  // section does not state it too.
  const auto Stated = N.Optional("wireless-recovery");
  // Absent and false give the same value, but Stated is kept as well, since the conflict check
  // below asks whether the member was written at all.
  const bool Wireless = Stated && Stated->Flag();
  std::string Allowed = Wireless ? ", wireless recovery allowed" : ", wired only";
  // Three outcomes: declared elsewhere and not here, that declaration stays untouched; declared in
  // both places, the description is refused even if the values agree; declared nowhere else, it is
  // declared here as 1 or, by default, 0.
  if (const auto Declared = S.StatedAt(PcdThing(389))) {
    if (Stated)
      Stated->Fail("wireless recovery is PCD 389, which " + *Declared + " declares too; state it in one place");
    Allowed = ", wireless recovery from " + *Declared;
  } else {
    S.Machine.Pcd().Declare(389, sim::PcdType::Bool, Wireless ? 1 : 0);
  }
  // The stack installs its description from the next boot prepared; the
  // boot being prepared is prepared again (it keeps its number).
  S.Machine.StartBoot();
  S.Setup.push_back("network: " + std::to_string(LoadFiles) + " load-file handles, " + std::to_string(Functions) +
                    " PCI functions, " + std::to_string(Macs) + " wireless MAC handles, " + Sync +
                    Allowed);
}

// Gives printable text in every case, so callers can append it unchecked: a null pointer and a
// path that cannot be converted each have wording of their own.
std::string PathText(const void *Path) {
  if (Path == nullptr) return "no path";
  const auto Text = sim::DevicePathToText(Path, 4096, false);
  return Text ? sim::Utf8(*Text) : std::string("a path with no text");
}

// The volume's device path: "path" (bytes, end node included, or null for
// none), or the short forms of a disk partition behind a SATA port or a USB
// port, one of them.
std::vector<UINT8> VolumePath(const Object &V) {
  const bool Sata = V.Has("sata-port"), Usb = V.Has("usb-port"), Raw = V.Has("path");
  // Adds the three answers as 0 or 1, so a total of 1 is the one valid case; 0 means no path was
  // described and 2 or 3 mean competing ones.
  if (int(Sata) + int(Usb) + int(Raw) != 1) V.Fail("a volume's path is \"path\", \"sata-port\" or \"usb-port\", one of them");
  if (Raw) {
    // Raw bytes already spell out the whole path, so a partition number would have nowhere to go.
    if (V.Has("partition")) V.Fail("\"partition\" belongs to a \"sata-port\" or \"usb-port\" volume");
    return PathOf(V.Required("path"));
  }
  const UINT32 Partition = static_cast<UINT32>(V.Number("partition", 128, 1));
  // The default is 1, so a 0 can only have been written in the description. That is why asking for
  // the "partition" member is sure to find the node to blame.
  if (Partition == 0) V.Required("partition").Fail("partitions are numbered from 1");
  if (Sata) return sim::DiskPartitionPath(static_cast<UINT16>(V.Number("sata-port", 0xFFFF)), Partition);
  // PciRoot(0x0)/Pci(0x14,0x0)/USB(Port,0x0)/HD(Partition,...): a stick on the
  // xHCI controller's root port.
  const UINT8 Port = static_cast<UINT8>(V.Number("usb-port", 0xFF));
  // The USB node written out byte by byte, with its length of 6 in the third and fourth bytes, low
  // byte first, and the port in the fifth. Port 2 gives 03 05 06 00 02 00. A change in the number
  // of bytes must change the length too.
  const std::vector<UINT8> UsbNode = {0x03, 0x05, 0x06, 0x00, Port, 0x00};
  // This is the simulator's function that joins nodes into a path, not the PathOf above, which
  // reads a path from the description.
  return sim::PathOf({sim::PciNodePath(0x14, 0x0), UsbNode, sim::HardDriveNode(Partition, 0x800, 0x3B000)});
}

// Turns each described volume into a StorageVolume, writes its setup line, and hands it to the
// storage, which takes it by move. Whatever needs the volume's contents must therefore come before
// AddVolume. An empty list is accepted and reported as such.
void StorageSection(const Node &Section, Scenario &S) {
  const Object Top = Section.Members({"volumes"});
  RecoveryParts &P = Parts(S);
  P.Disks = std::make_unique<sim::Storage>(S.Machine);
  unsigned Number = 0;
  for (const Node &Entry : Top.Required("volumes").List()) {
    const Object V = Entry.Members({"path", "sata-port", "usb-port", "partition", "files", "block-io", "media-present",
                                    "removable", "open-volume-status"});
    sim::StorageVolume Volume;
    Volume.Path = VolumePath(V);
    Volume.HasBlockIo = V.Flag("block-io", true);
    Volume.MediaPresent = V.Flag("media-present", true);
    Volume.Removable = V.Flag("removable", false);
    // Tests whether the members were written, not their values, so even "removable": false is
    // refused next to "block-io": false.
    if (!Volume.HasBlockIo && (V.Has("media-present") || V.Has("removable")))
      V.Fail("\"media-present\" and \"removable\" describe the block I/O media, which \"block-io\": false leaves out");
    if (const auto Status = V.Optional("open-volume-status")) Volume.OpenVolumeStatus = StatusNamed(*Status);
    std::vector<std::string> ImageTexts;  // by file, "" for a file of plain bytes
    if (const auto Files = V.Optional("files")) {
      for (const Node &Item : Files->List()) {
        const Object F = Item.Members({"path", "size", "get-info-status", "image"});
        sim::StorageFile File;
        File.Path = F.Required("path").Text16();
        // The empty test comes first, because the second one reads the first character.
        if (File.Path.empty() || File.Path[0] != u'\\') F.Required("path").Fail("a file's path starts at the root, with \"\\\"");
        // Looks at the files already taken for this volume, so the same path may appear on two
        // different volumes.
        for (const sim::StorageFile &Other : Volume.Files)
          if (sim::Utf8(Other.Path) == sim::Utf8(File.Path)) F.Required("path").Fail("this volume holds the file already");
        // An image file gets real content and takes its size from that content, with "size" passed
        // on as the wanted file size. A plain file has no content, just the number, so there
        // "size" is needed. Both limits are 1 << 24, or 16777216 bytes.
        if (const auto Image = F.Optional("image")) {
          sim::BootImage Described = ImageOf(*Image);
          if (const auto Size = F.Optional("size")) Described.FileSize = Size->Number(1 << 24);
          File.Content = sim::BootImageFile(Described);
          File.Size = File.Content.size();
          // This file is not in Volume.Files yet, so its slot is the current count plus one. With
          // two plain files before it the list grows to 3, the two skipped slots stay empty, and
          // the text lands at index 2.
          ImageTexts.resize(Volume.Files.size() + 1);
          ImageTexts.back() = ImageText(Described);
        } else {
          File.Size = F.Number("size", 1 << 24);
        }
        if (const auto Status = F.Optional("get-info-status")) File.InfoStatus = StatusNamed(*Status);
        Volume.Files.push_back(std::move(File));
      }
    }
    ++Number;
    std::string Line = "storage volume " + std::to_string(Number) + ": " +
                       (Volume.Path.empty() ? std::string("no path") : PathText(Volume.Path.data())) + ", " +
                       std::to_string(Volume.Files.size()) + (Volume.Files.size() == 1 ? " file" : " files");
    if (!Volume.HasBlockIo) Line += ", no block I/O";
    else Line += std::string(Volume.MediaPresent ? ", media present" : ", media absent") + (Volume.Removable ? ", removable" : "");
    if (Volume.OpenVolumeStatus != EFI_SUCCESS) Line += ", OpenVolume " + sim::StatusText(Volume.OpenVolumeStatus);
    // Files after the last image added no slot of their own; growing the list to the file count
    // makes ImageTexts[I] valid for all of them in the loop below.
    ImageTexts.resize(Volume.Files.size());
    for (std::size_t I = 0; I < Volume.Files.size(); ++I) {
      const sim::StorageFile &F = Volume.Files[I];
      Line += "; " + sim::Utf8(F.Path) + " " + std::to_string(F.Size) + " bytes";
      if (!ImageTexts[I].empty()) Line += " (" + ImageTexts[I] + ")";
      if (F.InfoStatus != EFI_SUCCESS) Line += " (GetInfo " + sim::StatusText(F.InfoStatus) + ")";
    }
    S.Setup.push_back(Line);
    // The path is copied here because the next line moves the volume away; swapping the two would
    // store whatever the move left behind.
    P.VolumePaths.push_back(Volume.Path);
    P.Disks->AddVolume(std::move(Volume));
  }
  if (Number == 0) S.Setup.push_back("storage: no volumes");
  // Installed from the next boot prepared; the boot being prepared is
  // prepared again (it keeps its number).
  S.Machine.StartBoot();
}

using Run = std::function<void(sim::Platform &)>;

// Each step has two stages. The outer function reads and checks the step's members and returns a
// closure; the closure does the work later, on the running platform. A bad member is thus reported
// before the step runs. The closures copy the values they need and hold just the pointer P to
// shared state, and each leaves its result in StepLines for the boot reporter.
void RegisterSteps(Registry &R) {
  R.AddStep("recovery-sync-capabilities",
            "SyncCapabilities with the setup bytes {\"https\", \"pba\", \"winre\", \"secure-boot-suspend\"} "
            "(default all on) and \"mask\" (default 31)",
            [](const Node &A, Scenario &S) {
              const Object O = A.Members({"step", "https", "pba", "winre", "secure-boot-suspend", "mask"});
              // The routine reads its switches from a block of 54 setup bytes, of which four are
              // filled here. The order of Names fixes the offsets: "https" at 47, "pba" at 48,
              // "winre" at 49, "secure-boot-suspend" at 50. With "pba": false byte 48 stays 0 and
              // the other three are 1.
              std::vector<UINT8> Setup(54, 0);
              const char *Names[] = {"https", "pba", "winre", "secure-boot-suspend"};
              for (unsigned I = 0; I < 4; ++I) Setup[47 + I] = O.Flag(Names[I], true) ? 1 : 0;
              const UINT8 Mask = static_cast<UINT8>(O.Number("mask", 0xFF, 31));
              RecoveryParts *P = &Parts(S);
              return Run([P, Setup, Mask](sim::Platform &) {
                P->StepLines.push_back("sync capabilities: " + sim::StatusText(Recovery().SyncCapabilities(Setup.data(), Mask)));
              });
            });
  R.AddStep("recovery-send-boot-state", "SendBootState with \"state\" (0, 1 or 0x1FFFF, or any word)",
            [](const Node &A, Scenario &S) {
              const UINT32 State = static_cast<UINT32>(A.Members({"step", "state"}).Number("state", 0xFFFFFFFF));
              RecoveryParts *P = &Parts(S);
              return Run([P, State](sim::Platform &) {
                P->StepLines.push_back("send boot state: " + sim::StatusText(Recovery().SendBootState(State)));
              });
            });
  R.AddStep("recovery-report-event", "sends the event of \"situation\" (a row of the driver's event table)",
            [](const Node &A, Scenario &S) {
              const Node Situation = A.Members({"step", "situation"}).Required("situation");
              const std::string Name = Situation.Text();
              // SendEvent takes a row number, so the name is turned into its position in this
              // list; the list's order must match the event table. The closure keeps Name for the
              // printed line alone.
              const auto &Names = Recovery().Situations;
              unsigned Index = 0;
              while (Index < Names.size() && Names[Index] != Name) ++Index;
              if (Index == Names.size()) {
                std::string Known;
                for (const std::string &N : Names) Known += (Known.empty() ? "" : ", ") + N;
                Situation.Fail("\"" + Name + "\" is not a situation (known: " + Known + ")");
              }
              RecoveryParts *P = &Parts(S);
              return Run([P, Index, Name](sim::Platform &) {
                P->StepLines.push_back("report " + Name + ": " + sim::StatusText(Recovery().SendEvent(Index)));
              });
            });
  R.AddStep("recovery-fetch-parameters", "the 0x23 exchange: prints the status and the block's boot type, path and count",
            [](const Node &A, Scenario &S) {
              A.Members({"step"});
              RecoveryParts *P = &Parts(S);
              return Run([P](sim::Platform &) {
                // The outputs start at zero and empty because the line below prints them whatever
                // the status is, including after an exchange that failed before filling them.
                UINT32 BootType = 0, Count = 0;
                std::string Path;
                const EFI_STATUS Status = Recovery().FetchParameters(&BootType, &Path, &Count);
                P->StepLines.push_back("fetch parameters: " + sim::StatusText(Status) + ", boot type " +
                                       std::to_string(BootType) + ", path \"" + Path + "\", " + std::to_string(Count) +
                                       " records");
              });
            });
  R.AddStep("recovery-fetch-trust-anchor", "the 0x24 exchange for trust anchor \"index\": prints the status and length",
            [](const Node &A, Scenario &S) {
              // Any 32-bit index is let through, not just 0 to 3, so a scenario can also ask for a
              // trust anchor the controller does not hold.
              const UINT32 Index = static_cast<UINT32>(A.Members({"step", "index"}).Number("index", 0xFFFFFFFF));
              RecoveryParts *P = &Parts(S);
              return Run([P, Index](sim::Platform &) {
                UINT32 Length = 0;
                const EFI_STATUS Status = Recovery().FetchTrustAnchor(Index, &Length);
                // The length field is the answer's only when one came.
                const bool Answered = !EFI_ERROR(Status) || Status == EFI_INVALID_PARAMETER;
                P->StepLines.push_back("fetch trust anchor " + std::to_string(Index) + ": " + sim::StatusText(Status) +
                                       (Answered ? ", length " + std::to_string(Length) : std::string()));
              });
            });
  R.AddStep("recovery-select-network", "SelectNetworkDevicePath; prints the status and the chosen path as text",
            [](const Node &A, Scenario &S) {
              A.Members({"step"});
              RecoveryParts *P = &Parts(S);
              return Run([P](sim::Platform &) {
                // Starts as null so that a selection which stores nothing prints "no path" next to
                // its status.
                const void *Path = nullptr;
                const EFI_STATUS Status = Recovery().SelectNetworkDevicePath(&Path);
                P->StepLines.push_back("select network: " + sim::StatusText(Status) + ", " + PathText(Path));
              });
            });
  R.AddStep("recovery-send-target-list",
            "what the driver does when no recovery is requested: the local targets' discoveries as \"pba\" and \"winre\" "
            "(flags, default true) and \"mask\" (default 31) allow, then the target list with the count",
            [](const Node &A, Scenario &S) {
              const Object O = A.Members({"step", "pba", "winre", "mask"});
              const bool Pba = O.Flag("pba", true), WinRe = O.Flag("winre", true);
              const UINT8 Mask = static_cast<UINT8>(O.Number("mask", 0xFF, 31));
              RecoveryParts *P = &Parts(S);
              return Run([P, Pba, WinRe, Mask](sim::Platform &) {
                // Ten entries of 408 bytes, zero-filled; the count starts at 0.
                std::vector<UINT8> List(10 * 408, 0);
                UINT16 Count = 0;
                // Both the step's flag and the mask bit must allow a discovery: 0x2 for PBA, 0x4
                // for WinRE. The default 31 has both bits set; a mask of 4 skips the first and
                // runs the second. Both calls get the same buffer and the same Count, so whatever
                // they add goes out together.
                if (Pba && (Mask & 0x2) != 0)
                  P->StepLines.push_back("discover PBA targets: " +
                                         sim::StatusText(Recovery().DiscoverOemPbaTargets(List.data(), &Count)));
                if (WinRe && (Mask & 0x4) != 0)
                  P->StepLines.push_back("discover WinRE targets: " +
                                         sim::StatusText(Recovery().DiscoverWinReTargets(List.data(), &Count)));
                // Sent whatever the discoveries answered, and also when neither ran; the count is
                // then 0 and the line reads "0 entries".
                const EFI_STATUS Sent = Recovery().SendBootTargetList(List.data(), Count);
                P->StepLines.push_back("send target list: " + sim::StatusText(Sent) + ", " + std::to_string(Count) +
                                       (Count == 1 ? " entry" : " entries"));
              });
            });
  R.AddStep("recovery-provision-trust-anchors", "ProvisionTlsCaCertificates: prints its status",
            [](const Node &A, Scenario &S) {
              A.Members({"step"});
              RecoveryParts *P = &Parts(S);
              return Run([P](sim::Platform &) {
                P->StepLines.push_back("provision trust anchors: " + sim::StatusText(Recovery().ProvisionTrustAnchors()));
              });
            });
  R.AddStep("recovery-remove-trust-anchors",
            "RemoveOwnedTlsCaCertificate for each of the driver's four owner GUIDs: prints each status",
            [](const Node &A, Scenario &S) {
              A.Members({"step"});
              RecoveryParts *P = &Parts(S);
              return Run([P](sim::Platform &) {
                const std::vector<EFI_GUID> &Owners = Recovery().TrustAnchorOwners;
                // A failed removal does not end the loop, so every owner gets its own line and
                // status.
                for (std::size_t I = 0; I < Owners.size(); ++I)
                  P->StepLines.push_back("remove trust anchor " + std::to_string(I) + " (owner " + sim::GuidText(Owners[I]) +
                                         "): " + sim::StatusText(Recovery().RemoveTrustAnchor(&Owners[I])));
              });
            });
}

// Reads four bytes with the lowest first: 1C 00 00 00 gives 28. It does no range check, so the
// caller must make sure that At + 3 lies inside D. The casts come before the shifts to keep the
// top byte out of signed arithmetic.
UINT32 Le32At(const std::vector<UINT8> &D, std::size_t At) {
  return static_cast<UINT32>(D[At]) | static_cast<UINT32>(D[At + 1]) << 8 | static_cast<UINT32>(D[At + 2]) << 16 |
         static_cast<UINT32>(D[At + 3]) << 24;
}

// "TlsCaCertificate" as its reader sees it: each list's type and each entry's
// owner and certificate size, up to the first list out of shape.
void PrintTlsCaLists(std::ostream &Out, const std::vector<UINT8> &D) {
  // Offset is where the current list starts. A list that passes the checks below is at least 28
  // bytes long and no longer than what is left, so Offset always advances, never passes the end,
  // and the loop stops exactly at the data's size.
  std::size_t Offset = 0;
  for (unsigned List = 1; Offset < D.size(); ++List) {
    Out << "    list " << List << " at " << Offset << ": ";
    // A list header is a 16-byte type GUID and three 32-bit sizes, 28 bytes in all. This test is
    // what lets the reads below, which go up to Offset + 27, stay inside the data.
    if (D.size() - Offset < 28) {
      Out << "shorter than its header (" << D.size() - Offset << " bytes left)\n";
      return;
    }
    const UINT32 ListSize = Le32At(D, Offset + 16), HeaderSize = Le32At(D, Offset + 20), EntrySize = Le32At(D, Offset + 24);
    EFI_GUID Type;
    // Copied out, since a list may start at any byte offset and a cast pointer could be misaligned
    // for the GUID.
    std::memcpy(&Type, D.data() + Offset, sizeof(Type));
    const std::size_t First = Offset + 28 + HeaderSize;
    // The order of the tests matters: a list size of at least 28 keeps the later subtractions from
    // wrapping, and an entry size of at least 16 keeps the remainder from dividing by zero. List
    // size 828, header size 0 and entry size 800 leave 800 % 800 = 0, which is one entry.
    if (ListSize < 28 || ListSize > D.size() - Offset || HeaderSize > ListSize - 28 || EntrySize < 16 ||
        (ListSize - 28 - HeaderSize) % EntrySize != 0) {
      Out << "out of shape (list size " << ListSize << ", header size " << HeaderSize << ", entry size " << EntrySize
          << ")\n";
      return;
    }
    Out << (Type == gEfiCertX509Guid ? std::string("X.509") : "type " + sim::GuidText(Type)) << ",";
    // A list that is all header, such as size 28 with header size 0, is in shape but leaves the
    // loop below nothing to print.
    if (First == Offset + ListSize) Out << " no entries";
    for (std::size_t E = First; E < Offset + ListSize; E += EntrySize) {
      EFI_GUID Owner;
      std::memcpy(&Owner, D.data() + E, sizeof(Owner));
      // An entry starts with its 16-byte owner GUID and the certificate is the rest, so an entry
      // size of 800 means 784 certificate bytes.
      Out << (E == First ? " " : ", ") << "owner " << sim::GuidText(Owner) << ", certificate of " << EntrySize - 16 << " bytes";
    }
    Out << "\n";
    Offset += ListSize;
  }
}

// Combines the store's log with its present content. A variable that is absent and was not logged
// in this boot prints nothing; one that is absent but was logged prints "none", which shows a
// removal. The session check that follows reads the store as it stands after the boot.
void ReportTlsCa(std::ostream &Out, const sim::BootRecord &Boot, Scenario &S) {
  const sim::VariableStore &Store = S.Machine.Variables();
  bool Written = false;
  // The log covers other boots too, so the boot index has to match; name and vendor GUID together
  // identify the variable.
  for (const auto &W : Store.Log())
    if (W.Boot == Boot.Index && W.Name == u"TlsCaCertificate" && W.Guid == gEfiTlsCaCertificateGuid) Written = true;
  const auto Now = Store.Get(u"TlsCaCertificate", gEfiTlsCaCertificateGuid);
  if (!Now && !Written) return;
  if (!Now) {
    Out << "  TlsCaCertificate: none\n";
  } else {
    Out << "  TlsCaCertificate: " << Now->Data.size() << " bytes\n";
    PrintTlsCaLists(Out, Now->Data);
  }
  const sim::TlsCaConfiguration Tls = sim::ConfigureTlsCa(Store);
  if (Tls.Status == EFI_SUCCESS)
    Out << "  HTTPS session: would start, " << Tls.Certificates.size()
        << (Tls.Certificates.size() == 1 ? " CA certificate\n" : " CA certificates\n");
  else
    Out << "  HTTPS session: would not start, " << sim::StatusText(Tls.Status) << ": " << Tls.Reason << "\n";
}

// Files still open at the end of the boot, as a pool block still live: a
// file the driver opened is closed again on every path.
void ReportOpenFiles(std::ostream &Out, const sim::Storage &Disks) {
  const std::vector<sim::Storage::OpenFile> Open = Disks.OpenFiles();
  Out << "  files left open: " << (Open.empty() ? "none" : std::to_string(Open.size()));
  // Volume indexes count from 0 here, while the setup lines of StorageSection number volumes from
  // 1; adding 1 lets a reader match the two.
  for (std::size_t I = 0; I < Open.size(); ++I)
    Out << (I == 0 ? ": " : ", ") << "volume " << Open[I].Volume + 1 << " " << sim::Utf8(Open[I].Path);
  Out << "\n";
}

}  // namespace

// Compares with the text StatusText produces, so a description spells a status just as the reports
// print it. A status has to be in kKnown to be usable in a description; one missing there is
// refused and does not appear in the message's list.
EFI_STATUS StatusNamed(const Node &Value) {
  static const EFI_STATUS kKnown[] = {EFI_SUCCESS,     EFI_NOT_FOUND,   EFI_DEVICE_ERROR, EFI_UNSUPPORTED,
                                      EFI_NOT_READY,   EFI_TIMEOUT,     EFI_NOT_STARTED,  EFI_ABORTED,
                                      EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES, EFI_ACCESS_DENIED,
                                      EFI_NO_MEDIA,    EFI_MEDIA_CHANGED, EFI_VOLUME_CORRUPTED,
                                      EFI_SECURITY_VIOLATION, EFI_LOAD_ERROR, EFI_NO_RESPONSE, EFI_NO_MAPPING,
                                      EFI_PROTOCOL_ERROR, EFI_HTTP_ERROR, EFI_ICMP_ERROR, EFI_TFTP_ERROR};
  const std::string Text = Value.Text();
  std::string Names;
  for (EFI_STATUS Status : kKnown) {
    if (sim::StatusText(Status) == Text) return Status;
    Names += (Names.empty() ? "" : ", ") + sim::StatusText(Status);
  }
  Value.Fail("\"" + Text + "\" is not a status (known: " + Names + ")");
}


// Binary mode keeps the bytes as they are on disk, with no newline translation. An absolute path
// in the description replaces the folder, by the rules of the filesystem path operator. An empty
// file gives an empty vector, not a failure.
std::vector<UINT8> FileBytes(const Node &Value, const Scenario &S) {
  const std::filesystem::path Path = std::filesystem::path(S.Folder) / Value.Text();
  std::ifstream In(Path, std::ios::binary);
  if (!In) Value.Fail("cannot read \"" + Value.Text() + "\" (relative to the description)");
  return std::vector<UINT8>(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// Null until the "network" section has been read. The scenario's parts keep ownership, so a caller
// must not delete the pointer.
sim::NetworkStack *RecoveryNetwork(Scenario &S) { return Parts(S).Network.get(); }
// Refers to the live list, which stays empty until the "storage" section has been read and then
// follows the order of its volumes.
const std::vector<std::vector<UINT8>> &RecoveryVolumePaths(Scenario &S) { return Parts(S).VolumePaths; }

// Registers two boot reporters and not one because their output belongs in different places: what
// the controller heard goes before the variables, the rest goes to the default place.
void RegisterRecoveryScenarioParts(Registry &R) {
  R.AddSection("mgmt-controller",
               "the management controller: {\"mode\", \"get-mode-status\", \"capability-word\", \"update-result\", "
               "\"target-list-result\", \"parameters\", \"certificates\", \"certificate-length\", \"faults\"}",
               ControllerSection);
  R.AddSection("network",
               "the network stack: {\"load-files\", \"pci-functions\", \"wireless-macs\", \"profile-sync\", "
               "\"wireless-recovery\"}",
               NetworkSection);
  R.AddSection("storage",
               "volumes with a file system: {\"volumes\": [{\"sata-port\" and \"partition\", \"usb-port\" and "
               "\"partition\", or \"path\"; \"files\", \"block-io\", \"media-present\", \"removable\", "
               "\"open-volume-status\"}]}",
               StorageSection);
  RegisterSteps(R);
  R.AddBootReporter(
      [](std::ostream &Out, const sim::BootRecord &Boot, Scenario &S) {
        RecoveryParts &P = Parts(S);
        if (!P.Controller) return;
        // The controller's log runs across boots, so the entries are filtered by the index of the
        // boot being reported.
        for (const sim::MgmtLogEntry &Entry : P.Controller->Log())
          if (Entry.Boot == Boot.Index) Out << "  controller: " << Entry.Text << "\n";
      },
      ReportPlace::BeforeVariables);
  // Prints what happened before what is left at the end: connects, step results, then the
  // certificate variable and the open files.
  R.AddBootReporter([](std::ostream &Out, const sim::BootRecord &Boot, Scenario &S) {
    RecoveryParts &P = Parts(S);
    if (P.Network) {
      for (const sim::NetworkStack::Connect &C : P.Network->Connects())
        if (C.Boot == Boot.Index)
          Out << "  connect: " << (C.Wireless ? "wireless controller" : "PCI function")
              << (C.Recursive ? ", recursive" : "") << "\n";
    }
    for (const std::string &Line : P.StepLines) Out << "  " << Line << "\n";
    // Step lines carry no boot index, unlike connects and controller entries. Emptying the list
    // here is what keeps them from being printed again after the next boot.
    P.StepLines.clear();
    ReportTlsCa(Out, Boot, S);
    if (P.Disks) ReportOpenFiles(Out, *P.Disks);
  });
}

}  // namespace platform_sim
