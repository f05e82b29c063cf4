/*
 * Plays one boot-device-selection pass against the simulated boot and runtime services. RunBds
 * keeps BootNext, connects the controllers, drives the recovery protocol, then hands options one
 * at a time to BootOption until one ends the walk. BootOption gets an image's bytes from
 * FetchImage, loads and starts them, and records each stage in the current Run and Attempt, with
 * Say writing the readable lines. A reset can cut the pass short at a call that does not return,
 * so records are stored before the work they describe goes on. The load-option functions and the
 * wide match work on plain bytes and need no platform.
 */
#include "sim/BootManager.h"

#include <cstring>

#include "sim/BootImages.h"
#include "sim/DevicePathText.h"
#include "sim/RecoveryInputs.h"
#include "sim/Text.h"
#include "uefi/Protocol/BlockIo.h"
#include "uefi/Protocol/LoadFile.h"
#include "uefi/Protocol/LoadOption.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/SimpleFileSystem.h"
#include "uefi/Protocol/StatusCode.h"

namespace sim {
namespace {

// Without the non-volatile bit a variable lasts for the running boot only: BootCurrent is written
// with this set, BootOrder with the next one.
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | kBsRt;
// Four bytes of attributes and two of path-list length stand ahead of the description.
constexpr std::size_t kLoadOptionFixed = 6;

// The length is little-endian at bytes 2 and 3 and counts the 4-byte header: 2C 01 gives 0x012C,
// 300 bytes. The caller must have checked that four bytes are readable.
UINTN NodeLength(const UINT8 *Node) { return Node[2] | Node[3] << 8; }
// An end-of-instance node has the same type but another subtype, so it does not count as the end
// and a walk goes on past it.
bool IsEndNode(const UINT8 *Node) { return Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE; }

std::u16string OptionName16(UINT16 Number) { return Utf16(BootOptionName(Number)); }

// A missing variable and one that cannot be read both come back as std::nullopt, so callers treat
// the two alike.
std::optional<std::vector<UINT8>> ReadVariable(const std::u16string &Name, const EFI_GUID &Guid) {
  UINTN Size = 0;
  // Asking with size 0 makes the service answer EFI_BUFFER_TOO_SMALL and put the needed size in
  // Size; the second call then fetches the data.
  EFI_STATUS Status = gRT->GetVariable(reinterpret_cast<const CHAR16 *>(Name.c_str()), &Guid, nullptr, &Size, nullptr);
  if (Status == EFI_NOT_FOUND) return std::nullopt;
  std::vector<UINT8> Data(Size);
  if (Status == EFI_BUFFER_TOO_SMALL)
    Status = gRT->GetVariable(reinterpret_cast<const CHAR16 *>(Name.c_str()), &Guid, nullptr, &Size, Data.data());
  if (EFI_ERROR(Status)) return std::nullopt;
  Data.resize(Size);
  return Data;
}

// Writing zero bytes with no attributes is how UEFI deletes a variable. Callers ignore the status,
// so a variable that was already absent makes no difference to them.
EFI_STATUS DeleteVariable(const std::u16string &Name) {
  return gRT->SetVariable(reinterpret_cast<const CHAR16 *>(Name.c_str()), &gEfiGlobalVariableGuid, 0, 0, nullptr);
}

// Copies the path with its end node, so the result stays as it was read even if the handle's path
// changes later. It is empty for a handle without a device path; DevicePathSizeOf raises a
// PlatformFault for a malformed one.
std::vector<UINT8> HandlePath(EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path))) || Path == nullptr)
    return {};
  auto Bytes = reinterpret_cast<const UINT8 *>(Path);
  return std::vector<UINT8>(Bytes, Bytes + DevicePathSizeOf(Path));
}

