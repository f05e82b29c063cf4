// RecoveryQemuPlatform: the test platform driver that stands in, inside OVMF,
// for the platform parts a remote recovery boot needs and OVMF lacks, and
// plays the platform boot manager's calls of the recovery protocol. It runs
// as the first Driver#### (before KelvaneBootDxe), before the consoles are
// connected, so every line it prints goes straight to COM1:
//   RQPLAT ...   the platform: the state it finds, what it installs and calls
//   MGMT ...     the scripted management controller: one line per message
//
// What it stands in for:
// - the management controller (MgmtMessageProtocol): a script of one request
//   that stays pending across resets until the controller hears event (5, 6),
//   a failure event (3, x) or boot state 0x1FFFF; the request and the controller's capability word
//   live in the variable "RecoveryQemuController" of the platform's own GUID
//   (NV+BS+RT, so that it can still be written once boot services are gone);
// - the ASF agent (AsfBootOptionsProtocol, only while a request is pending);
// - the PEI phase (MgmtFirmwareHob: the HOB list is copied with the HOB added
//   and the copy installed as the HOB-list configuration table);
// - the platform's PCD database for tokens 389 (wireless recovery, FALSE) and
//   563 (a UINT32 the driver sets); every other token goes to OVMF's own;
// - the setup UI ("ZentorSetup", created with every recovery kind enabled
//   when the store has none);
// - the platform boot manager: every controller is connected (so the HTTP
//   boot children exist), then, once KelvaneBootProtocol is installed,
//   FetchRemoteBootParameters (only while a request is pending) and
//   ProcessRecoveryRequest are called.
// It also prints the IPv4 HTTP boot child's path at every ReadyToBoot and
// whenever that path is reinstalled.
//
// The run is configured by the file "recovery.cfg" next to this image, lines
// "key value":
//   request https | https-keep | winre   the request the controller holds
//   uri <https URI>                     the image URI of an HTTPS request
//   optional <text>                     a WinRE request's type-10 bytes
//   limit <n>                           boots before the run is stopped
// and "ca.der" next to it, the CA certificate the controller hands out.
//
// The end of a run: in a boot without a pending request whose state after
// the protocol calls is clean (Secure Boot on, no "Kelvane" option, none of
// the driver's trust anchors, "KelvaneBootSettings" 00 00 or absent), it
// prints "RQPLAT done" and powers the machine off. At more boots than the
// limit it prints a FAIL line and powers off.
#include "fwlib/BaseMemory.h"
#include "fwlib/BaseString.h"
#include "fwlib/DevicePathLib.h"
#include "fwlib/Globals.h"
#include "fwlib/MemoryAllocation.h"
#include "fwlib/Print.h"
#include "fwlib/UefiLib.h"
#include "tests/qemu/recovery/RecoveryQemu.h"
#include "uefi/Hob.h"
#include "uefi/Pcd.h"
#include "uefi/Protocol/LoadFile.h"
#include "uefi/Protocol/LoadedImage.h"
#include "uefi/Protocol/SimpleFileSystem.h"
#include "uefi/Uefi.h"

