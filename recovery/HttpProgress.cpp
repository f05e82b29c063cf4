// Following the recovery boot: the download's console progress, the HTTP
// driver's connection events, the boot manager's failure reports, and the
// binding of the two HTTP callbacks to the recovery option's load-file handle.
#include "recovery/HttpProgress.h"

#include "fwlib/BaseMemory.h"
#include "fwlib/BaseString.h"
#include "fwlib/DevicePathLib.h"
#include "fwlib/Globals.h"
#include "fwlib/HttpLib.h"
#include "fwlib/MemoryAllocation.h"
#include "fwlib/Print.h"
#include "recovery/MgmtMessages.h"
#include "recovery/ModuleState.h"
#include "uefi/Protocol/LoadFile.h"

namespace recovery {
namespace {

// The two instances live as long as the image; the same addresses go to the
// install and the uninstall.
constinit EFI_HTTP_BOOT_CALLBACK_PROTOCOL gHttpBootCallback = {.Callback = HttpBootProgressCallback};
constinit EDKII_HTTP_CALLBACK_PROTOCOL gHttpEventCallback = {.Callback = HttpEventCallback};

// 301, 302, 307 and 308, indexed by their EFI_HTTP_STATUS_CODE values (11,
// 12, 16 and 41); values past 41 are never redirects.
constexpr UINT64 kRedirectMask = (1ULL << HTTP_STATUS_301_MOVED_PERMANENTLY) | (1ULL << HTTP_STATUS_302_FOUND) |
                                 (1ULL << HTTP_STATUS_307_TEMPORARY_REDIRECT) |
                                 (1ULL << HTTP_STATUS_308_PERMANENT_REDIRECT);
static_assert(kRedirectMask == 0x20000011800ULL);
constexpr UINT32 kLastRedirectValue = HTTP_STATUS_308_PERMANENT_REDIRECT;

constexpr bool IsRedirect(EFI_HTTP_STATUS_CODE Code) {
  return static_cast<UINT32>(Code) <= kLastRedirectValue && ((kRedirectMask >> Code) & 1) != 0;
}

VOID ShowRequest(const EFI_HTTP_MESSAGE *Message) {
  if (Message == nullptr || Message->Data.Request == nullptr) return;
  const EFI_HTTP_REQUEST_DATA *Request = Message->Data.Request;
  if (Request->Method != HttpMethodGet || Request->Url == nullptr) return;
  Print(u"\n  URI: %s\n", Request->Url);
}

VOID TakeResponse(EFI_HTTP_MESSAGE *Message) {
  if (Message == nullptr) return;
  // The HTTP boot driver passes body-only messages without response data:
  // those skip the status tests but may still carry a size.
  if (Message->Data.Response != nullptr) {
    const EFI_HTTP_STATUS_CODE Code = Message->Data.Response->StatusCode;
    if (IsRedirect(Code)) {
      const EFI_HTTP_HEADER *Location = HttpFindHeader(Message->HeaderCount, Message->Headers, "Location");
      if (Location != nullptr) {
        Print(u"\n  HTTP ERROR: Resource Redirected.\n  New Location: %a\n",
              Location->FieldValue);
      }
      // A redirect's body is the server's note, not the image: its size is not ours.
      return;
    }
    if (Code == HTTP_STATUS_404_NOT_FOUND) SendRecoveryEvent(RecoveryEvent::ServerNotFound);
    if (Code == HTTP_STATUS_401_UNAUTHORIZED) SendRecoveryEvent(RecoveryEvent::Unauthorized);
  }
  const EFI_HTTP_HEADER *Length = HttpFindHeader(Message->HeaderCount, Message->Headers, "Content-Length");
  if (Length == nullptr) return;
  // A value that is no number counts as 0 (no size), one too large as the
  // all-ones value; neither stops the boot.
  UINT64 Size = 0;
  AsciiStrDecimalToUint64S(Length->FieldValue, nullptr, &Size);
  gModule.ExpectedSize = Size;
  gModule.ReceivedSize = 0;
  gModule.LastPercent = 0;
}

VOID CountBody(UINT32 DataLength) {
  if (DataLength == 0) return;
  if (gModule.ExpectedSize == 0) {
    gModule.ReceivedSize += DataLength;
    Print(u"\r  Downloading...%lu Bytes", gModule.ReceivedSize);
    return;
  }
  if (gModule.ReceivedSize == 0) Print(u"  File Size: %lu Bytes\n", gModule.ExpectedSize);
  gModule.ReceivedSize += DataLength;
  const UINT32 Percent = static_cast<UINT32>((gModule.ReceivedSize * 100) / gModule.ExpectedSize);
  // Printing only when the whole percentage changes keeps a sized download
  // to about a hundred console lines.
  if (Percent == gModule.LastPercent) return;
  gModule.LastPercent = Percent;
  Print(u"\r  Downloading...%d%%", Percent);
  if (gModule.LastPercent >= 100) {
    gModule.DownloadComplete = TRUE;
    SendRecoveryEvent(RecoveryEvent::DownloadComplete);
  }
}

// One node of a path being walked: where it is and how many bytes of its
// path remain from there.
struct NodeCursor {
  const UINT8 *Node;
  UINTN Remaining;