// LocateHandleBuffer's answer as a list (empty when it fails); Protocol NULL: every handle.
std::vector<EFI_HANDLE> LocateHandles(const EFI_GUID *Protocol) {
  UINTN Count = 0;
  EFI_HANDLE *Buffer = nullptr;
  std::vector<EFI_HANDLE> Handles;
  if (EFI_ERROR(gBS->LocateHandleBuffer(Protocol ? ByProtocol : AllHandles, Protocol, nullptr, &Count, &Buffer))) return Handles;
  Handles.assign(Buffer, Buffer + Count);
  // The service allocates the buffer from pool and leaves it to the caller, so it is freed once
  // the handles are copied.
  gBS->FreePool(Buffer);
  return Handles;
}

// The result points into Bytes: it holds only while that vector lives and is not resized.
const EFI_DEVICE_PATH_PROTOCOL *AsPath(const std::vector<UINT8> &Bytes) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data());
}

std::string PathText(const std::vector<UINT8> &Path) {
  auto Text = DevicePathToText(Path.data(), Path.size(), false);
  return Text ? Utf8(*Text) : std::string("<malformed path>");
}

// Bytes that do not parse and images of another subsystem, such as a boot-service driver (11), are
// both turned down.
bool IsApplicationImage(const std::vector<UINT8> &Bytes) {
  auto Image = ParseBootImageFile(Bytes.data(), Bytes.size());
  return Image && Image->Subsystem == kSubsystemApplication;
}

}  // namespace

// ----- Load options ------------------------------------------------------------------

std::optional<LoadOptionView> ParseLoadOption(UINT16 Number, const std::vector<UINT8> &Data) {
  // Worked example: the description "A" and a path of one 4-byte end node make 6 + 4 + 4 = 14
  // bytes. The description loop leaves Offset at 10, the list length 4 fits the 4 bytes left,
  // PathEnd becomes 4 and the optional data is empty.
  if (Data.size() <= kLoadOptionFixed) return std::nullopt;
  LoadOptionView O;
  O.Number = Number;
  // The top byte is widened before its shift because a UINT8 promotes to a signed int, where a
  // value of 0x80 or more would run into the sign bit.
  O.Attributes = Data[0] | Data[1] << 8 | Data[2] << 16 | static_cast<UINT32>(Data[3]) << 24;
  std::size_t ListLength = Data[4] | Data[5] << 8;
  std::size_t Offset = kLoadOptionFixed;
  for (;;) {
    // Both bytes of a character must be there; a single byte left over counts as a missing
    // terminator.
    if (Offset + 1 >= Data.size()) return std::nullopt;
    char16_t C = static_cast<char16_t>(Data[Offset] | Data[Offset + 1] << 8);
    Offset += 2;
    if (C == 0) break;
    O.Description.push_back(C);
  }
  // The loop above never moves Offset past the end of Data, so this subtraction cannot wrap.
  if (ListLength == 0 || ListLength > Data.size() - Offset) return std::nullopt;
  std::size_t PathEnd = 0;
  for (std::size_t At = 0;;) {
    if (At + 4 > ListLength) return std::nullopt;
    const UINT8 *Node = Data.data() + Offset + At;
    UINTN Length = NodeLength(Node);
    // A length below 4 would put the next step inside this node's header, and a length of 0 would
    // keep the walk in place for good.
    if (Length < 4 || At + Length > ListLength) return std::nullopt;
    At += Length;
    // At has already moved past the node, so PathEnd takes in the end node itself.
    if (IsEndNode(Node)) {
      PathEnd = At;
      break;
    }
  }
  // Only the first path is kept, while the optional data starts after the whole list. With a list
  // of 20 bytes whose first path ends at 12, FilePath gets 12 bytes, the next 8 are dropped and
  // OptionalData starts at Offset + 20.
  O.FilePath.assign(Data.begin() + static_cast<std::ptrdiff_t>(Offset), Data.begin() + static_cast<std::ptrdiff_t>(Offset + PathEnd));
  O.OptionalData.assign(Data.begin() + static_cast<std::ptrdiff_t>(Offset + ListLength), Data.end());
  return O;
}