namespace recovery_qemu {
namespace {

// ----- Names the platform and the driver both use (the platform's side) -----

constexpr EFI_GUID kControllerStateGuid = EfiGuid("0C1E7A55-3B8F-4D2A-9E61-5A7C2B9D4E10");
constexpr const CHAR16 *kControllerStateName = u"RecoveryQemuController";
constexpr EFI_GUID kMgmtMessageProtocolGuid = EfiGuid("3C7BC880-41F8-4869-AEFC-870A3ED28299");
constexpr EFI_GUID kAsfBootOptionsProtocolGuid = EfiGuid("45DE9920-CD54-446A-A03C-22E6FBB451E4");
constexpr EFI_GUID kMgmtFirmwareHobGuid = EfiGuid("992C52C8-BC01-4ECD-20BF-F957160E9EF7");
constexpr EFI_GUID kKelvaneBootProtocolGuid = EfiGuid("93598EAC-C62B-4DBB-9676-E05E8CC38444");
constexpr EFI_GUID kZentorSetupGuid = EfiGuid("5432122D-D034-49D2-A6DE-65A829EB4C74");
constexpr EFI_GUID kKelvaneBootSettingsGuid = EfiGuid("6F31FBCB-C924-496F-83C6-8FA4F5DC799D");
constexpr EFI_GUID kSecureBootEnableGuid = EfiGuid("F0A30BC7-AF08-4556-99C4-001009C93A44");
constexpr EFI_GUID kTlsCaCertificateGuid = EfiGuid("FD2340D0-3DAB-4349-A6C7-3B4F12B48EAE");
constexpr EFI_GUID kCertX509Guid = EfiGuid("A5C059A1-94E4-4AA7-87B5-AB155C2BF072");
constexpr EFI_GUID kDevicePathToTextGuid = EfiGuid("8B843E20-8132-4852-90CC-551A4E4A7F1C");
// The owners the driver marks its trust anchors with.
constexpr EFI_GUID kDriverOwners[4] = {
    EfiGuid("F575F8B1-C4A8-4571-BAB0-135DBB09DBFF"), EfiGuid("352791B0-2931-4E4E-91F8-0BB4DA6EC76A"),
    EfiGuid("F021CB20-FE1B-4FEC-8A2E-73774D180C38"), EfiGuid("B801E82A-B794-4F56-BC15-B07812BC5732")};

constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// OVMF's device-path text protocol: the names this test measures come from it.
struct DEVICE_PATH_TO_TEXT {
  CHAR16 *(EFIAPI *NodeToText)(const EFI_DEVICE_PATH_PROTOCOL *Node, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
  CHAR16 *(EFIAPI *PathToText)(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
};

// The message protocol as the platform lays it out: nine members, of which
// the driver may call the 1st, 3rd and 9th.
struct MessageProtocol {
  VOID *Members[9];
};

// The PCD tokens this platform answers itself.
constexpr UINTN kWirelessToken = 389;
constexpr UINTN kRecoveryValueToken = 563;

// ----- The run's configuration and the controller's state -------------------

enum class Request : UINT8 { None, Https, HttpsKeepSecureBoot, WinRe };

struct ControllerState {
  UINT8 Pending;          // 1 while the controller holds its request
  UINT8 Boots;            // boots seen so far in this run
  UINT8 Reserved[2];
  UINT32 CapabilityWord;  // bit 0 is the controller's own
};
static_assert(sizeof(ControllerState) == 8);

struct Config {
  Request Kind = Request::None;
  CHAR8 Uri[301] = {};
  CHAR8 Optional[51] = {};
  UINT32 BootLimit = 0;  // 0: the limit not given, kDefaultBootLimit
  UINT8 *Ca = nullptr;
  UINTN CaSize = 0;
};

constexpr UINT32 kDefaultBootLimit = 8;

constinit Config gConfig{};
constinit ControllerState gState{};
constinit UINT8 gRecord[13] = {};
constinit MessageProtocol gMessages{};
constinit PCD_PROTOCOL *gOvmfPcd = nullptr;
constinit PCD_PROTOCOL gPcdProxy{};
constinit UINT32 gRecoveryValue = 0;
constinit EFI_EVENT gKelvaneNotify = nullptr;
constinit VOID *gKelvaneRegistration = nullptr;
constinit BOOLEAN gProtocolCalled = FALSE;

const CHAR8 *StatusName(EFI_STATUS Status) {
  switch (Status) {
    case EFI_SUCCESS: return "SUCCESS";
    case EFI_INVALID_PARAMETER: return "INVALID_PARAMETER";
    case EFI_UNSUPPORTED: return "UNSUPPORTED";
    case EFI_BUFFER_TOO_SMALL: return "BUFFER_TOO_SMALL";
    case EFI_WRITE_PROTECTED: return "WRITE_PROTECTED";
    case EFI_OUT_OF_RESOURCES: return "OUT_OF_RESOURCES";
    case EFI_NOT_FOUND: return "NOT_FOUND";
    case EFI_ACCESS_DENIED: return "ACCESS_DENIED";
    case EFI_SECURITY_VIOLATION: return "SECURITY_VIOLATION";
    case EFI_ABORTED: return "ABORTED";
    case EFI_DEVICE_ERROR: return "DEVICE_ERROR";
    case EFI_TIMEOUT: return "TIMEOUT";
    default: return "other";
  }
}

const CHAR8 *RequestName(Request Kind) {
  switch (Kind) {
    case Request::Https: return "https";
    case Request::HttpsKeepSecureBoot: return "https-keep";
    case Request::WinRe: return "winre";
    default: return "none";
  }
}

VOID PowerOff() { gRT->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr); }

EFI_STATUS StoreState() {
  return gRT->SetVariable(kControllerStateName, &kControllerStateGuid, kNvBsRt, sizeof(gState), &gState);
}

// ----- Files next to this image ----------------------------------------------

// The whole file Name of this image's volume in a new pool buffer (one NUL
// byte added), or NULL.
UINT8 *ReadImageFile(const CHAR16 *Name, UINTN *Size) {
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume = nullptr;
  if (EFI_ERROR(fwlib::HandleProtocol(gImageHandle, &Image)) ||
      EFI_ERROR(fwlib::HandleProtocol(Image->DeviceHandle, &Volume)))
    return nullptr;
  EFI_FILE_PROTOCOL *Root = nullptr;
  if (EFI_ERROR(Volume->OpenVolume(Volume, &Root))) return nullptr;
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = Root->Open(Root, &File, Name, EFI_FILE_MODE_READ, 0);
  Root->Close(Root);
  if (EFI_ERROR(Status)) return nullptr;
  // The files are small: a configuration and one certificate.
  constexpr UINTN kCapacity = 8192;
  auto *Data = static_cast<UINT8 *>(AllocateZeroPool(kCapacity + 1));
  UINTN Read = kCapacity;
  Status = Data != nullptr ? File->Read(File, &Read, Data) : EFI_OUT_OF_RESOURCES;
  File->Close(File);
  if (EFI_ERROR(Status)) {
    if (Data != nullptr) FreePool(Data);
    return nullptr;
  }
  *Size = Read;
  return Data;
}

bool StartsWith(const CHAR8 *Text, const CHAR8 *Prefix) {
  return AsciiStrnCmp(Text, Prefix, AsciiStrLen(Prefix)) == 0;
}

VOID CopyValue(CHAR8 *Field, UINTN FieldSize, const CHAR8 *Value, UINTN Length) {
  if (Length >= FieldSize) Length = FieldSize - 1;
  CopyMem(Field, Value, Length);
  Field[Length] = 0;
}

// One "key value" line of recovery.cfg.
VOID TakeConfigLine(const CHAR8 *Line, UINTN Length) {
  UINTN Key = 0;
  while (Key < Length && Line[Key] != ' ') ++Key;
  if (Key >= Length) return;
  const CHAR8 *Value = Line + Key + 1;
  const UINTN ValueLength = Length - Key - 1;
  CHAR8 Word[32] = {};
  CopyValue(Word, sizeof(Word), Value, ValueLength);
  if (StartsWith(Line, "request ")) {
    if (AsciiStrCmp(Word, "https") == 0) gConfig.Kind = Request::Https;
    else if (AsciiStrCmp(Word, "https-keep") == 0) gConfig.Kind = Request::HttpsKeepSecureBoot;
    else if (AsciiStrCmp(Word, "winre") == 0) gConfig.Kind = Request::WinRe;
  } else if (StartsWith(Line, "uri ")) {
    CopyValue(gConfig.Uri, sizeof(gConfig.Uri), Value, ValueLength);
  } else if (StartsWith(Line, "optional ")) {
    CopyValue(gConfig.Optional, sizeof(gConfig.Optional), Value, ValueLength);
  } else if (StartsWith(Line, "limit ")) {
    UINT64 Limit = 0;
    if (!EFI_ERROR(AsciiStrDecimalToUint64S(Word, nullptr, &Limit)) && Limit > 0 && Limit < 200)
      gConfig.BootLimit = static_cast<UINT32>(Limit);
  }
}

VOID ReadConfig() {
  UINTN Size = 0;
  UINT8 *Text = ReadImageFile(u"recovery.cfg", &Size);
  if (Text == nullptr) {
    SerialLine("RQPLAT FAIL no recovery.cfg next to the image");
  } else {
    const auto *Chars = reinterpret_cast<const CHAR8 *>(Text);
    UINTN Start = 0;
    for (UINTN I = 0; I <= Size; ++I) {
      if (I == Size || Chars[I] == '\n' || Chars[I] == '\r') {
        if (I > Start) TakeConfigLine(Chars + Start, I - Start);
        Start = I + 1;
      }
    }
    FreePool(Text);
  }
  gConfig.Ca = ReadImageFile(u"ca.der", &gConfig.CaSize);
  SerialLine("RQPLAT config: request %a, uri %a, optional \"%a\", limit %u, CA %lu bytes", RequestName(gConfig.Kind),
             gConfig.Uri, gConfig.Optional, gConfig.BootLimit != 0 ? gConfig.BootLimit : kDefaultBootLimit,
             static_cast<UINT64>(gConfig.CaSize));
}

// ----- Device paths as OVMF writes them ----------------------------------------

DEVICE_PATH_TO_TEXT *PathText() {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kDevicePathToTextGuid, nullptr, &Interface))) return nullptr;
  return static_cast<DEVICE_PATH_TO_TEXT *>(Interface);
}