  // The node's length when it has a whole header and lies inside its path;
  // 0 otherwise (a malformed path, which matches nothing).
  UINTN SoundLength() const {
    if (Remaining < END_DEVICE_PATH_LENGTH) return 0;
    const UINTN Length = DevicePathNodeLength(Node);
    if (Length < END_DEVICE_PATH_LENGTH || Length > Remaining) return 0;
    return Length;
  }
  VOID Advance(UINTN Length) {
    Node += Length;
    Remaining -= Length;
  }
  bool IsMessaging(UINT8 SubType) const {
    return DevicePathType(Node) == MESSAGING_DEVICE_PATH && DevicePathSubType(Node) == SubType;
  }
};

// A DNS node in hand is stepped over; the node behind it must be sound.
// 0 when that node is not.
UINTN StepOverDns(NodeCursor &Cursor, UINTN Length) {
  if (!Cursor.IsMessaging(MSG_DNS_DP)) return Length;
  Cursor.Advance(Length);
  return Cursor.SoundLength();
}

bool IsAddressOrUri(const NodeCursor &Cursor) {
  return Cursor.IsMessaging(MSG_IPv4_DP) || Cursor.IsMessaging(MSG_IPv6_DP) || Cursor.IsMessaging(MSG_URI_DP);
}

}  // namespace

EFI_STATUS EFIAPI HttpBootProgressCallback(EFI_HTTP_BOOT_CALLBACK_PROTOCOL *, EFI_HTTP_BOOT_CALLBACK_DATA_TYPE DataType,
                                           BOOLEAN, UINT32 DataLength, VOID *Data) {
  gModule.HttpBootCalled = TRUE;
  switch (static_cast<UINT32>(DataType)) {
    case HttpBootDhcp4:
    case HttpBootDhcp6:
      Print(u".");
      break;
    case HttpBootHttpRequest:
      ShowRequest(static_cast<const EFI_HTTP_MESSAGE *>(Data));
      break;
    case HttpBootHttpResponse:
      TakeResponse(static_cast<EFI_HTTP_MESSAGE *>(Data));
      break;
    case HttpBootHttpEntityBody:
      CountBody(DataLength);
      break;
    default:
      // The credentials request and any later kind: nothing to show, and
      // the boot must go on.
      break;
  }
  return EFI_SUCCESS;
}

VOID EFIAPI HttpEventCallback(EDKII_HTTP_CALLBACK_PROTOCOL *, EDKII_HTTP_CALLBACK_EVENT Event, EFI_STATUS EventStatus) {
  const bool Failed = EFI_ERROR(EventStatus);
  switch (static_cast<UINT32>(Event)) {
    case HttpEventDns:
      SendRecoveryEvent(Failed ? RecoveryEvent::DnsFailed : RecoveryEvent::DnsSucceeded);
      break;
    case HttpEventTlsConnectSession:
      if (Failed) SendRecoveryEvent(RecoveryEvent::TlsFailed);
      break;
    case HttpEventInitSession:
      SendRecoveryEvent(Failed ? RecoveryEvent::SessionFailed : RecoveryEvent::SessionSetUp);
      break;
    default:
      // A TCP connect is only issued when reported, so its status says nothing
      // of the server; later kinds of event are not ours to judge.
      break;
  }
}

bool HttpBootPathMatches(const EFI_DEVICE_PATH_PROTOCOL *HandlePath, UINTN HandleMaxSize,
                         const EFI_DEVICE_PATH_PROTOCOL *TargetPath, UINTN TargetMaxSize) {
  if (HandlePath == nullptr || TargetPath == nullptr) return false;
  NodeCursor A = {reinterpret_cast<const UINT8 *>(HandlePath), HandleMaxSize};
  NodeCursor B = {reinterpret_cast<const UINT8 *>(TargetPath), TargetMaxSize};
  // Every round consumes at least one header on each side, so the walk ends
  // within the smaller of the two sizes.
  for (;;) {
    UINTN LengthA = A.SoundLength();
    UINTN LengthB = B.SoundLength();
    if (LengthA == 0 || LengthB == 0) return false;
    const bool EndA = IsDevicePathEnd(A.Node);
    const bool EndB = IsDevicePathEnd(B.Node);
    if (EndA || EndB) return EndA && EndB;
    // Nodes of different lengths differ; comparing over either length alone
    // would read past the shorter one.
    const bool Equal = A.Node == B.Node || (LengthA == LengthB && CompareMem(A.Node, B.Node, LengthA) == 0);
    if (!Equal) {
      // Only messaging nodes may differ, and only in what the HTTP boot
      // driver fills in (addresses, the URI): the kind of node counts.
      LengthA = StepOverDns(A, LengthA);
      LengthB = StepOverDns(B, LengthB);
      if (LengthA == 0 || LengthB == 0) return false;
      if (DevicePathSubType(A.Node) != DevicePathSubType(B.Node) || !IsAddressOrUri(A) || !IsAddressOrUri(B)) return false;
    }
    A.Advance(LengthA);
    B.Advance(LengthB);
  }
}

VOID BindHttpCallbacks() {
  if (gModule.RecoveryBootTarget == nullptr) return;
  EFI_DEVICE_PATH_PROTOCOL *Target = ConvertTextToDevicePath(gModule.RecoveryBootTarget->DevicePathText);
  if (Target == nullptr) return;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiLoadFileProtocolGuid, nullptr, &Count, &Handles))) {
    FreePool(Target);
    return;
  }
  EFI_HANDLE Matched = nullptr;
  const UINTN TargetSize = GetDevicePathSize(Target);
  for (UINTN Index = 0; Index < Count; ++Index) {
    const EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromHandle(Handles[Index]);
    if (Path == nullptr) continue;
    // A handle's path whose size cannot be measured is broken: size 0, no match.
    if (HttpBootPathMatches(Path, GetDevicePathSize(Path), Target, TargetSize)) {
      Matched = Handles[Index];
      break;
    }
  }
  FreePool(Handles);
  FreePool(Target);
  if (Matched == nullptr) return;

  // Installed before the HTTP boot driver's first LoadFile on this child, so
  // it finds ours and installs none of its own. A refusal (an instance is
  // there already) leaves the boot without console progress.
  gModule.CallbackHandle = Matched;
  if (EFI_ERROR(gBS->InstallProtocolInterface(&gModule.CallbackHandle, &gEfiHttpBootCallbackProtocolGuid,
                                              EFI_NATIVE_INTERFACE, &gHttpBootCallback))) {
    gModule.CallbackHandle = nullptr;
  }
  if (gModule.HttpEventHandle == nullptr) {
    gModule.HttpBootCalled = FALSE;
    gModule.DownloadComplete = FALSE;
    EFI_HANDLE Handle = nullptr;
    if (!EFI_ERROR(gBS->InstallProtocolInterface(&Handle, &gEdkiiHttpCallbackProtocolGuid, EFI_NATIVE_INTERFACE,
                                                 &gHttpEventCallback))) {
      gModule.HttpEventHandle = Handle;
    }
  }
}