// Writes the layout ParseLoadOption reads. FilePath must bring its own end node and fit a 16-bit
// length, and a zero inside Description would end it early when read back.
std::vector<UINT8> LoadOptionBytes(UINT32 Attributes, const std::u16string &Description, const std::vector<UINT8> &FilePath,
                                   const std::vector<UINT8> &OptionalData) {
  std::vector<UINT8> B;
  for (int I = 0; I < 4; ++I) B.push_back(static_cast<UINT8>(Attributes >> (8 * I)));
  B.push_back(static_cast<UINT8>(FilePath.size()));
  B.push_back(static_cast<UINT8>(FilePath.size() >> 8));
  for (char16_t C : Description) {
    B.push_back(static_cast<UINT8>(C));
    B.push_back(static_cast<UINT8>(C >> 8));
  }
  B.push_back(0);
  B.push_back(0);
  B.insert(B.end(), FilePath.begin(), FilePath.end());
  B.insert(B.end(), OptionalData.begin(), OptionalData.end());
  return B;
}

// The number is four upper-case hex digits, as the variable names require: 10 gives "Boot000A".
std::string BootOptionName(UINT16 Number) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "Boot%04X", Number);
  return Text;
}

// ----- The wide match ----------------------------------------------------------------------

bool MatchHttpBootDevicePath(const std::vector<UINT8> &Handle, const std::vector<UINT8> &Option) {
  // Each side has its own offset, since a skipped Dns node or a Uri of another length moves one
  // side further than the other.
  std::size_t L = 0, R = 0;
  // An empty path already fails at offset 0, so a handle without a device path matches nothing.
  auto NodeAt = [](const std::vector<UINT8> &Path, std::size_t At) -> const UINT8 * {
    if (At + 4 > Path.size()) return nullptr;
    const UINT8 *Node = Path.data() + At;
    UINTN Length = NodeLength(Node);
    return Length < 4 || At + Length > Path.size() ? nullptr : Node;
  };
  for (;;) {
    const UINT8 *Left = NodeAt(Handle, L), *Right = NodeAt(Option, R);
    // A node that is shorter than its header or runs past its path ends the walk as no match.
    if (Left == nullptr || Right == nullptr) return false;
    // Both paths must end in the same round; one being the beginning of the other is no match.
    if (IsEndNode(Left) || IsEndNode(Right)) return IsEndNode(Left) && IsEndNode(Right);
    bool Same = NodeLength(Left) == NodeLength(Right) && std::memcmp(Left, Right, NodeLength(Left)) == 0;
    if (!Same) {
      if (Left[0] != MESSAGING_DEVICE_PATH || Right[0] != MESSAGING_DEVICE_PATH) return false;
      // Example: handle Mac/IPv4/Dns/Uri/End against option Mac/IPv4/Uri/End. In the third round
      // the left Dns node is stepped over, Uri then pairs with Uri whatever their addresses, and
      // the two end nodes meet in the next round.
      if (Left[1] == MSG_DNS_DP) {
        L += NodeLength(Left);
        if ((Left = NodeAt(Handle, L)) == nullptr) return false;
      }
      if (Right[1] == MSG_DNS_DP) {
        R += NodeLength(Right);
        if ((Right = NodeAt(Option, R)) == nullptr) return false;
      }
      // The types are tested again because a skip may have brought up a different kind of node,
      // such as the end node.
      bool Pair = Left[0] == MESSAGING_DEVICE_PATH && Right[0] == MESSAGING_DEVICE_PATH && Left[1] == Right[1] &&
                  (Left[1] == MSG_IPv4_DP || Left[1] == MSG_IPv6_DP || Left[1] == MSG_URI_DP);
      if (!Pair) return false;
    }
    L += NodeLength(Left);
    R += NodeLength(Right);
  }
}