// OVMF's text of Path (display-only, shortcuts), cut before the first node of
// Type/SubType when CutType is not 0. Written into Out (Room CHAR8 bytes) as
// ASCII; "" when there is none.
VOID PathToAscii(const EFI_DEVICE_PATH_PROTOCOL *Path, UINT8 CutType, UINT8 CutSubType, CHAR8 *Out, UINTN Room) {
  Out[0] = 0;
  DEVICE_PATH_TO_TEXT *Text = PathText();
  if (Path == nullptr || Text == nullptr) return;
  EFI_DEVICE_PATH_PROTOCOL *Copy = DuplicateDevicePath(Path);
  if (Copy == nullptr) return;
  if (CutType != 0) {
    for (EFI_DEVICE_PATH_PROTOCOL *Node = Copy; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
      if (DevicePathType(Node) == CutType && DevicePathSubType(Node) == CutSubType) {
        SetDevicePathEndNode(Node);
        break;
      }
    }
  }
  CHAR16 *Wide = Text->PathToText(Copy, TRUE, TRUE);
  FreePool(Copy);
  if (Wide == nullptr) return;
  UINTN I = 0;
  for (; Wide[I] != 0 && I + 1 < Room; ++I) Out[I] = static_cast<CHAR8>(Wide[I]);
  Out[I] = 0;
  FreePool(Wide);
}

// The first load-file handle whose path holds an IPv4 and a URI node: the
// IPv4 HTTP boot child of a NIC. Its path, or NULL; its handle to *Child.
const EFI_DEVICE_PATH_PROTOCOL *Ipv4BootChild(EFI_HANDLE *Child = nullptr) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiLoadFileProtocolGuid, nullptr, &Count, &Handles)))
    return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *Found = nullptr;
  for (UINTN I = 0; I < Count && Found == nullptr; ++I) {
    const EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromHandle(Handles[I]);
    if (Path == nullptr) continue;
    bool HasUri = false, HasIpv4 = false;
    for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
      if (DevicePathType(Node) != MESSAGING_DEVICE_PATH) continue;
      if (DevicePathSubType(Node) == MSG_IPv4_DP) HasIpv4 = true;
      if (DevicePathSubType(Node) == MSG_URI_DP) HasUri = true;
    }
    if (HasIpv4 && HasUri) {
      Found = Path;
      if (Child != nullptr) *Child = Handles[I];
    }
  }
  FreePool(Handles);
  return Found;
}

// The text of the volume that holds the Windows recovery files, and the
// Windows boot manager behind it, as the controller learnt it from a target
// list: "<volume>/\EFI\Microsoft\Boot\bootmgfw.efi".
VOID WinReTargetText(CHAR8 *Out, UINTN Room) {
  Out[0] = 0;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &Count, &Handles)))
    return;
  for (UINTN I = 0; I < Count && Out[0] == 0; ++I) {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume = nullptr;
    EFI_FILE_PROTOCOL *Root = nullptr;
    if (EFI_ERROR(fwlib::HandleProtocol(Handles[I], &Volume)) || EFI_ERROR(Volume->OpenVolume(Volume, &Root))) continue;
    EFI_FILE_PROTOCOL *File = nullptr;
    const EFI_STATUS Status = Root->Open(Root, &File, u"\\EFI\\Microsoft\\Recovery\\BCD", EFI_FILE_MODE_READ, 0);
    if (!EFI_ERROR(Status)) File->Close(File);
    Root->Close(Root);
    if (EFI_ERROR(Status)) continue;
    PathToAscii(DevicePathFromHandle(Handles[I]), 0, 0, Out, Room);
    if (Out[0] != 0) AsciiStrCatS(Out, Room, "/\\EFI\\Microsoft\\Boot\\bootmgfw.efi");
  }
  FreePool(Handles);
}

// ----- The scripted controller -----------------------------------------------

UINT32 U32At(const UINT8 *Bytes, UINTN Offset) {
  UINT32 Value;
  CopyMem(&Value, Bytes + Offset, 4);
  return Value;
}
VOID PutU32(UINT8 *Bytes, UINTN Offset, UINT32 Value) { CopyMem(Bytes + Offset, &Value, 4); }
VOID PutU16(UINT8 *Bytes, UINTN Offset, UINT16 Value) { CopyMem(Bytes + Offset, &Value, 2); }