VOID UnbindHttpCallbacks() {
  // What the uninstalls answer changes nothing: the handles are forgotten
  // either way, so a later unbind never touches them again.
  if (gModule.CallbackHandle != nullptr) {
    gBS->UninstallProtocolInterface(gModule.CallbackHandle, &gEfiHttpBootCallbackProtocolGuid, &gHttpBootCallback);
    gModule.CallbackHandle = nullptr;
  }
  if (gModule.HttpEventHandle != nullptr) {
    gBS->UninstallProtocolInterface(gModule.HttpEventHandle, &gEdkiiHttpCallbackProtocolGuid, &gHttpEventCallback);
    gModule.HttpEventHandle = nullptr;
  }
}

EFI_STATUS EFIAPI BootFailureStatusHandler(EFI_STATUS_CODE_TYPE CodeType, EFI_STATUS_CODE_VALUE Value, UINT32,
                                           const EFI_GUID *, const EFI_STATUS_CODE_DATA *Data) {
  if ((CodeType & EFI_STATUS_CODE_TYPE_MASK) != EFI_ERROR_CODE ||
      (Value & (EFI_STATUS_CODE_CLASS_MASK | EFI_STATUS_CODE_SUBCLASS_MASK)) != EFI_SOFTWARE_DXE_BS_DRIVER) {
    return EFI_UNSUPPORTED;
  }
  const EFI_STATUS_CODE_VALUE Operation = Value & EFI_STATUS_CODE_OPERATION_MASK;
  if (Operation != EFI_SW_DXE_BS_EC_BOOT_OPTION_LOAD_ERROR && Operation != EFI_SW_DXE_BS_EC_BOOT_OPTION_FAILED) {
    return EFI_SUCCESS;
  }
  // The boot manager sends EFI_RETURN_STATUS_EXTENDED_DATA: ReturnStatus
  // follows 4 bytes of padding after the header. A record of another shape
  // says nothing we could trust.
  if (Data == nullptr || Data->HeaderSize != sizeof(EFI_STATUS_CODE_DATA) ||
      Data->Size < EFI_RETURN_STATUS_EXTENDED_DATA_SIZE) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Failure = EFI_SUCCESS;
  CopyMem(&Failure, reinterpret_cast<const UINT8 *>(Data) + __builtin_offsetof(EFI_RETURN_STATUS_EXTENDED_DATA, ReturnStatus),
          sizeof(Failure));

  if (Operation == EFI_SW_DXE_BS_EC_BOOT_OPTION_LOAD_ERROR) {
    if (Failure == EFI_NOT_FOUND) {
      // The boot manager reports every failed download as not found; what
      // went wrong shows in how far the HTTP boot got.
      const BootOptionsRecord *Record = gModule.BootOptionsRecord;
      if (Record == nullptr) return EFI_SUCCESS;
      if (Record->SpecialCommand == kSpecialCommandLocal) {
        SendRecoveryEvent(RecoveryEvent::LocalOptionNotFound);
      } else if (Record->SpecialCommand == kSpecialCommandHttps) {
        if (!gModule.HttpBootCalled) {
          SendRecoveryEvent(RecoveryEvent::HttpsNotFoundBeforeCallback);
        } else if (gModule.DownloadComplete) {
          SendRecoveryEvent(RecoveryEvent::ImageRefused);
        }
      }
    } else if (Failure == EFI_ACCESS_DENIED || Failure == EFI_SECURITY_VIOLATION) {
      SendRecoveryEvent(RecoveryEvent::ImageRefused);
    }
  } else if (Failure == EFI_SECURITY_VIOLATION) {
    SendRecoveryEvent(RecoveryEvent::ImageRefused);
  }
  return EFI_SUCCESS;
}

}  // namespace recovery