std::string EdkStatusText(EFI_STATUS Status) {
  // The position in the table is the error code, so the reserved entries must stay to keep those
  // after them in place.
  static const char *const kErrors[] = {"Success",           "Load Error",        "Invalid Parameter", "Unsupported",
                                        "Bad Buffer Size",   "Buffer Too Small",  "Not Ready",         "Device Error",
                                        "Write Protected",   "Out of Resources",  "Volume Corrupt",    "Volume Full",
                                        "No Media",          "Media changed",     "Not Found",         "Access Denied",
                                        "No Response",       "No mapping",        "Time out",          "Not started",
                                        "Already started",   "Aborted",           "ICMP Error",        "TFTP Error",
                                        "Protocol Error",    "Incompatible Version", "Security Violation", "CRC Error",
                                        "End of Media",      "Reserved (29)",     "Reserved (30)",     "End of File",
                                        "Invalid Language",  "Compromised Data",  "IP Address Conflict", "HTTP Error"};
  // Bit 63 only marks an error; without it EFI_NOT_FOUND is 14, which selects "Not Found". A code
  // past the table prints as "Error[36]", and a warning as "Warning[1]".
  UINT64 Code = Status & ~(UINT64(1) << 63);
  if (EFI_ERROR(Status) && Code < sizeof(kErrors) / sizeof(kErrors[0])) return kErrors[Code];
  if (Status == EFI_SUCCESS) return kErrors[0];
  char Text[32];
  std::snprintf(Text, sizeof(Text), "%s[%llu]", EFI_ERROR(Status) ? "Error" : "Warning", static_cast<unsigned long long>(Code));
  return Text;
}

// ----- The boot manager ---------------------------------------------------------------------

Step BootManager::BdsStep() {
  // The step captures this object by pointer, so the BootManager must outlive every boot that runs
  // the step.
  return Step{"boot-manager", [this](Platform &) { RunBds(); }};
}

void BootManager::Say(Run &R, const std::string &Line) {
  R.Lines.push_back(Line);
  // Only the lines OVMF itself prints reach the console.
  if (ConsoleLines_ && Line.rfind("BdsDxe: ", 0) == 0 && !P_.BootServicesExited() && gST->ConOut != nullptr) {
    std::u16string Text = Utf16(Line) + u"\r\n";
    gST->ConOut->OutputString(gST->ConOut, reinterpret_cast<CHAR16 *>(Text.data()));
  }
}

void BootManager::RunBds() {
  // The buffers of the previous pass are released here and not after each image, because
  // loaded-image protocols hold raw pointers into them.
  LoadOptions_.clear();
  // The Run is stored before any work, so a reset in mid-pass leaves what was noted so far, with
  // the result still Interrupted.
  Runs_.push_back(Run{});
  Run &R = Runs_.back();
  R.Boot = P_.BootIndex();

  // BootNext is taken before any platform hook can write a new one.
  std::optional<UINT16> BootNext;
  // The number is little-endian: 03 00 means Boot0003. A value of another size leaves BootNext
  // unset here, and the variable is then not deleted below either.
  if (auto Next = ReadVariable(u"BootNext", gEfiGlobalVariableGuid); Next && Next->size() == 2)
    BootNext = static_cast<UINT16>((*Next)[0] | (*Next)[1] << 8);

  P_.SignalEventGroup(gEfiEndOfDxeEventGroupGuid);
  // The handle list is a snapshot; the recursive flag is what reaches child handles created while
  // connecting. The status is ignored, since many handles have no driver to connect.
  for (EFI_HANDLE Handle : LocateHandles(nullptr)) gBS->ConnectController(Handle, nullptr, nullptr, TRUE);

  CallRecoveryProtocol(R);

  if (BootNext) {
    // Deleted before the attempt, so an image that resets the machine does not get the same option
    // chosen again at the next boot.
    DeleteVariable(u"BootNext");
    if (auto Data = ReadVariable(OptionName16(*BootNext), gEfiGlobalVariableGuid)) {
      if (auto Option = ParseLoadOption(*BootNext, *Data)) {
        // A failed attempt falls through to BootOrder, where the same option is tried once more if
        // it is listed.
        if (BootOption(R, *Option, true)) return;
      } else {
        Say(R, "BootNext " + BootOptionName(*BootNext) + " is no load option: skipped");
      }
    } else {
      Say(R, "BootNext " + BootOptionName(*BootNext) + " does not exist: skipped");
    }
  }

  // The list is built once, after the BootNext attempt: changes to BootOrder made by the recovery
  // protocol or the BootNext image count, those made by an image started in this loop do not.
  for (const LoadOptionView &Option : BootOrderOptions(R)) {
    // Attributes 0x00000001 pass; 0x00000101 are active too, but their category is application and
    // the option is skipped.
    if ((Option.Attributes & LOAD_OPTION_ACTIVE) == 0 || (Option.Attributes & LOAD_OPTION_CATEGORY) != LOAD_OPTION_CATEGORY_BOOT) {
      Say(R, BootOptionName(Option.Number) + " \"" + Utf8(Option.Description) + "\" is not an active boot option: skipped");
      continue;
    }
    if (BootOption(R, Option, false)) return;
  }
  R.Result = Outcome::NoBootableOption;
  Say(R, "BdsDxe: No bootable option or device was found.");
}