// The controller drops its request once it heard the recovery boot end or fail.
VOID ClearRequest(const CHAR8 *Why) {
  if (gState.Pending == 0) return;
  gState.Pending = 0;
  const EFI_STATUS Status = StoreState();
  SerialLine("MGMT request cleared after %a (store %a)", Why, StatusName(Status));
}

// One TLV record at *Offset of the block's record area (block offset 314).
VOID PutRecord(UINT8 *Block, UINTN *Offset, UINT16 Type, const VOID *Value, UINT32 Length) {
  UINT8 *At = Block + 314 + *Offset;
  PutU16(At, 2, Type);
  PutU32(At, 4, Length);
  CopyMem(At + 8, Value, Length);
  *Offset += 8 + Length;
}

// The 1338-byte parameter block of the current request at Block.
VOID FillParameterBlock(UINT8 *Block) {
  CHAR8 Path[300] = {};
  UINT32 BootType = 0;
  UINT32 Records = 0;
  UINTN Offset = 0;
  if (gState.Pending != 0 && (gConfig.Kind == Request::Https || gConfig.Kind == Request::HttpsKeepSecureBoot)) {
    PathToAscii(Ipv4BootChild(), MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Path, sizeof(Path));
    const UINT32 UriLength = static_cast<UINT32>(AsciiStrLen(gConfig.Uri));
    PutRecord(Block, &Offset, 1, gConfig.Uri, UriLength);
    const UINT8 AskForCa = 1;
    PutRecord(Block, &Offset, 20, &AskForCa, 1);
    Records = 2;
  } else if (gState.Pending != 0 && gConfig.Kind == Request::WinRe) {
    BootType = 2;
    WinReTargetText(Path, sizeof(Path));
    const UINT32 Length = static_cast<UINT32>(AsciiStrLen(gConfig.Optional));
    PutRecord(Block, &Offset, 10, gConfig.Optional, Length);
    Records = 1;
  }
  PutU32(Block, 0, BootType);
  const UINT16 PathLength = static_cast<UINT16>(AsciiStrLen(Path));
  PutU16(Block, 4, PathLength);
  CopyMem(Block + 6, Path, PathLength);
  PutU32(Block, 306, Records);
  SerialLine("MGMT parameter block: boot type %u, %u records, path %a", BootType, Records,
             PathLength != 0 ? Path : "(none)");
}

VOID LogTargetList(const UINT8 *Buffer, UINT32 Length) {
  UINT16 Count = 0;
  if (Length >= 6) CopyMem(&Count, Buffer + 4, 2);
  SerialLine("MGMT target list: %u entries", Count);
  for (UINT16 I = 0; I < Count && 6 + (I + 1) * 408u <= Length; ++I) {
    const UINT8 *Entry = Buffer + 6 + I * 408;
    CHAR8 Description[101] = {};
    CHAR8 Path[301] = {};
    CopyMem(Description, Entry + 6, 100);
    CopyMem(Path, Entry + 108, 300);
    SerialLine("MGMT target %u: type %u \"%a\" %a", I, U32At(Entry, 0), Description, Path);
  }
}