void BootManager::CallRecoveryProtocol(Run &R) {
  KelvaneBootProtocolView *Kelvane = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kKelvaneBootProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Kelvane))) || Kelvane == nullptr) {
    Say(R, "boot manager: no KelvaneBootProtocol");
    return;
  }
  R.RecoveryProtocol = true;
  const UINT8 *Installed = nullptr;
  BootOptionsRecord Record{};
  // The installed interface is the record's bytes themselves, not a structure of functions, so the
  // located pointer is copied from directly.
  if (!EFI_ERROR(gBS->LocateProtocol(&kAsfBootOptionsProtocolGuid, nullptr, reinterpret_cast<VOID **>(const_cast<UINT8 **>(&Installed)))) &&
      Installed != nullptr) {
    std::memcpy(Record.data(), Installed, Record.size());
    // Either call may reset the machine and not return: each is noted before it is made.
    Say(R, "boot manager: FetchRemoteBootParameters(" + HexBytes(std::vector<UINT8>(Record.begin(), Record.end())) + ")");
    EFI_STATUS Status = Kelvane->FetchRemoteBootParameters(Record.data());
    // Set only once the call is back. An empty FetchStatus can thus mean "not called" or "did not
    // return"; the line noted before the call tells the two apart.
    R.FetchStatus = Status;
    Say(R, "boot manager: FetchRemoteBootParameters returned " + StatusText(Status));
  } else {
    Say(R, "boot manager: no boot-options record, FetchRemoteBootParameters not called");
  }
  Say(R, "boot manager: ProcessRecoveryRequest()");
  // Called whatever the fetch returned, and also when there was no record.
  EFI_STATUS Status = Kelvane->ProcessRecoveryRequest();
  R.ProcessStatus = Status;
  Say(R, "boot manager: ProcessRecoveryRequest returned " + StatusText(Status));
}

std::vector<LoadOptionView> BootManager::BootOrderOptions(Run &R) {
  std::vector<LoadOptionView> Options;
  auto Order = ReadVariable(u"BootOrder", gEfiGlobalVariableGuid);
  if (!Order) return Options;
  // The walk runs over the copy read at the start, so removals from the stored variable do not
  // shift it. An odd byte at the end is ignored.
  for (std::size_t I = 0; I + 1 < Order->size(); I += 2) {
    UINT16 Number = static_cast<UINT16>((*Order)[I] | (*Order)[I + 1] << 8);
    std::optional<LoadOptionView> Option;
    if (auto Data = ReadVariable(OptionName16(Number), gEfiGlobalVariableGuid)) Option = ParseLoadOption(Number, *Data);
    if (Option) {
      Options.push_back(*Option);
      continue;
    }
    // The library drops what it cannot read: out of BootOrder, and the variable deleted.
    if (auto Now = ReadVariable(u"BootOrder", gEfiGlobalVariableGuid)) {
      // The stored list is read anew for each removal; writing back the first copy would restore
      // numbers already taken out.
      for (std::size_t K = 0; K + 1 < Now->size(); K += 2) {
        if ((*Now)[K] == static_cast<UINT8>(Number) && (*Now)[K + 1] == static_cast<UINT8>(Number >> 8)) {
          Now->erase(Now->begin() + static_cast<std::ptrdiff_t>(K), Now->begin() + static_cast<std::ptrdiff_t>(K + 2));
          // When the last number goes, the size is 0 and this write deletes BootOrder itself.
          gRT->SetVariable(u"BootOrder", &gEfiGlobalVariableGuid, kNvBsRt, Now->size(), Now->data());
          // One entry goes per turn; a second entry with the same bad number is removed when the
          // outer walk reaches it.
          break;
        }
      }
    }
    DeleteVariable(OptionName16(Number));
    Say(R, BootOptionName(Number) + " in BootOrder is missing or malformed: removed");
  }
  return Options;
}

void BootManager::ReportProgress(EFI_STATUS_CODE_VALUE Value) {
  EFI_STATUS_CODE_PROTOCOL *Report = nullptr;
  // With no status-code protocol installed the report is dropped and the boot goes on.
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiStatusCodeRuntimeProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Report)))) return;
  Report->ReportStatusCode(EFI_PROGRESS_CODE, Value, 0, &gBdsDxeFileGuid, nullptr);
}

void BootManager::ReportFailure(EFI_STATUS_CODE_VALUE Operation, EFI_STATUS Status) {
  EFI_STATUS_CODE_PROTOCOL *Report = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiStatusCodeRuntimeProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Report)))) return;
  // The library sends the structure's tail from byte 20 as extended data: the padding, then the status.
  EFI_RETURN_STATUS_EXTENDED_DATA Data;
  // The status is 8-byte aligned, which leaves a gap at bytes 20 to 23 after the 20-byte header.
  // The gap is sent along, so it must be cleared first.
  std::memset(&Data, 0, sizeof(Data));
  Data.DataHeader = EFI_STATUS_CODE_DATA{sizeof(EFI_STATUS_CODE_DATA), EFI_RETURN_STATUS_EXTENDED_DATA_SIZE,
                                         gEfiStatusCodeSpecificDataGuid};
  Data.ReturnStatus = Status;
  Report->ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MINOR, EFI_SOFTWARE_DXE_BS_DRIVER | Operation, 0, &gBdsDxeFileGuid,
                           &Data.DataHeader);
}

// BmExpandLoadFile: the size query tells whether the handle has the file; the file itself is
// then fetched by the handle's own path, as it reads after the query.
std::optional<std::vector<UINT8>> BootManager::ExpandLoadFile(EFI_HANDLE Handle, const EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                                             std::vector<UINT8> &FullPath) {
  EFI_LOAD_FILE_PROTOCOL *LoadFile = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiLoadFileProtocolGuid, reinterpret_cast<VOID **>(&LoadFile)))) return std::nullopt;
  UINTN Size = 0;
  // Only EFI_BUFFER_TOO_SMALL says the file is there. Every other answer, success included, counts
  // as no file, and the size itself is not used further.
  if (LoadFile->LoadFile(LoadFile, FilePath, TRUE, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) return std::nullopt;
  FullPath = HandlePath(Handle);
  if (FullPath.empty()) return std::nullopt;
  return GetFileBufferByFilePath(true, AsPath(FullPath));
}