EFI_STATUS EFIAPI SendWithReply(UINTN Instance, VOID *Buffer, UINT32 Length, UINT32 *AnswerRoom, UINT8 Host,
                                UINT8 Controller) {
  auto *Bytes = static_cast<UINT8 *>(Buffer);
  if (Instance != 0 || Host != 1 || Controller != 2)
    SerialLine("MGMT FAIL request for instance %lu host %u controller %u", static_cast<UINT64>(Instance), Host,
               Controller);
  if (Bytes == nullptr || AnswerRoom == nullptr || Length < 4) {
    SerialLine("MGMT FAIL request without buffer or header");
    return EFI_INVALID_PARAMETER;
  }
  const UINT8 Sub = Bytes[2];
  UINT32 AnswerSize = 8;
  if (Bytes[0] != 3 || Bytes[3] != 0x10) {
    SerialLine("MGMT request not understood: %02X %02X %02X %02X", Bytes[0], Bytes[1], Bytes[2], Bytes[3]);
    return EFI_UNSUPPORTED;
  }
  if (Sub == 0x21 && Length == 4) {
    if (*AnswerRoom < 8) return EFI_BUFFER_TOO_SMALL;
    SerialLine("MGMT capability read 0x%X", gState.CapabilityWord);
    PutU32(Bytes, 4, gState.CapabilityWord);
  } else if (Sub == 0x20 && Length == 8) {
    if (*AnswerRoom < 8) return EFI_BUFFER_TOO_SMALL;
    gState.CapabilityWord = U32At(Bytes, 4);
    SerialLine("MGMT capability update 0x%X, result 0 (store %a)", gState.CapabilityWord, StatusName(StoreState()));
    PutU32(Bytes, 4, 0);
  } else if (Sub == 0x22 && Length >= 6) {
    if (*AnswerRoom < 8) return EFI_BUFFER_TOO_SMALL;
    LogTargetList(Bytes, Length);
    PutU32(Bytes, 4, 0);
  } else if (Sub == 0x23 && Length == 8) {
    AnswerSize = 8 + 1338;
    if (*AnswerRoom < AnswerSize) {
      SerialLine("MGMT FAIL parameter block request with %u bytes of room", *AnswerRoom);
      return EFI_BUFFER_TOO_SMALL;
    }
    SerialLine("MGMT parameter block request (request %a)", gState.Pending != 0 ? "pending" : "none");
    ZeroMem(Bytes + 8, 1338);
    FillParameterBlock(Bytes + 8);
  } else if (Sub == 0x24 && Length == 12) {
    const UINT32 Index = U32At(Bytes, 8);
    AnswerSize = 12 + 4100 + 4;
    if (Index != 0 || gConfig.Ca == nullptr || gConfig.CaSize > 4100) {
      SerialLine("MGMT trust anchor %u request: no answer", Index);
      return EFI_TIMEOUT;
    }
    if (*AnswerRoom < AnswerSize) {
      SerialLine("MGMT FAIL trust anchor request with %u bytes of room", *AnswerRoom);
      return EFI_BUFFER_TOO_SMALL;
    }
    ZeroMem(Bytes + 8, AnswerSize - 8);
    PutU32(Bytes, 8, static_cast<UINT32>(gConfig.CaSize));
    CopyMem(Bytes + 12, gConfig.Ca, gConfig.CaSize);
    PutU32(Bytes, 12 + 4100, 1);
    SerialLine("MGMT trust anchor 0 request: %lu bytes, last", static_cast<UINT64>(gConfig.CaSize));
  } else {
    SerialLine("MGMT request not understood: sub-command 0x%02X, %u bytes", Sub, Length);
    return EFI_UNSUPPORTED;
  }
  // The answer's header; the nonce at offset 4 of 0x23 and 0x24 stays as sent.
  Bytes[0] = 3;
  Bytes[1] = static_cast<UINT8>((AnswerSize - 2) & 0xFF);
  Bytes[2] = Sub;
  Bytes[3] = 0x10;
  *AnswerRoom = AnswerSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SendMessage(UINTN Instance, VOID *Buffer, UINT32 Length, UINT8 Host, UINT8 Controller) {
  const auto *Bytes = static_cast<const UINT8 *>(Buffer);
  if (Instance != 0 || Host != 1 || Controller != 2)
    SerialLine("MGMT FAIL message for instance %lu host %u controller %u", static_cast<UINT64>(Instance), Host,
               Controller);
  if (Bytes == nullptr || Length < 4) {
    SerialLine("MGMT FAIL message without buffer or header");
    return EFI_INVALID_PARAMETER;
  }
  if (Bytes[0] == 4 && Bytes[2] == 0x16 && Length == 18) {
    static constexpr UINT8 kFixed[18] = {4, 0x10, 0x16, 0x10, 0x0F, 0x6F, 0, 0x68, 0x08, 0xFF};
    bool Fixed = true;
    for (UINTN I = 0; I < 10; ++I)
      if (I != 6 && Bytes[I] != kFixed[I]) Fixed = false;
    SerialLine("MGMT event %u %u %u%a", Bytes[6], Bytes[15], Bytes[16], Fixed ? "" : " FAIL header bytes");
    if (Bytes[6] == 5 && Bytes[15] == 6) ClearRequest("the hand-over event");
    // A failed recovery boot with Secure Boot kept sends no 0x1FFFF (the
    // driver follows only the first ReadyToBoot then): the failure event is
    // all the controller hears of it.
    if (Bytes[6] == 3) ClearRequest("a failure event");
    return EFI_SUCCESS;
  }
  if (Bytes[0] == 3 && Bytes[2] == 0x19 && Length == 8) {
    const UINT32 State = U32At(Bytes, 4);
    SerialLine("MGMT boot state 0x%X", State);
    if (State == 0x1FFFF) ClearRequest("boot state 0x1FFFF");
    return EFI_SUCCESS;
  }
  SerialLine("MGMT message not understood: %02X %02X %02X %02X, %u bytes", Bytes[0], Bytes[1], Bytes[2], Bytes[3],
             Length);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetMode(UINT32 *Mode) {
  if (Mode == nullptr) return EFI_INVALID_PARAMETER;
  *Mode = 0;
  return EFI_SUCCESS;
}

template <int Position>
EFI_STATUS EFIAPI OtherMember() {
  SerialLine("MGMT FAIL member %d called", Position);
  return EFI_UNSUPPORTED;
}

// ----- PCD stand-in ---------------------------------------------------------

BOOLEAN EFIAPI ProxyGetBool(UINTN Token) {
  return Token == kWirelessToken ? FALSE : gOvmfPcd->GetBool(Token);
}
UINT32 EFIAPI ProxyGet32(UINTN Token) { return Token == kRecoveryValueToken ? gRecoveryValue : gOvmfPcd->Get32(Token); }
UINTN EFIAPI ProxyGetSize(UINTN Token) {
  if (Token == kWirelessToken) return 1;
  if (Token == kRecoveryValueToken) return 4;
  return gOvmfPcd->GetSize(Token);
}
EFI_STATUS EFIAPI ProxySet32(UINTN Token, UINT32 Value) {
  if (Token != kRecoveryValueToken) return gOvmfPcd->Set32(Token, Value);
  gRecoveryValue = Value;
  SerialLine("RQPLAT PCD %lu set to %u", static_cast<UINT64>(Token), Value);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ProxySetBool(UINTN Token, BOOLEAN Value) {
  if (Token != kWirelessToken) return gOvmfPcd->SetBool(Token, Value);
  SerialLine("RQPLAT FAIL PCD %lu set", static_cast<UINT64>(Token));
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS InstallPcdProxy() {
  EFI_STATUS Status = fwlib::LocateProtocol(&gOvmfPcd);
  if (EFI_ERROR(Status)) return Status;
  EFI_HANDLE Handle = nullptr;
  UINTN Size = sizeof(Handle);
  Status = gBS->LocateHandle(ByProtocol, &gPcdProtocolGuid, nullptr, &Size, &Handle);
  if (EFI_ERROR(Status) && Status != EFI_BUFFER_TOO_SMALL) return Status;
  gPcdProxy = *gOvmfPcd;
  gPcdProxy.GetBool = ProxyGetBool;
  gPcdProxy.Get32 = ProxyGet32;
  gPcdProxy.GetSize = ProxyGetSize;
  gPcdProxy.Set32 = ProxySet32;
  gPcdProxy.SetBool = ProxySetBool;
  return gBS->ReinstallProtocolInterface(Handle, &gPcdProtocolGuid, gOvmfPcd, &gPcdProxy);
}

// ----- MgmtFirmwareHob --------------------------------------------------------

VOID *ConfigurationTable(const EFI_GUID &Guid) {
  for (UINTN I = 0; I < gST->NumberOfTableEntries; ++I)
    if (CompareGuid(&gST->ConfigurationTable[I].VendorGuid, &Guid)) return gST->ConfigurationTable[I].VendorTable;
  return nullptr;
}

// The HOB list again, with MgmtFirmwareHob before its end: 32 data bytes,
// bit 2 at offsets 12 and 20, 0x400 in the word at 28.
EFI_STATUS InstallFirmwareHob() {
  auto *List = static_cast<UINT8 *>(ConfigurationTable(gEfiHobListGuid));
  if (List == nullptr) return EFI_NOT_FOUND;
  UINTN Used = 0;
  for (;;) {
    const auto *Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(List + Used);
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    if (Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) return EFI_VOLUME_CORRUPTED;
    Used += Header->HobLength;
  }
  constexpr UINTN kHobSize = sizeof(EFI_HOB_GENERIC_HEADER) + sizeof(EFI_GUID) + 32;
  auto *Copy = static_cast<UINT8 *>(AllocateZeroPool(Used + kHobSize + sizeof(EFI_HOB_GENERIC_HEADER)));
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  CopyMem(Copy, List, Used);
  auto *Hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Copy + Used);
  Hob->HobType = EFI_HOB_TYPE_GUID_EXTENSION;
  Hob->HobLength = kHobSize;
  CopyMem(Copy + Used + sizeof(EFI_HOB_GENERIC_HEADER), &kMgmtFirmwareHobGuid, sizeof(EFI_GUID));
  UINT8 *Data = Copy + Used + sizeof(EFI_HOB_GENERIC_HEADER) + sizeof(EFI_GUID);
  Data[12] = 0x04;
  Data[20] = 0x04;
  PutU32(Data, 28, 0x400);
  auto *End = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Copy + Used + kHobSize);
  End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  End->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  auto *Handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(Copy);
  if (Handoff->Header.HobType == EFI_HOB_TYPE_HANDOFF)
    Handoff->EfiEndOfHobList = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(End);
  return gBS->InstallConfigurationTable(&gEfiHobListGuid, Copy);
}

// ----- The state a boot finds ------------------------------------------------

bool IsBootOptionName(const CHAR16 *Name) {
  if (StrLen(Name) != 8 || StrnCmp(Name, u"Boot", 4) != 0) return false;
  for (UINTN I = 4; I < 8; ++I) {
    const CHAR16 C = Name[I];
    if (!((C >= '0' && C <= '9') || (C >= 'A' && C <= 'F'))) return false;
  }
  return true;
}

struct StateSummary {
  bool KelvaneOption;
  UINT32 OurAnchors;
  UINT8 SecureBoot;
  UINT16 Settings;       // 0 also when absent
};

VOID PrintBootOptions(const CHAR8 *When, StateSummary *Summary) {
  CHAR16 Name[64] = {};
  EFI_GUID Guid{};
  for (;;) {
    UINTN Size = sizeof(Name);
    if (EFI_ERROR(gRT->GetNextVariableName(&Size, Name, &Guid))) break;
    if (!CompareGuid(&Guid, &gEfiGlobalVariableGuid) || !IsBootOptionName(Name)) continue;
    UINT8 *Data = nullptr;
    UINTN DataSize = 0;
    if (EFI_ERROR(GetVariable2(Name, &gEfiGlobalVariableGuid, reinterpret_cast<VOID **>(&Data), &DataSize)))
      continue;
    CHAR8 Description[80] = {};
    CHAR8 Path[400] = {};
    UINT32 Attributes = 0;
    if (DataSize > 6) {
      CopyMem(&Attributes, Data, 4);
      const auto *Wide = reinterpret_cast<const CHAR16 *>(Data + 6);
      const UINTN Max = (DataSize - 6) / 2;
      UINTN I = 0;
      for (; I < Max && Wide[I] != 0; ++I)
        if (I + 1 < sizeof(Description)) Description[I] = static_cast<CHAR8>(Wide[I]);
      // The path is printed only when it ends inside the variable.
      const UINTN PathOffset = 6 + (I + 1) * 2;
      const auto *FilePath = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Data + PathOffset);
      if (PathOffset < DataSize && IsDevicePathValid(FilePath, DataSize - PathOffset))
        PathToAscii(FilePath, 0, 0, Path, sizeof(Path));
    }
    if (StartsWith(Description, "Kelvane")) Summary->KelvaneOption = true;
    SerialLine("RQPLAT %a: %s \"%a\" attributes 0x%X %a", When, Name, Description, Attributes, Path);
    FreePool(Data);
  }
}

VOID PrintBootOrder(const CHAR8 *When) {
  UINT16 *Order = nullptr;
  UINTN Size = 0;
  CHAR8 Text[200] = {};
  if (EFI_ERROR(GetEfiGlobalVariable2(u"BootOrder", reinterpret_cast<VOID **>(&Order), &Size))) {
    SerialLine("RQPLAT %a: BootOrder absent", When);
    return;
  }
  UINTN Length = 0;
  for (UINTN I = 0; I < Size / 2 && Length + 6 < sizeof(Text); ++I)
    Length += I == 0 ? AsciiSPrint(Text, sizeof(Text), "%04X", Order[I])
                     : AsciiSPrint(Text + Length, sizeof(Text) - Length, " %04X", Order[I]);
  SerialLine("RQPLAT %a: BootOrder %a", When, Text);
  FreePool(Order);
}

VOID PrintTrustAnchors(const CHAR8 *When, StateSummary *Summary) {
  UINT8 *Data = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(GetVariable2(u"TlsCaCertificate", &kTlsCaCertificateGuid, reinterpret_cast<VOID **>(&Data),
                                    &Size))) {
    SerialLine("RQPLAT %a: TlsCaCertificate absent", When);
    return;
  }
  UINTN Entries = 0;
  UINTN List = 0;
  // EFI_SIGNATURE_LIST: type GUID, list size, header size, signature size;
  // each signature starts with its owner GUID.
  while (List + 28 <= Size) {
    const UINT32 ListSize = U32At(Data, List + 16);
    const UINT32 HeaderSize = U32At(Data, List + 20);
    const UINT32 SignatureSize = U32At(Data, List + 24);
    if (ListSize < 28 || List + ListSize > Size || SignatureSize < 16) break;
    EFI_GUID Type;
    CopyMem(&Type, Data + List, sizeof(Type));
    for (UINTN Entry = List + 28 + HeaderSize; Entry + SignatureSize <= List + ListSize; Entry += SignatureSize) {
      EFI_GUID Owner;
      CopyMem(&Owner, Data + Entry, sizeof(Owner));
      bool Ours = false;
      for (const EFI_GUID &Known : kDriverOwners) Ours = Ours || CompareGuid(&Known, &Owner);
      if (Ours) ++Summary->OurAnchors;
      ++Entries;
      SerialLine("RQPLAT %a: TlsCaCertificate entry %lu owner %g%a, %u bytes%a", When, static_cast<UINT64>(Entries),
                 &Owner, Ours ? " (the driver's)" : "", SignatureSize - 16,
                 CompareGuid(&Type, &kCertX509Guid) ? " X.509" : "");
    }
    List += ListSize;
  }
  SerialLine("RQPLAT %a: TlsCaCertificate %lu bytes, %lu entries, %u of the driver's", When,
             static_cast<UINT64>(Size), static_cast<UINT64>(Entries), Summary->OurAnchors);
  FreePool(Data);
}

StateSummary PrintState(const CHAR8 *When) {
  StateSummary Summary{};
  Summary.SecureBoot = SecureBootNow();
  UINT8 Enable = 0xFF;
  UINTN Size = sizeof(Enable);
  gRT->GetVariable(u"SecureBootEnable", &kSecureBootEnableGuid, nullptr, &Size, &Enable);
  SerialLine("RQPLAT %a: SecureBoot %u SecureBootEnable %u", When, Summary.SecureBoot, Enable);
  PrintBootOrder(When);
  PrintBootOptions(When, &Summary);
  UINT8 Settings[4] = {};
  Size = sizeof(Settings);
  const EFI_STATUS Status =
      gRT->GetVariable(u"KelvaneBootSettings", &kKelvaneBootSettingsGuid, nullptr, &Size, Settings);
  if (EFI_ERROR(Status)) {
    SerialLine("RQPLAT %a: KelvaneBootSettings absent", When);
  } else {
    SerialLine("RQPLAT %a: KelvaneBootSettings %02X %02X (%lu bytes)", When, Settings[0], Settings[1],
               static_cast<UINT64>(Size));
    Summary.Settings = static_cast<UINT16>(Settings[0] | Settings[1] << 8);
  }
  PrintTrustAnchors(When, &Summary);
  return Summary;
}