std::optional<std::vector<UINT8>> BootManager::FetchImage(const LoadOptionView &Option, std::vector<UINT8> &FullPath,
                                                          std::string &How) {
  const std::vector<UINT8> &Path = Option.FilePath;
  // On the volume search a rejected file only moves on to the next volume; on the two load-file
  // routes it ends the resolution with nothing.
  auto Keep = [](std::optional<std::vector<UINT8>> Bytes) {
    return Bytes && IsApplicationImage(*Bytes) ? Bytes : std::nullopt;
  };
  // A short-form file path: the file on every volume, removable media first.
  if (Path[0] == MEDIA_DEVICE_PATH && Path[1] == MEDIA_FILEPATH_DP) {
    auto Volumes = LocateHandles(&gEfiSimpleFileSystemProtocolGuid);
    // Two passes over one list put the removable volumes first and keep the order within each
    // group.
    for (bool Removable : {true, false}) {
      for (EFI_HANDLE Volume : Volumes) {
        EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
        // A volume without block I/O or without media information counts as fixed and waits for
        // the second pass.
        bool IsRemovable = !EFI_ERROR(gBS->HandleProtocol(Volume, &gEfiBlockIoProtocolGuid, reinterpret_cast<VOID **>(&BlockIo))) &&
                           BlockIo->Media && BlockIo->Media->RemovableMedia;
        if (IsRemovable != Removable) continue;
        std::vector<UINT8> Full = HandlePath(Volume);
        if (Full.size() < 4) continue;
        // The volume's 4-byte end node is cut off so the option's path, which has its own, can
        // follow: 30 and 40 bytes join to 26 + 40 = 66.
        Full.resize(Full.size() - 4);
        Full.insert(Full.end(), Path.begin(), Path.end());
        if (auto Bytes = Keep(GetFileBufferByFilePath(true, AsPath(Full)))) {
          FullPath = Full;
          How = "file system";
          return Bytes;
        }
      }
    }
    return std::nullopt;
  }
  // A load-file handle whose path is the option's.
  EFI_DEVICE_PATH_PROTOCOL *Node = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(AsPath(Path));
  EFI_HANDLE Handle = nullptr;
  // LocateDevicePath moves Node to the part it did not match, so an end node there means the whole
  // path matched. For Mac/IPv4/Uri a handle at Mac/IPv4 leaves Node at Uri, and the wide match
  // gets its turn.
  if (!EFI_ERROR(gBS->LocateDevicePath(&gEfiLoadFileProtocolGuid, &Node, &Handle)) && IsEndNode(reinterpret_cast<UINT8 *>(Node))) {
    How = "load file";
    return Keep(ExpandLoadFile(Handle, Node, FullPath));
  }
  // The HTTP wide match over every load-file handle; the first that matches is the one.
  for (EFI_HANDLE Candidate : LocateHandles(&gEfiLoadFileProtocolGuid)) {
    // The first match decides: if its fetch fails, later handles are not asked.
    if (!MatchHttpBootDevicePath(HandlePath(Candidate), Path)) continue;
    How = "load file (wide match)";
    return Keep(ExpandLoadFile(Candidate, AsPath(Path), FullPath));
  }
  // The file the path names on a volume.
  if (auto Bytes = Keep(GetFileBufferByFilePath(true, AsPath(Path)))) {
    FullPath = Path;
    How = "file system";
    return Bytes;
  }
  return std::nullopt;
}