// ----- The platform boot manager's calls -----------------------------------

struct KelvaneBoot {
  UINT64 Revision;
  EFI_STATUS(EFIAPI *ProcessRecoveryRequest)();
  UINT8(EFIAPI *GetCapabilityMask)();
  EFI_STATUS(EFIAPI *FetchRemoteBootParameters)(const UINT8 *Record);
};

VOID EFIAPI OnKelvaneBoot(EFI_EVENT, VOID *) {
  VOID *Interface = nullptr;
  if (gProtocolCalled || EFI_ERROR(gBS->LocateProtocol(&kKelvaneBootProtocolGuid, nullptr, &Interface))) return;
  gProtocolCalled = TRUE;
  gBS->CloseEvent(gKelvaneNotify);
  auto *Protocol = static_cast<KelvaneBoot *>(Interface);
  SerialLine("RQPLAT KelvaneBootProtocol revision %lu, capability mask %u", Protocol->Revision,
             Protocol->GetCapabilityMask());
  const bool Pending = gState.Pending != 0;
  if (Pending) {
    SerialLine("RQPLAT calling FetchRemoteBootParameters");
    const EFI_STATUS Status = Protocol->FetchRemoteBootParameters(gRecord);
    SerialLine("RQPLAT FetchRemoteBootParameters: %a", StatusName(Status));
  }
  SerialLine("RQPLAT calling ProcessRecoveryRequest");
  const EFI_STATUS Status = Protocol->ProcessRecoveryRequest();
  SerialLine("RQPLAT ProcessRecoveryRequest: %a", StatusName(Status));
  const StateSummary After = PrintState("after");
  if (!Pending && After.SecureBoot == 1 && !After.KelvaneOption && After.OurAnchors == 0 && After.Settings == 0) {
    SerialLine("RQPLAT done: no request, clean state, power off");
    PowerOff();
  }
}

// ----- Watching the HTTP boot child ------------------------------------------
// When the boot manager's ReadyToBoot comes, and when the HTTP boot driver
// reinstalls the child's device path, as one line each.

constinit EFI_HANDLE gHttpChild = nullptr;
constinit VOID *gPathRegistration = nullptr;

VOID PrintChildPath(const CHAR8 *When) {
  CHAR8 Text[400] = {};
  PathToAscii(DevicePathFromHandle(gHttpChild), 0, 0, Text, sizeof(Text));
  SerialLine("RQPLAT %a: HTTP boot child path %a", When, Text);
}

VOID EFIAPI OnDevicePath(EFI_EVENT, VOID *) {
  for (;;) {
    EFI_HANDLE Handle = nullptr;
    UINTN Size = sizeof(Handle);
    if (EFI_ERROR(gBS->LocateHandle(ByRegisterNotify, nullptr, gPathRegistration, &Size, &Handle))) return;
    if (Handle == gHttpChild) PrintChildPath("device path reinstalled");
  }
}

VOID EFIAPI OnReadyToBoot(EFI_EVENT, VOID *) { PrintChildPath("ReadyToBoot"); }