// Nothing adds runs or attempts while an option boots, so R and A stay valid throughout.
bool BootManager::BootOption(Run &R, const LoadOptionView &Option, bool FromBootNext) {
  R.Attempts.push_back(Attempt{});
  Attempt &A = R.Attempts.back();
  A.Number = Option.Number;
  A.Description = Option.Description;
  A.FromBootNext = FromBootNext;
  const std::string Name = BootOptionName(Option.Number) + " \"" + Utf8(Option.Description) + "\" from " + PathText(Option.FilePath);

  UINT16 Number = Option.Number;
  // Set before ReadyToBoot is signalled, so that event's listeners can already read which option
  // is being booted.
  gRT->SetVariable(u"BootCurrent", &gEfiGlobalVariableGuid, kBsRt, sizeof(Number), &Number);
  P_.SignalReadyToBoot();
  ReportProgress(EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_DXE_BS_PC_READY_TO_BOOT_EVENT);

  ReportProgress(kOsLoaderLoadProgress);
  Say(R, "BdsDxe: loading " + Name);
  std::vector<UINT8> FullPath;
  std::string How = "none";
  std::optional<std::vector<UINT8>> Buffer = FetchImage(Option, FullPath, How);
  // FetchImage names its route before it knows whether the fetch works, so the name counts only
  // when there are bytes.
  A.Resolution = Buffer ? How : "none";
  EFI_STATUS Status = EFI_NOT_FOUND;
  EFI_HANDLE Image = nullptr;
  if (Buffer)
    Status = gBS->LoadImage(TRUE, P_.CoreImageHandle(), const_cast<EFI_DEVICE_PATH_PROTOCOL *>(AsPath(FullPath)), Buffer->data(),
                            Buffer->size(), &Image);
  A.LoadStatus = Status;
  if (EFI_ERROR(Status)) {
    // This load error comes with a handle, so the image has to be unloaded here or it would stay
    // loaded.
    if (Status == EFI_SECURITY_VIOLATION) gBS->UnloadImage(Image);
    ReportFailure(EFI_SW_DXE_BS_EC_BOOT_OPTION_LOAD_ERROR, Status);
    Say(R, "BdsDxe: failed to load " + Name + ": " + EdkStatusText(Status));
    return false;
  }

  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded))) && Loaded) {
    // Appending to a deque does not move the elements it holds, so pointers given to images
    // started earlier in the pass stay valid.
    LoadOptions_.push_back(Option.OptionalData);
    Loaded->LoadOptionsSize = static_cast<UINT32>(LoadOptions_.back().size());
    Loaded->LoadOptions = LoadOptions_.back().empty() ? nullptr : LoadOptions_.back().data();
  }
  // Recorded before the start, so the attempt names its image even when StartImage does not come
  // back.
  if (auto File = ParseBootImageFile(Buffer->data(), Buffer->size())) A.Image = File->Behaviour;
  // Five minutes, in seconds, for the image to finish or take over; the timer is switched off
  // again once it returns with boot services still running.
  gBS->SetWatchdogTimer(5 * 60, 0, 0, nullptr);
  ReportProgress(kOsLoaderStartProgress);
  Say(R, "BdsDxe: starting " + Name);
  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
  Status = gBS->StartImage(Image, &ExitDataSize, &ExitData);
  A.StartStatus = Status;
  // This test must come before any further service call, since the steps below use boot services.
  if (P_.BootServicesExited()) {
    // The operating system runs: nothing of the boot manager runs any more.
    A.EndedBootServices = true;
    R.Result = Outcome::BootServicesExited;
    R.Lines.push_back(BootOptionName(Option.Number) + ": the image ended boot services");
    return true;
  }
  if (EFI_ERROR(Status)) {
    ReportFailure(EFI_SW_DXE_BS_EC_BOOT_OPTION_FAILED, Status);
    Say(R, "BdsDxe: failed to start " + Name + ": " + EdkStatusText(Status));
  }
  gBS->SetWatchdogTimer(0, 0, 0, nullptr);
  // Reached after a success and after a failed start alike, so BootCurrent does not outlast an
  // image that has returned.
  DeleteVariable(u"BootCurrent");
  // Only errors let the walk go on; a warning status ends it just as EFI_SUCCESS does.
  if (EFI_ERROR(Status)) return false;
  R.Result = Outcome::ImageReturned;
  Say(R, BootOptionName(Option.Number) + ": the image returned " + StatusText(Status));
  return true;
}

}  // namespace sim