VOID WatchHttpChild() {
  if (gHttpChild == nullptr) return;
  EFI_EVENT Event = nullptr;
  if (!EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnDevicePath, nullptr, &Event)))
    gBS->RegisterProtocolNotify(&gEfiDevicePathProtocolGuid, Event, &gPathRegistration);
  Event = nullptr;
  gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, nullptr, &gEfiEventReadyToBootGuid, &Event);
}

// ----- Entry -------------------------------------------------------------------

VOID ConnectEverything() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) return;
  for (UINTN I = 0; I < Count; ++I) gBS->ConnectController(Handles[I], nullptr, nullptr, TRUE);
  FreePool(Handles);
}

VOID LoadControllerState() {
  UINTN Size = sizeof(gState);
  if (EFI_ERROR(gRT->GetVariable(kControllerStateName, &kControllerStateGuid, nullptr, &Size, &gState)) ||
      Size != sizeof(gState)) {
    gState = {};
    gState.Pending = gConfig.Kind != Request::None ? 1 : 0;
    gState.CapabilityWord = 0x01;
  }
  ++gState.Boots;
  StoreState();
}

VOID EnsureZentorSetup() {
  UINT8 Setup[54] = {};
  UINTN Size = sizeof(Setup);
  const EFI_STATUS Found = gRT->GetVariable(u"ZentorSetup", &kZentorSetupGuid, nullptr, &Size, Setup);
  if (Found != EFI_NOT_FOUND) return;
  ZeroMem(Setup, sizeof(Setup));
  Setup[47] = Setup[48] = Setup[49] = Setup[50] = 1;
  const EFI_STATUS Status =
      gRT->SetVariable(u"ZentorSetup", &kZentorSetupGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(Setup), Setup);
  SerialLine("RQPLAT ZentorSetup created, every recovery kind allowed: %a", StatusName(Status));
}

// The 13-byte record of the pending request: boot options present, special
// command 0xC2 (HTTPS) or 0xC3 (local), progress events asked for.
VOID BuildRecord() {
  static constexpr UINT8 kBase[13] = {0x16, 0x10, 0x00, 0x00, 0x11, 0xBE, 0, 0, 0, 0, 0x10, 0, 0};
  CopyMem(gRecord, kBase, sizeof(gRecord));
  gRecord[6] = gConfig.Kind == Request::WinRe ? 0xC3 : 0xC2;
  if (gConfig.Kind == Request::HttpsKeepSecureBoot) gRecord[8] = 0x02;
}

EFI_STATUS EFIAPI PlatformEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  SerialLine("RQPLAT start");
  ReadConfig();
  LoadControllerState();
  SerialLine("RQPLAT boot %u: request %a %a", gState.Boots, RequestName(gConfig.Kind),
             gState.Pending != 0 ? "pending" : "gone");
  PrintState("found");
  const UINT32 BootLimit = gConfig.BootLimit != 0 ? gConfig.BootLimit : kDefaultBootLimit;
  if (gState.Boots > BootLimit) {
    SerialLine("RQPLAT FAIL boot %u is past the limit of %u, power off", gState.Boots, BootLimit);
    PowerOff();
  }

  EnsureZentorSetup();
  EFI_STATUS Status = InstallPcdProxy();
  SerialLine("RQPLAT PCD stand-in for 389 and 563: %a", StatusName(Status));
  Status = InstallFirmwareHob();
  SerialLine("RQPLAT MgmtFirmwareHob in a new HOB list: %a", StatusName(Status));

  gMessages.Members[0] = reinterpret_cast<VOID *>(&SendWithReply);
  gMessages.Members[1] = reinterpret_cast<VOID *>(&OtherMember<2>);
  gMessages.Members[2] = reinterpret_cast<VOID *>(&SendMessage);
  gMessages.Members[3] = reinterpret_cast<VOID *>(&OtherMember<4>);
  gMessages.Members[4] = reinterpret_cast<VOID *>(&OtherMember<5>);
  gMessages.Members[5] = reinterpret_cast<VOID *>(&OtherMember<6>);
  gMessages.Members[6] = reinterpret_cast<VOID *>(&OtherMember<7>);
  gMessages.Members[7] = reinterpret_cast<VOID *>(&OtherMember<8>);
  gMessages.Members[8] = reinterpret_cast<VOID *>(&GetMode);
  EFI_HANDLE Handle = nullptr;
  Status = gBS->InstallProtocolInterface(&Handle, &kMgmtMessageProtocolGuid, EFI_NATIVE_INTERFACE, &gMessages);
  SerialLine("RQPLAT MgmtMessageProtocol: %a", StatusName(Status));

  if (gState.Pending != 0) {
    BuildRecord();
    Handle = nullptr;
    Status = gBS->InstallProtocolInterface(&Handle, &kAsfBootOptionsProtocolGuid, EFI_NATIVE_INTERFACE, gRecord);
    SerialLine("RQPLAT AsfBootOptionsProtocol %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X: %a",
               gRecord[0], gRecord[1], gRecord[2], gRecord[3], gRecord[4], gRecord[5], gRecord[6], gRecord[7],
               gRecord[8], gRecord[9], gRecord[10], gRecord[11], gRecord[12], StatusName(Status));
  }

  ConnectEverything();
  CHAR8 Child[300] = {};
  PathToAscii(Ipv4BootChild(&gHttpChild), 0, 0, Child, sizeof(Child));
  SerialLine("RQPLAT HTTP boot child: %a", Child[0] != 0 ? Child : "none");
  WatchHttpChild();

  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnKelvaneBoot, nullptr, &gKelvaneNotify);
  if (!EFI_ERROR(Status)) Status = gBS->RegisterProtocolNotify(&kKelvaneBootProtocolGuid, gKelvaneNotify, &gKelvaneRegistration);
  SerialLine("RQPLAT waiting for KelvaneBootProtocol: %a", StatusName(Status));
  return EFI_SUCCESS;
}

}  // namespace
}  // namespace recovery_qemu

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return fwlib::RunImageEntry(ImageHandle, SystemTable, recovery_qemu::PlatformEntry);
}
