/*
 * Simulates a UEFI HTTP boot client together with the server it talks to. HttpServer hands out
 * scripted responses by URL, and HttpBootChild plays the client, whose LoadFile runs the steps in
 * order: callback set-up, DHCP and URI discovery, a HEAD for the size, then a GET into the
 * caller's buffer. DHCP packets, HTTP messages and body blocks go to the boot callback, which can
 * refuse them, and the steps are written to a shared log. The URI, size, credentials, cached body
 * and connection survive a LoadFile that returns EFI_BUFFER_TOO_SMALL, so a size query and the
 * load after it form one download; another result of a started download makes Stop drop them.
 */
#include "sim/HttpBoot.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "sim/BootImages.h"
#include "sim/Platform.h"
#include "sim/Text.h"
#include "sim/TlsCaCheck.h"
#include "uefi/Protocol/HttpCallback.h"

namespace sim {
namespace {

constexpr UINT32 kAuthInfoLength = 255;        // the credentials buffer handed to the callback
constexpr UINT16 kDhcpMaxMessage = 1472;       // the largest DHCP message the client takes
// Client and server messages carry the same transaction id, which is how DHCP ties a reply to its
// request.
constexpr UINT32 kDhcpXid = 0x5A1E0001;
constexpr const char *kUserAgent = "UefiHttpBoot/1.0";
constexpr const char *kClassId = "HTTPClient:Arch:00016:UNDI:003000";

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 0x7F can be.
std::string Lower(std::string S) {
  for (char &C : S) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return S;
}

// Names compare without regard to case, as HTTP field names do, and the first match wins when a
// name is repeated. The result points into Headers and lives no longer than it.
const HttpHeaderField *FindHeader(const std::vector<HttpHeaderField> &Headers, const std::string &Name) {
  for (const auto &H : Headers)
    if (Lower(H.Name) == Lower(Name)) return &H;
  return nullptr;
}

std::string IpText(const Ipv4Address &A) {
  return std::to_string(A[0]) + "." + std::to_string(A[1]) + "." + std::to_string(A[2]) + "." + std::to_string(A[3]);
}

bool IsIpv4Literal(const std::string &Host) {
  unsigned Parts = 0;
  std::size_t At = 0;
  while (At <= Host.size()) {
    std::size_t Dot = Host.find('.', At);
    if (Dot == std::string::npos) Dot = Host.size();
    const std::string Part = Host.substr(At, Dot - At);
    // The digit and length tests must come before std::stoul, which throws on text that is not a
    // number.
    if (Part.empty() || Part.size() > 3 || !std::all_of(Part.begin(), Part.end(), [](char C) { return C >= '0' && C <= '9'; }) ||
        std::stoul(Part) > 255)
      return false;
    ++Parts;
    At = Dot + 1;
  }
  return Parts == 4;
}

// The parts of an absolute http or https URL the HTTP driver uses.
struct UrlParts {
  // Set as the last step of a successful parse; while it is false the other fields may be partly
  // filled.
  bool Valid = false;
  bool Https = false;
  std::string Host;
  // Empty when the URL names no port, which leaves the default to the caller.
  std::optional<UINT16> Port;
  std::string Path;
};

UrlParts ParseUrl(const std::string &Url) {
  UrlParts U;
  const std::string L = Lower(Url);
  std::size_t At;
  if (L.rfind("https://", 0) == 0) {
    U.Https = true;
    At = 8;
  } else if (L.rfind("http://", 0) == 0) {
    At = 7;
  } else {
    return U;
  }
  const std::size_t End = Url.find_first_of("/?#", At);
  std::string Authority = Url.substr(At, End == std::string::npos ? std::string::npos : End - At);
  const std::size_t Colon = Authority.rfind(':');
  if (Colon != std::string::npos) {
    const std::string Digits = Authority.substr(Colon + 1);
    // The limit of five digits keeps std::stoul in range, and the value test then refuses 65536 to
    // 99999. A colon with nothing after it makes the URL invalid as well.
    if (Digits.empty() || Digits.size() > 5 || !std::all_of(Digits.begin(), Digits.end(), [](char C) { return C >= '0' && C <= '9'; }) ||
        std::stoul(Digits) > 0xFFFF)
      return U;
    U.Port = static_cast<UINT16>(std::stoul(Digits));
    Authority.resize(Colon);
  }
  if (Authority.empty()) return U;
  U.Host = Authority;
  if (End != std::string::npos) {
    const std::size_t PathEnd = Url.find_first_of("?#", End);
    U.Path = Url.substr(End, PathEnd == std::string::npos ? std::string::npos : PathEnd - End);
  }
  U.Valid = true;
  return U;
}

// The URI of the option's path: the last Uri() node with text; an empty
// Uri() ends the search. Text stops at a NUL (the child's own path carries one).
std::optional<std::string> PathUri(const EFI_DEVICE_PATH_PROTOCOL *FilePath) {
  std::optional<std::string> Uri;
  const auto *N = reinterpret_cast<const UINT8 *>(FilePath);
  for (unsigned Guard = 0; Guard < 512; ++Guard) {
    // The node length is little-endian and includes the 4-byte node header. A length below 4 would
    // keep the walk from moving past the node, so it ends the search; Guard bounds the walk at 512
    // nodes.
    const UINT16 Length = static_cast<UINT16>(N[2] | N[3] << 8);
    if (N[0] == END_DEVICE_PATH_TYPE || Length < 4) break;
    if (N[0] == MESSAGING_DEVICE_PATH && N[1] == MSG_URI_DP) {
      if (Length == 4) break;
      std::string Text(reinterpret_cast<const char *>(N + 4), Length - 4);
      // The cut at the NUL matters to LoadFile: UpdateDevicePath stores the URI with a NUL, and
      // without the cut the same URI would compare as different and restart the download.
      Uri = Text.substr(0, Text.find('\0'));
    }
    N += Length;
  }
  return Uri;
}

// Network byte order: 0x5A1E0001 is stored as 5A 1E 00 01.
void Put32(std::vector<UINT8> &B, std::size_t At, UINT32 V) {
  B[At] = static_cast<UINT8>(V >> 24), B[At + 1] = static_cast<UINT8>(V >> 16);
  B[At + 2] = static_cast<UINT8>(V >> 8), B[At + 3] = static_cast<UINT8>(V);
}
// The length is a single octet, so Data has to fit in 255 bytes.
void Option(std::vector<UINT8> &B, UINT8 Tag, const std::vector<UINT8> &Data) {
  B.push_back(Tag);
  B.push_back(static_cast<UINT8>(Data.size()));
  B.insert(B.end(), Data.begin(), Data.end());
}
std::vector<UINT8> Bytes(const Ipv4Address &A) { return {A.begin(), A.end()}; }
std::vector<UINT8> Bytes(const std::string &S) { return {S.begin(), S.end()}; }

enum DhcpType : UINT8 { kDiscover = 1, kOffer = 2, kRequest = 3, kAck = 5 };

// A DHCPv4 message as it goes on the wire: the 236-byte BOOTP header, the
// magic cookie and the options the HTTP boot client sends or its server
// answers with.
std::vector<UINT8> DhcpMessage(DhcpType Type, const std::array<UINT8, 6> &Mac, const DhcpScript &S) {
  // The type alone decides the direction and with it the set of options. A discover comes to 301
  // bytes: 240 for header and cookie, 60 for the options and 1 for the end mark. A request adds
  // options 50 and 54 at 6 bytes each, making 313.
  const bool FromServer = Type == kOffer || Type == kAck;
  std::vector<UINT8> B(236, 0);
  B[0] = FromServer ? 2 : 1;  // BOOTREPLY / BOOTREQUEST
  B[1] = 1;                   // Ethernet
  B[2] = 6;
  Put32(B, 4, kDhcpXid);
  if (FromServer) {
    // Offset 16 holds the address given to the client and offset 20 the server's; both stay zero
    // in the client's own messages.
    std::copy(S.StationIp.begin(), S.StationIp.end(), B.begin() + 16);
    std::copy(S.ServerIp.begin(), S.ServerIp.end(), B.begin() + 20);
  }
  std::copy(Mac.begin(), Mac.end(), B.begin() + 28);
  B.insert(B.end(), {0x63, 0x82, 0x53, 0x63});
  Option(B, 53, {Type});
  if (FromServer) {
    Option(B, 54, Bytes(S.ServerIp));
    Option(B, 51, {0x00, 0x01, 0x51, 0x80});  // a day
    Option(B, 1, Bytes(S.SubnetMask));
    Option(B, 3, Bytes(S.Gateway));
    if (!S.DnsServers.empty()) {
      std::vector<UINT8> Dns;
      for (const auto &D : S.DnsServers) Dns.insert(Dns.end(), D.begin(), D.end());
      Option(B, 6, Dns);
    }
    Option(B, 60, Bytes(std::string("HTTPClient")));
    if (!S.BootFileUri.empty()) Option(B, 67, Bytes(S.BootFileUri));
  } else {
    if (Type == kRequest) {
      Option(B, 50, Bytes(S.StationIp));
      Option(B, 54, Bytes(S.ServerIp));
    }
    // Option values are big-endian too: 1472 is 0x05C0 and goes out as 05 C0.
    Option(B, 57, {static_cast<UINT8>(kDhcpMaxMessage >> 8), static_cast<UINT8>(kDhcpMaxMessage & 0xFF)});
    Option(B, 55, {1, 3, 6, 43, 60, 66, 67});
    Option(B, 93, {0x00, 0x10});  // x64 HTTP boot
    Option(B, 94, {1, 3, 0});
    Option(B, 60, Bytes(std::string(kClassId)));
  }
  B.push_back(255);
  return B;
}

// Ties the number on the wire to the UEFI enumeration value, which is a different number, and to
// the reason phrase that ErrorLine prints.
struct StatusName {
  unsigned Code;
  UINT32 Value;
  const char *Text;
};
constexpr StatusName kStatusNames[] = {
    {100, HTTP_STATUS_100_CONTINUE, "Continue"},
    {101, HTTP_STATUS_101_SWITCHING_PROTOCOLS, "Switching Protocols"},
    {200, HTTP_STATUS_200_OK, "OK"},
    {201, HTTP_STATUS_201_CREATED, "Created"},
    {202, HTTP_STATUS_202_ACCEPTED, "Accepted"},
    {203, HTTP_STATUS_203_NON_AUTHORITATIVE_INFORMATION, "Non Authoritative Information"},
    {204, HTTP_STATUS_204_NO_CONTENT, "No Content"},
    {205, HTTP_STATUS_205_RESET_CONTENT, "Reset Content"},
    {206, HTTP_STATUS_206_PARTIAL_CONTENT, "Partial Content"},
    {300, HTTP_STATUS_300_MULTIPLE_CHOICES, "Multiple Choices"},
    {301, HTTP_STATUS_301_MOVED_PERMANENTLY, "Moved Permanently"},
    {302, HTTP_STATUS_302_FOUND, "Found"},
    {303, HTTP_STATUS_303_SEE_OTHER, "See Other"},
    {304, HTTP_STATUS_304_NOT_MODIFIED, "Not Modified"},
    {305, HTTP_STATUS_305_USE_PROXY, "Use Proxy"},
    {307, HTTP_STATUS_307_TEMPORARY_REDIRECT, "Temporary Redirect"},
    {308, HTTP_STATUS_308_PERMANENT_REDIRECT, "Permanent Redirect"},
    {400, HTTP_STATUS_400_BAD_REQUEST, "Bad Request"},
    {401, HTTP_STATUS_401_UNAUTHORIZED, "Unauthorized"},
    {402, HTTP_STATUS_402_PAYMENT_REQUIRED, "Payment Required"},
    {403, HTTP_STATUS_403_FORBIDDEN, "Forbidden"},
    {404, HTTP_STATUS_404_NOT_FOUND, "Not Found"},
    {405, HTTP_STATUS_405_METHOD_NOT_ALLOWED, "Method Not Allowed"},
    {406, HTTP_STATUS_406_NOT_ACCEPTABLE, "Not Acceptable"},
    {407, HTTP_STATUS_407_PROXY_AUTHENTICATION_REQUIRED, "Proxy Authentication Required"},
    {408, HTTP_STATUS_408_REQUEST_TIME_OUT, "Request Time Out"},
    {409, HTTP_STATUS_409_CONFLICT, "Conflict"},
    {410, HTTP_STATUS_410_GONE, "Gone"},
    {411, HTTP_STATUS_411_LENGTH_REQUIRED, "Length Required"},
    {412, HTTP_STATUS_412_PRECONDITION_FAILED, "Precondition Failed"},
    {413, HTTP_STATUS_413_REQUEST_ENTITY_TOO_LARGE, "Request Entity Too Large"},
    {414, HTTP_STATUS_414_REQUEST_URI_TOO_LARGE, "Request URI Too Large"},
    {415, HTTP_STATUS_415_UNSUPPORTED_MEDIA_TYPE, "Unsupported Media Type"},
    {416, HTTP_STATUS_416_REQUESTED_RANGE_NOT_SATISFIED, "Requested Range Not Satisfied"},
    {417, HTTP_STATUS_417_EXPECTATION_FAILED, "Expectation Failed"},
    {500, HTTP_STATUS_500_INTERNAL_SERVER_ERROR, "Internal Server Error"},
    {501, HTTP_STATUS_501_NOT_IMPLEMENTED, "Not Implemented"},
    {502, HTTP_STATUS_502_BAD_GATEWAY, "Bad Gateway"},
    {503, HTTP_STATUS_503_SERVICE_UNAVAILABLE, "Service Unavailable"},
    {504, HTTP_STATUS_504_GATEWAY_TIME_OUT, "Gateway Time Out"},
    {505, HTTP_STATUS_505_HTTP_VERSION_NOT_SUPPORTED, "HTTP Version Not Supported"},
};

const StatusName *NameOf(unsigned Code) {
  for (const auto &N : kStatusNames)
    if (N.Code == Code) return &N;
  return nullptr;
}

// The line the HTTP boot driver prints for a failed response.
std::string ErrorLine(unsigned Code) {
  // Code 404 gives a blank line and then "  Client Error: 404 Not Found". A code without a table
  // row, or one below 300, gives just a line break.
  const StatusName *N = NameOf(Code);
  if (N == nullptr || Code < 300) return "\n";
  const char *Kind = Code < 400 ? "Redirection" : Code < 500 ? "Client Error" : "Server Error";
  return "\n\n  " + std::string(Kind) + ": " + std::to_string(Code) + " " + N->Text;
}

// These four make the driver's own callback print the new location. The redirect is not followed:
// GetBootFile ends with EFI_HTTP_ERROR for them as for other codes from 300 up, apart from 401 and
// 407.
bool IsRedirect(UINT32 Value) {
  return Value == HTTP_STATUS_301_MOVED_PERMANENTLY || Value == HTTP_STATUS_302_FOUND ||
         Value == HTTP_STATUS_307_TEMPORARY_REDIRECT || Value == HTTP_STATUS_308_PERMANENT_REDIRECT;
}

// Header fields as an EFI_HTTP_HEADER array whose strings live as long as it.
struct HeaderBlock {
  // A deque, because push_back leaves its existing elements where they are. In a vector, growth
  // would move the strings, and the character pointers already stored in Headers could dangle. For
  // the same reason a copy of the block would still point at the original's strings.
  std::deque<std::string> Strings;
  std::vector<EFI_HTTP_HEADER> Headers;
  explicit HeaderBlock(const std::vector<HttpHeaderField> &Fields) {
    for (const auto &F : Fields) {
      Strings.push_back(F.Name);
      CHAR8 *Name = Strings.back().data();
      Strings.push_back(F.Value);
      Headers.push_back({Name, Strings.back().data()});
    }
  }
  EFI_HTTP_HEADER *Data() { return Headers.empty() ? nullptr : Headers.data(); }
};

// Returns nothing for a missing, empty or non-decimal value. At most 19 digits are taken, since
// 9999999999999999999 still fits in 64 bits and std::stoull therefore cannot overflow. GetBootFile
// treats a response without a usable length as chunked.
std::optional<UINTN> ContentLength(const std::vector<HttpHeaderField> &Headers) {
  const HttpHeaderField *H = FindHeader(Headers, "Content-Length");
  if (H == nullptr || H->Value.empty() || H->Value.size() > 19 ||
      !std::all_of(H->Value.begin(), H->Value.end(), [](char C) { return C >= '0' && C <= '9'; }))
    return std::nullopt;
  return static_cast<UINTN>(std::stoull(H->Value));
}

// A substring test, so a list of codings such as "gzip, chunked" counts as chunked too.
bool IsChunked(const std::vector<HttpHeaderField> &Headers) {
  const HttpHeaderField *H = FindHeader(Headers, "Transfer-Encoding");
  return H != nullptr && Lower(H->Value).find("chunked") != std::string::npos;
}

}  // namespace

// A code outside the table maps to the unsupported status, which GetBootFile treats as a failure
// even when the code is below 300.
UINT32 HttpStatusCodeOf(unsigned Code) {
  const StatusName *N = NameOf(Code);
  return N ? N->Value : HTTP_STATUS_UNSUPPORTED_STATUS;
}

// Cuts Body into the blocks the client will receive. The last entry of ChunkSizes repeats until
// the body is used up: 12 bytes with sizes {4, 3} become blocks of 4, 3, 3 and 2. An empty
// ChunkSizes gives one block, and an empty Body gives none. Without WithLength the client has to
// learn the size by reading the whole body.
HttpResponseScript HttpOk(const std::vector<UINT8> &Body, const std::vector<std::size_t> &ChunkSizes, bool WithLength) {
  HttpResponseScript R;
  R.Code = 200;
  R.Headers.push_back({"Content-Type", "application/efi"});
  if (WithLength) R.Headers.push_back({"Content-Length", std::to_string(Body.size())});
  std::size_t At = 0, Index = 0;
  while (At < Body.size()) {
    std::size_t Size = ChunkSizes.empty() ? Body.size() : ChunkSizes[std::min(Index, ChunkSizes.size() - 1)];
    // A zero size would leave At where it is and the loop would not end.
    if (Size == 0) Fault("HttpOk: a chunk of size 0");
    Size = std::min(Size, Body.size() - At);
    R.Body.emplace_back(Body.begin() + static_cast<std::ptrdiff_t>(At), Body.begin() + static_cast<std::ptrdiff_t>(At + Size));
    At += Size;
    ++Index;
  }
  return R;
}

HttpResponseScript HttpRedirect(unsigned Code, const std::string &Location) {
  HttpResponseScript R;
  R.Code = Code;
  R.Headers.push_back({"Location", Location});
  R.Headers.push_back({"Content-Length", "0"});
  return R;
}

// With an empty Challenge the field is left out; on a 401 the client then collects credentials
// without recording a scheme.
HttpResponseScript HttpStatus(unsigned Code, const std::string &Challenge) {
  HttpResponseScript R;
  R.Code = Code;
  if (!Challenge.empty()) R.Headers.push_back({"WWW-Authenticate", Challenge});
  R.Headers.push_back({"Content-Length", "0"});
  return R;
}

// Served_ is sized from Script_, not from the moved-from parameter, so Script_ has to be declared
// before Served_. Refusing resources without a response here lets Answer subtract 1 from the
// response count.
HttpServer::HttpServer(HttpServerScript Script) : Script_(std::move(Script)), Served_(Script_.Resources.size(), 0) {
  for (const auto &R : Script_.Resources)
    if (R.Responses.empty()) Fault("HttpServer: resource " + R.Url + " without a response");
}

// The URL must match exactly, and the first resource with it wins. Successive requests walk
// through its responses and then stay on the last one: with {401, 200}, the first request gets 401
// and later ones get 200. The counter is not reset when the client stops, and an unknown URL
// answers 404.
const HttpResponseScript &HttpServer::Answer(const std::string &Url) {
  static const HttpResponseScript kNotFound = HttpStatus(404);
  for (std::size_t I = 0; I < Script_.Resources.size(); ++I) {
    const HttpResource &R = Script_.Resources[I];
    if (R.Url != Url) continue;
    const std::size_t At = std::min(Served_[I], R.Responses.size() - 1);
    ++Served_[I];
    return R.Responses[At];
  }
  return kNotFound;
}

// Reports the loss a single time, when the block count reaches the scripted limit. PowerLost_ then
// stays set, so a download repeated after the reset can run to its end.
bool HttpServer::PowerLossDue(std::size_t Blocks) {
  if (PowerLost_ || !Script_.PowerLossAfterBlocks || Blocks < *Script_.PowerLossAfterBlocks) return false;
  PowerLost_ = true;
  return true;
}

// ---------------------------------------------------------------------------
// The driver's own callback instance: prints as EDK II's built-in one.

struct HttpBootChild::OwnCallback {
  EFI_HTTP_BOOT_CALLBACK_PROTOCOL Protocol;  // first: This points here
  HttpBootChild *Owner;
  // Zero means that the size is unknown, and progress is then printed in bytes instead of percent.
  UINT64 FileSize = 0;
  UINT64 ReceivedSize = 0;
  UINT32 Percentage = 0;

  static EFI_STATUS EFIAPI Callback(EFI_HTTP_BOOT_CALLBACK_PROTOCOL *This, EFI_HTTP_BOOT_CALLBACK_DATA_TYPE DataType,
                                    BOOLEAN, UINT32 DataLength, VOID *Data) {
    auto *Self = reinterpret_cast<OwnCallback *>(This);
    HttpBootChild &C = *Self->Owner;
    switch (DataType) {
      case HttpBootDhcp4:
      case HttpBootDhcp6:
        C.Print(".");
        break;
      case HttpBootHttpRequest: {
        auto *M = static_cast<EFI_HTTP_MESSAGE *>(Data);
        // The HEAD that asks for the size prints nothing, so the URI appears once the GET starts.
        if (M != nullptr && M->Data.Request->Method == HttpMethodGet && M->Data.Request->Url != nullptr)
          C.Print("\n  URI: " + Utf8(M->Data.Request->Url) + "\n");
        break;
      }
      case HttpBootHttpResponse: {
        auto *M = static_cast<EFI_HTTP_MESSAGE *>(Data);
        if (M == nullptr) break;
        auto Find = [M](const char *Name) -> const EFI_HTTP_HEADER * {
          for (UINTN I = 0; I < M->HeaderCount; ++I)
            if (Lower(M->Headers[I].FieldName) == Lower(Name)) return &M->Headers[I];
          return nullptr;
        };
        // The messages announcing body blocks carry no response and no header fields; they pass
        // both tests here and leave the counters alone.
        if (M->Data.Response != nullptr && IsRedirect(M->Data.Response->StatusCode)) {
          if (const EFI_HTTP_HEADER *H = Find("Location"))
            C.Print("\n  HTTP ERROR: Resource Redirected.\n  New Location: " + std::string(H->FieldValue) + "\n");
          break;
        }
        if (const EFI_HTTP_HEADER *H = Find("Content-Length")) {
          Self->FileSize = std::strtoull(H->FieldValue, nullptr, 10);
          Self->ReceivedSize = 0;
          Self->Percentage = 0;
        }
        break;
      }
      case HttpBootHttpEntityBody:
        if (DataLength == 0) break;
        Self->ReceivedSize += DataLength;
        if (Self->FileSize != 0) {
          // Equality holds for the first block after a reset of the counters, so the size line is
          // printed once per transfer.
          if (Self->ReceivedSize == DataLength) C.Print("  File Size: " + std::to_string(Self->FileSize) + " Bytes\n");
          // With a 1000-byte file, blocks of 400, 400 and 200 print 40%, 80% and 100%. Small
          // blocks that leave the whole percentage unchanged print nothing.
          const auto Percentage = static_cast<UINT32>(Self->ReceivedSize * 100 / Self->FileSize);
          if (Percentage != Self->Percentage) {
            Self->Percentage = Percentage;
            C.Print("\r  Downloading..." + std::to_string(Percentage) + "%");
          }
        } else {
          C.Print("\r  Downloading..." + std::to_string(Self->ReceivedSize) + " Bytes");
        }
        break;
      default:
        break;
    }
    return EFI_SUCCESS;
  }
};

// Path has to be the device path interface currently installed on Handle, because UpdateDevicePath
// names it as the old interface when it reinstalls. It must stay readable until then.
HttpBootChild::HttpBootChild(Platform &P, EFI_HANDLE Handle, const UINT8 *Path, const std::array<UINT8, 6> &Mac,
                             HttpServer &Server, std::vector<HttpServerLogEntry> &Log)
    : P_(P), Handle_(Handle), Path_(Path), Mac_(Mac), Server_(Server), Log_(Log) {}

// Defined here, where OwnCallback is a complete type, which destroying Own_ requires.
HttpBootChild::~HttpBootChild() = default;

void HttpBootChild::Note(const std::string &Text) { Log_.push_back({P_.BootIndex(), Handle_, Text}); }

void HttpBootChild::Print(const std::string &Text) {
  const std::u16string Wide = Utf16(Text);
  P_.Console().ConOut()->OutputString(P_.Console().ConOut(), Wide.c_str());
}

// Without a callback every report counts as accepted. Otherwise the caller receives the callback's
// status and decides what a refusal means: Dhcp turns it into EFI_ABORTED, while GetBootFile
// passes it on.
EFI_STATUS HttpBootChild::Callback(EFI_HTTP_BOOT_CALLBACK_DATA_TYPE Type, bool Received, UINT32 Length, void *Data) {
  if (Callback_ == nullptr) return EFI_SUCCESS;
  const EFI_STATUS Status = Callback_->Callback(Callback_, Type, Received ? 1 : 0, Length, Data);
  if (EFI_ERROR(Status)) Note("callback refused: " + StatusText(Status));
  return Status;
}

// The lookup at the start of every LoadFile: the child's own callback
// instance if any; otherwise the driver installs its own there.
EFI_STATUS HttpBootChild::InstallCallback() {
  EFI_BOOT_SERVICES *BS = P_.BootServices();
  VOID *Found = nullptr;
  EFI_STATUS Status = BS->HandleProtocol(Handle_, &gEfiHttpBootCallbackProtocolGuid, &Found);
  if (Status == EFI_SUCCESS) {
    Callback_ = static_cast<EFI_HTTP_BOOT_CALLBACK_PROTOCOL *>(Found);
    // A second LoadFile finds the instance that the driver installed itself; this test keeps that
    // from being logged as a foreign one.
    if (Own_ == nullptr || Callback_ != &Own_->Protocol) Note("callback: the instance on the child");
    return EFI_SUCCESS;
  }
  // EFI_UNSUPPORTED means the handle lacks the protocol, the one case in which the driver installs
  // its own instance.
  if (Status != EFI_UNSUPPORTED) return Status;
  // Own_ is created once and reused if the protocol has gone from the handle, so its address stays
  // the same.
  if (Own_ == nullptr) {
    Own_ = std::make_unique<OwnCallback>();
    Own_->Protocol.Callback = OwnCallback::Callback;
    Own_->Owner = this;
  }
  EFI_HANDLE H = Handle_;
  Status = BS->InstallProtocolInterface(&H, &gEfiHttpBootCallbackProtocolGuid, EFI_NATIVE_INTERFACE, &Own_->Protocol);
  if (EFI_ERROR(Status)) return Status;
  Callback_ = &Own_->Protocol;
  Note("callback: the driver's own instance installed");
  return EFI_SUCCESS;
}

// Every EDKII_HTTP_CALLBACK_PROTOCOL instance of the machine, in handle order.
void HttpBootChild::Notify(UINT32 Event, EFI_STATUS Status) {
  // Indexed by Event, so the order must follow the EDKII_HTTP_CALLBACK_EVENT values, starting at 0
  // for the DNS event.
  static const char *const kNames[] = {"Dns", "ConnectTcp", "TlsConnectSession", "InitSession"};
  Note(std::string("event ") + kNames[Event] + " " + StatusText(Status));
  EFI_BOOT_SERVICES *BS = P_.BootServices();
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (BS->LocateHandleBuffer(ByProtocol, &gEdkiiHttpCallbackProtocolGuid, nullptr, &Count, &Handles) != EFI_SUCCESS) return;
  for (UINTN I = 0; I < Count; ++I) {
    VOID *Interface = nullptr;
    // The handle list is a snapshot, and a callback run earlier in this loop may have removed the
    // protocol from a later handle.
    if (BS->HandleProtocol(Handles[I], &gEdkiiHttpCallbackProtocolGuid, &Interface) != EFI_SUCCESS) continue;
    auto *Instance = static_cast<EDKII_HTTP_CALLBACK_PROTOCOL *>(Interface);
    Instance->Callback(Instance, static_cast<EDKII_HTTP_CALLBACK_EVENT>(Event), Status);
  }
  // LocateHandleBuffer allocates the array, and its caller has to free it.
  BS->FreePool(Handles);
}

EFI_STATUS HttpBootChild::Dhcp() {
  const DhcpScript &S = Server_.Script().Dhcp;
  // Builds a packet, logs it and offers it to the callback. Whatever error the callback returns,
  // the exchange ends with EFI_ABORTED, which LoadFile prints as a cancelled boot.
  auto Packet = [&](DhcpType Type, bool Received, const char *What) -> EFI_STATUS {
    std::vector<UINT8> M = DhcpMessage(Type, Mac_, S);
    Note(std::string("DHCP ") + What + " (" + std::to_string(M.size()) + " bytes)");
    return EFI_ERROR(Callback(HttpBootDhcp4, Received, static_cast<UINT32>(M.size()), M.data())) ? EFI_ABORTED : EFI_SUCCESS;
  };
  if (EFI_STATUS Status = Packet(kDiscover, false, "discover"); EFI_ERROR(Status)) return Status;
  // A scripted failure strikes after the discover has been reported, so the callback sees that one
  // packet first.
  if (S.Failure) {
    Note("DHCP failed: " + StatusText(*S.Failure));
    return *S.Failure;
  }
  // All scripted offers are reported before one is selected, so a callback can see several offers
  // but a single request and ack.
  for (unsigned I = 0; I < S.Offers; ++I)
    if (EFI_STATUS Status = Packet(kOffer, true, "offer"); EFI_ERROR(Status)) return Status;
  if (S.Offers == 0) {
    Note("DHCP: no offer");
    return EFI_TIMEOUT;
  }
  // The offer is selected (not reported): one with a boot file, or any when
  // the option's path names the file; the driver refuses the selection
  // otherwise.
  if (S.BootFileUri.empty() && !FilePathUri_) {
    Note("DHCP: no offer names a boot file");
    return EFI_ABORTED;
  }
  if (EFI_STATUS Status = Packet(kRequest, false, "request"); EFI_ERROR(Status)) return Status;
  if (EFI_STATUS Status = Packet(kAck, true, "ack"); EFI_ERROR(Status)) return Status;
  Print("\n  Station IP address is " + IpText(S.StationIp) + "\n");
  return EFI_SUCCESS;
}

// After DHCP the child's path names what DHCP gave: the station's IPv4 node,
// the DNS servers, the boot file's URI (NUL included).
void HttpBootChild::UpdateDevicePath() {
  const DhcpScript &S = Server_.Script().Dhcp;
  const std::size_t Size = DevicePathSizeOf(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path_));
  // The parent's nodes: everything before the IP node the child path ends with.
  std::vector<UINT8> Parent;
  // Stopping at the first IPv4, DNS or URI node also strips what an earlier run appended, so
  // repeated boots replace these nodes instead of stacking them.
  for (std::size_t At = 0; At + 4 <= Size;) {
    const UINT8 *N = Path_ + At;
    const UINT16 Length = static_cast<UINT16>(N[2] | N[3] << 8);
    if (N[0] == END_DEVICE_PATH_TYPE ||
        (N[0] == MESSAGING_DEVICE_PATH && (N[1] == MSG_IPv4_DP || N[1] == MSG_URI_DP || N[1] == MSG_DNS_DP)))
      break;
    Parent.insert(Parent.end(), N, N + Length);
    At += Length;
  }
  // The IPv4 node is 27 bytes with its 4-byte header: station address at 4, remote port at 14,
  // protocol at 16, gateway at 19 and subnet mask at 23. The remote address at 8 stays zero.
  std::vector<UINT8> Ip(27, 0);
  Ip[0] = MESSAGING_DEVICE_PATH, Ip[1] = MSG_IPv4_DP, Ip[2] = 27;
  std::copy(S.StationIp.begin(), S.StationIp.end(), Ip.begin() + 4);
  const UrlParts U = ParseUrl(BootFileUri_);
  const UINT16 Port = U.Port.value_or(80);
  // Device path fields are little-endian, unlike the DHCP message: port 8080 is 0x1F90, stored as
  // 90 1F.
  Ip[14] = static_cast<UINT8>(Port & 0xFF), Ip[15] = static_cast<UINT8>(Port >> 8);
  Ip[16] = 6;  // TCP
  std::copy(S.Gateway.begin(), S.Gateway.end(), Ip.begin() + 19);
  std::copy(S.SubnetMask.begin(), S.SubnetMask.end(), Ip.begin() + 23);
  std::vector<UINT8> Path = Parent;
  Path.insert(Path.end(), Ip.begin(), Ip.end());
  if (!S.DnsServers.empty()) {
    // One byte after the node header tells IPv4 (0) from IPv6, and each address takes a 16-byte
    // slot even for IPv4. Two servers make 5 + 32 = 37 bytes.
    const std::size_t Length = 5 + 16 * S.DnsServers.size();
    std::vector<UINT8> Dns(Length, 0);
    Dns[0] = MESSAGING_DEVICE_PATH, Dns[1] = MSG_DNS_DP, Dns[2] = static_cast<UINT8>(Length & 0xFF), Dns[3] = static_cast<UINT8>(Length >> 8);
    for (std::size_t I = 0; I < S.DnsServers.size(); ++I)
      std::copy(S.DnsServers[I].begin(), S.DnsServers[I].end(), Dns.begin() + static_cast<std::ptrdiff_t>(5 + 16 * I));
    Path.insert(Path.end(), Dns.begin(), Dns.end());
  }
  const std::size_t UriLength = 4 + BootFileUri_.size() + 1;
  std::vector<UINT8> Uri(UriLength, 0);
  Uri[0] = MESSAGING_DEVICE_PATH, Uri[1] = MSG_URI_DP, Uri[2] = static_cast<UINT8>(UriLength & 0xFF), Uri[3] = static_cast<UINT8>(UriLength >> 8);
  std::copy(BootFileUri_.begin(), BootFileUri_.end(), Uri.begin() + 4);
  Path.insert(Path.end(), Uri.begin(), Uri.end());
  Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  // The handle database keeps a pointer to these bytes, so they need an owner that outlives this
  // call. Path_ still names the old interface for the reinstall and moves to the new one after it
  // has succeeded.
  Paths_.push_back(std::move(Path));
  const EFI_STATUS Status = P_.BootServices()->ReinstallProtocolInterface(
      Handle_, &gEfiDevicePathProtocolGuid, const_cast<UINT8 *>(Path_), Paths_.back().data());
  if (EFI_ERROR(Status)) Fault("HTTP boot child: the device path reinstall was refused: " + StatusText(Status));
  Path_ = Paths_.back().data();
  Note("device path reinstalled");
}

EFI_STATUS HttpBootChild::Discover() {
  if (EFI_STATUS Status = Dhcp(); EFI_ERROR(Status)) return Status;
  // A URI in the boot option wins over the boot file named by DHCP, though the DHCP exchange runs
  // in both cases because the station needs its address.
  if (FilePathUri_) {
    BootFileUri_ = *FilePathUri_;
  } else {
    BootFileUri_ = Server_.Script().Dhcp.BootFileUri;
  }
  // Checked before the device path is rewritten, so an unusable URI does not end up in the
  // installed path. Clearing it keeps LoadFile from taking discovery as done.
  if (!ParseUrl(BootFileUri_).Valid) {
    Print("\n  Error: Invalid URI address.\n");
    BootFileUri_.clear();
    return EFI_INVALID_PARAMETER;
  }
  UpdateDevicePath();
  return EFI_SUCCESS;
}

// HttpDxe's Request: the session steps for a new connection (or only the
// set-up on the open one), each announced to the HTTP callbacks.
EFI_STATUS HttpBootChild::Request(const std::string &Url) {
  const UrlParts U = ParseUrl(Url);
  if (!U.Valid) return EFI_INVALID_PARAMETER;
  const UINT16 Port = U.Port.value_or(U.Https ? 443 : 80);
  const HttpSessionScript &S = Server_.Script().Session;
  // A connection to the same host and port is reused: just the InitSession event is announced, and
  // the scripted session results are not consulted.
  if (Open_ && Host_ == U.Host && Port_ == Port) {
    Notify(HttpEventInitSession, EFI_SUCCESS);
    return EFI_SUCCESS;
  }
  Open_ = false;
  // A failed name lookup returns at once, without the InitSession event that the later failures
  // announce through Fail.
  if (!IsIpv4Literal(U.Host)) {
    Notify(HttpEventDns, S.Dns);
    if (EFI_ERROR(S.Dns)) return S.Dns;
  }
  Host_ = U.Host;
  Port_ = Port;
  auto Fail = [&](EFI_STATUS Status) {
    Notify(HttpEventInitSession, Status);
    return Status;
  };
  std::vector<std::vector<UINT8>> Trusted;
  if (U.Https) {
    // The TLS settings are read before the connection is made, so a refused configuration shows up
    // as a failed InitSession with no ConnectTcp event.
    TlsCaConfiguration Tls = ConfigureTlsCa(P_.Variables());
    if (EFI_ERROR(Tls.Status)) {
      Note("TLS configuration refused: " + Tls.Reason);
      return Fail(Tls.Status);
    }
    Trusted = std::move(Tls.Certificates);
  }
  Notify(HttpEventConnectTcp, S.ConnectTcp);
  if (EFI_ERROR(S.ConnectTcp)) return Fail(S.ConnectTcp);
  if (U.Https) {
    // A scripted handshake result takes precedence over the certificate comparison. Without one,
    // the handshake succeeds if the server's CA equals one of the configured certificates and is
    // otherwise aborted.
    EFI_STATUS Handshake = EFI_ABORTED;
    if (S.TlsHandshake) {
      Handshake = *S.TlsHandshake;
    } else if (std::find(Trusted.begin(), Trusted.end(), Server_.Script().ServerCa) != Trusted.end()) {
      Handshake = EFI_SUCCESS;
    } else {
      Note("TLS: the server's CA is not among the " + std::to_string(Trusted.size()) + " configured certificates");
    }
    Notify(HttpEventTlsConnectSession, Handshake);
    if (EFI_ERROR(Handshake)) return Fail(Handshake);
  }
  if (EFI_ERROR(S.InitSession)) return Fail(S.InitSession);
  Notify(HttpEventInitSession, EFI_SUCCESS);
  // Set after the last step that can fail, so a half-made session is not reused by the next
  // request.
  Open_ = true;
  return EFI_SUCCESS;
}

// One HEAD or GET of the boot file, as the HTTP boot driver makes it.
EFI_STATUS HttpBootChild::GetBootFile(bool HeaderOnly, UINTN *BufferSize, UINT8 *Buffer) {
  if (*BufferSize != 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // The cache answers a GET that brings a buffer. The size is reported either way, and neither the
  // network nor the callback is involved.
  if (!HeaderOnly && Buffer != nullptr) {
    for (const Cached &C : Cache_) {
      if (C.Url != BootFileUri_) continue;
      const UINTN Size = C.Body.size();
      const EFI_STATUS Status = *BufferSize < Size ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
      if (Status == EFI_SUCCESS) std::memcpy(Buffer, C.Body.data(), Size);
      *BufferSize = Size;
      Note("served from the cache: " + std::to_string(Size) + " bytes");
      return Status;
    }
  }
  // A GET with size 0 is LoadFile's way of measuring a body without a length. The body is kept so
  // that the real load does not fetch it again.
  const bool Caching = !HeaderOnly && *BufferSize == 0;

  // The request: method, URL and the driver's header fields.
  std::vector<HttpHeaderField> Fields = {{"Host", ParseUrl(BootFileUri_).Host}, {"Accept", "*/*"}, {"User-Agent", kUserAgent}};
  if (AuthData_) {
    // Basic is the one scheme supported: "Digest realm=..." ends here. If the server named no
    // scheme, Basic is used. The collected text is sent as it stands, with no encoding added.
    if (AuthScheme_ && AuthScheme_->compare(0, 5, "Basic") != 0) return EFI_UNSUPPORTED;
    Fields.push_back({"Authorization", "Basic " + *AuthData_});
  }
  // The message holds raw pointers into this block and into Url below, so both must stay in scope
  // until the callback has returned.
  HeaderBlock RequestHeaders(Fields);
  std::u16string Url = Utf16(BootFileUri_);
  EFI_HTTP_REQUEST_DATA RequestData{HeaderOnly ? HttpMethodHead : HttpMethodGet, Url.data()};
  EFI_HTTP_MESSAGE RequestMessage{};
  RequestMessage.Data.Request = &RequestData;
  RequestMessage.HeaderCount = RequestHeaders.Headers.size();
  RequestMessage.Headers = RequestHeaders.Data();
  // Asked before the connection is made, so a refusal leaves the server's response sequence
  // untouched.
  if (EFI_STATUS Status = Callback(HttpBootHttpRequest, false, sizeof(EFI_HTTP_MESSAGE), &RequestMessage); EFI_ERROR(Status))
    return Status;
  Note(std::string(HeaderOnly ? "HEAD " : "GET ") + BootFileUri_ + (AuthData_ ? " (with credentials)" : ""));
  if (EFI_STATUS Status = Request(BootFileUri_); EFI_ERROR(Status)) {
    Note("request failed: " + StatusText(Status));
    return Status;
  }

  // The response's status and header fields.
  const HttpResponseScript &Answer = Server_.Answer(BootFileUri_);
  HeaderBlock ResponseHeaders(Answer.Headers);
  EFI_HTTP_RESPONSE_DATA ResponseData{static_cast<EFI_HTTP_STATUS_CODE>(HttpStatusCodeOf(Answer.Code))};
  EFI_HTTP_MESSAGE ResponseMessage{};
  ResponseMessage.Data.Response = &ResponseData;
  ResponseMessage.HeaderCount = ResponseHeaders.Headers.size();
  ResponseMessage.Headers = ResponseHeaders.Data();
  Note("response " + std::to_string(Answer.Code) + " (" + std::to_string(Answer.Headers.size()) + " header fields)");
  if (EFI_STATUS Status = Callback(HttpBootHttpResponse, true, sizeof(EFI_HTTP_MESSAGE), &ResponseMessage); EFI_ERROR(Status))
    return Status;
  if (Answer.Code >= 300 || ResponseData.StatusCode == HTTP_STATUS_UNSUPPORTED_STATUS) {
    Print(ErrorLine(Answer.Code));
    if (Answer.Code != 401 && Answer.Code != 407) return EFI_HTTP_ERROR;
    // Credentials were already sent and refused. Dropping them means that LoadFile's fallback GET
    // goes out without them and may collect new ones.
    if (AuthData_ || AuthScheme_) {
      AuthData_.reset();
      AuthScheme_.reset();
      return EFI_ACCESS_DENIED;
    }
    std::vector<CHAR8> Credentials(kAuthInfoLength, 0);
    if (EFI_STATUS Status = Callback(HttpBootHttpAuthInfo, true, kAuthInfoLength, Credentials.data()); EFI_ERROR(Status))
      return Status;
    // The callback may fill all 255 bytes without a NUL, hence the bounded length. The driver's
    // own callback leaves the buffer zeroed, which gives an empty but set AuthData_, so the
    // request is still repeated.
    AuthData_ = std::string(Credentials.data(), strnlen(Credentials.data(), Credentials.size()));
    if (const HttpHeaderField *H = FindHeader(Answer.Headers, "WWW-Authenticate")) AuthScheme_ = H->Value;
    Note("credentials collected");
    return EFI_ACCESS_DENIED;
  }

  // The image type, from the content type or else the file's extension.
  ImageType Type = ImageType::Unknown;
  // The content type must match exactly apart from case; a missing or different one falls back to
  // the last four characters of the path. That test is case-sensitive and ignores the query, so
  // "/boot.efi?x=1" is an EFI image and "/BOOT.EFI" is unknown.
  const HttpHeaderField *ContentType = FindHeader(Answer.Headers, "Content-Type");
  const std::string Mime = ContentType ? Lower(ContentType->Value) : std::string();
  if (Mime == "application/efi") {
    Type = ImageType::Efi;
  } else if (Mime == "application/vnd.efi-iso" || Mime == "application/vnd.efi-img") {
    Type = ImageType::RamDisk;
  } else {
    const std::string Path = ParseUrl(BootFileUri_).Path;
    const std::string Tail = Path.size() >= 4 ? Path.substr(Path.size() - 4) : std::string();
    if (Tail == ".efi") Type = ImageType::Efi;
    if (Tail == ".iso" || Tail == ".img") Type = ImageType::RamDisk;
  }
  if (Type == ImageType::RamDisk) Fault("HTTP boot of a RAM-disk image is not simulated");
  if (Type == ImageType::Unknown) {
    Note("not a boot image type");
    return EFI_NOT_FOUND;
  }

  // A response without a usable length is handled as chunked, which is why the later reads of
  // ContentLength in the other branch can dereference it.
  const bool Chunked = IsChunked(Answer.Headers) || !ContentLength(Answer.Headers);
  if (HeaderOnly) {
    // This error sends LoadFile on to the GET that measures the body.
    if (Chunked) return EFI_NOT_READY;  // no size from the header fields
    const UINTN Length = *ContentLength(Answer.Headers);
    // LoadFile asks with size 0, so EFI_BUFFER_TOO_SMALL with the length filled in is the normal
    // good answer.
    const EFI_STATUS Status = *BufferSize < Length ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
    *BufferSize = Length;
    return Status;
  }

  // The body, block by block: the response callback (no status, the block
  // only), then the block as entity body.
  UINTN Received = 0;
  // Counted afresh for each GET, so the power-loss limit applies to the blocks of one transfer.
  std::size_t Blocks = 0;
  std::vector<UINT8> Kept;
  auto Block = [&](UINT8 *Data, UINTN Size) -> EFI_STATUS {
    EFI_HTTP_MESSAGE BodyMessage{};
    BodyMessage.BodyLength = Size;
    BodyMessage.Body = Data;
    if (EFI_STATUS Status = Callback(HttpBootHttpResponse, true, sizeof(EFI_HTTP_MESSAGE), &BodyMessage); EFI_ERROR(Status))
      return Status;
    Note("body " + std::to_string(Size) + " bytes");
    const EFI_STATUS Status = Callback(HttpBootHttpEntityBody, true, static_cast<UINT32>(Size), Data);
    // The test follows both callbacks, so the block that reaches the limit has been seen in full
    // before the power goes. The exception replaces the callback's status.
    if (Server_.PowerLossDue(++Blocks)) {
      Note("power lost after " + std::to_string(Blocks) + " body blocks");
      throw ResetException(EfiResetCold, EFI_SUCCESS, {});
    }
    return Status;
  };
  if (!Chunked) {
    const UINTN Length = *ContentLength(Answer.Headers);
    std::size_t Chunk = 0, Within = 0;
    // Copies the scripted blocks up to Length and ignores what lies beyond it: with length 10 and
    // blocks of 4, 3 and 8, the callback sees 4, 3 and 3. The inner loop steps over finished and
    // empty blocks, so each pass moves at least one byte.
    while (Received < Length) {
      if (Buffer == nullptr || *BufferSize <= Received)
        Fault("the HTTP boot driver would wait for ever: a body to receive and no room for it");
      while (Chunk < Answer.Body.size() && Within == Answer.Body[Chunk].size()) ++Chunk, Within = 0;
      // The script ran out before the promised length, which a real client would notice as a
      // timeout.
      if (Chunk == Answer.Body.size()) {
        Note("body ends " + std::to_string(Length - Received) + " bytes short: the response times out");
        return EFI_TIMEOUT;
      }
      const auto &C = Answer.Body[Chunk];
      const UINTN Size = std::min<UINTN>({C.size() - Within, *BufferSize - Received, Length - Received});
      std::memcpy(Buffer + Received, C.data() + Within, Size);
      Within += Size;
      // The block is already in the caller's buffer when the callback sees it; a refusal leaves
      // that partial body there and *BufferSize unchanged.
      if (EFI_STATUS Status = Block(Buffer + Received, Size); EFI_ERROR(Status)) return Status;
      Received += Size;
    }
  } else {
    for (const auto &C : Answer.Body) {
      // The callback takes a writable pointer, so it gets a copy and the server's script stays
      // intact for later requests.
      std::vector<UINT8> Data = C;
      if (EFI_STATUS Status = Block(Data.data(), Data.size()); EFI_ERROR(Status)) return Status;
      if (Buffer != nullptr && *BufferSize > Received)
        std::memcpy(Buffer + Received, Data.data(), std::min<UINTN>(Data.size(), *BufferSize - Received));
      // Counts the whole block even when the buffer is missing or full, so that the final size is
      // that of the complete body.
      Received += Data.size();
      if (Caching) Kept.insert(Kept.end(), Data.begin(), Data.end());
    }
  }
  const UINTN Length = Chunked ? Received : *ContentLength(Answer.Headers);
  const EFI_STATUS Status = *BufferSize < Length ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
  *BufferSize = Length;
  if (Caching) Cache_.push_back({BootFileUri_, std::move(Kept)});
  return Status;
}

// Forgets the download so that the next LoadFile starts again with DHCP. The callback instance and
// the rewritten device path stay in place, and a second call does nothing.
void HttpBootChild::Stop() {
  if (!Started_) return;
  Started_ = false;
  FilePathUri_.reset();
  BootFileUri_.clear();
  BootFileSize_ = 0;
  Cache_.clear();
  AuthData_.reset();
  AuthScheme_.reset();
  Open_ = false;
  Note("stopped");
}

EFI_STATUS HttpBootChild::LoadFile(const EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy, UINTN *BufferSize,
                                   VOID *Buffer) {
  if (BufferSize == nullptr || FilePath == nullptr) return EFI_INVALID_PARAMETER;
  if (!BootPolicy) return EFI_UNSUPPORTED;
  Note("LoadFile size " + std::to_string(*BufferSize) + (Buffer ? " with a buffer" : " without a buffer"));
  if (!Server_.Script().LinkUp) {
    Print("\n  Error: Could not detect network connection.\n");
    Note("LoadFile -> EFI_NO_MEDIA");
    return EFI_NO_MEDIA;
  }

  // Start, or go on with the download started (a new URI restarts it).
  if (FilePath != nullptr) DevicePathSizeOf(FilePath);   // faults on a malformed path
  const std::optional<std::string> Uri = PathUri(FilePath);
  // An option without a URI goes on with the running download, and so does one that names the same
  // file. Just a different URI drops the size, credentials and cache of the old one.
  if (Started_ && Uri && *Uri != BootFileUri_) Stop();
  if (!Started_) {
    Started_ = true;
    FilePathUri_ = Uri;
    Print("\n>>Start HTTP Boot over IPv4");
  }

  auto *Out = static_cast<UINT8 *>(Buffer);
  EFI_STATUS Status = InstallCallback();
  // A URI is left over from an earlier call that returned EFI_BUFFER_TOO_SMALL, in which case DHCP
  // is not repeated.
  if (!EFI_ERROR(Status) && BootFileUri_.empty()) {
    Status = Discover();
    if (EFI_ERROR(Status)) Print("\n  Error: Could not retrieve NBP file size from HTTP server.\n");
  }
  bool Failed = EFI_ERROR(Status);
  // The size is found in up to three requests: a HEAD, the same HEAD with credentials if the first
  // one just collected them, and then a GET without a buffer if the HEAD gave no size.
  if (!Failed && BootFileSize_ == 0) {
    UINTN Size = 0;
    Status = GetBootFile(true, &Size, nullptr);
    if (AuthData_ && Status == EFI_ACCESS_DENIED) Status = GetBootFile(true, &Size, nullptr);
    if (EFI_ERROR(Status) && Status != EFI_BUFFER_TOO_SMALL) {
      Size = 0;
      // With size 0 and no buffer, a chunked body is read through and cached, and Size returns its
      // length.
      Status = GetBootFile(false, &Size, nullptr);
      if (EFI_ERROR(Status) && Status != EFI_BUFFER_TOO_SMALL) {
        Print("\n  Error: Could not retrieve NBP file size from HTTP server.\n");
        Failed = true;
      }
    }
    if (!Failed) BootFileSize_ = Size;
  }
  if (!Failed) {
    // For a 1000-byte file, a first call with size 0 returns EFI_BUFFER_TOO_SMALL and 1000; a
    // second call with a 1000-byte buffer reaches the GET, or the cache if the body was measured
    // by reading it.
    if (*BufferSize < BootFileSize_) {
      *BufferSize = BootFileSize_;
      Status = EFI_BUFFER_TOO_SMALL;
    } else {
      Status = GetBootFile(false, BufferSize, Out);
    }
  }
  // A size query without a buffer is a normal step and prints no error.
  if (EFI_ERROR(Status) && !(Status == EFI_BUFFER_TOO_SMALL && Buffer == nullptr)) {
    if (Status == EFI_ACCESS_DENIED) {
      Print("\n  Error: Could not establish connection with HTTP server.\n");
    } else if (Status == EFI_BUFFER_TOO_SMALL) {
      Print("\n  Error: Buffer size is smaller than the requested file.\n");
    } else if (Status == EFI_OUT_OF_RESOURCES) {
      Print("\n  Error: Could not allocate I/O buffers.\n");
    } else if (Status == EFI_DEVICE_ERROR) {
      Print("\n  Error: Network device error.\n");
    } else if (Status == EFI_TIMEOUT) {
      Print("\n  Error: Server response timeout.\n");
    } else if (Status == EFI_ABORTED) {
      Print("\n  Error: Remote boot cancelled.\n");
    } else {
      Print("\n  Error: Unexpected network error.\n");
    }
  }
  Note("LoadFile -> " + StatusText(Status) + (Status == EFI_BUFFER_TOO_SMALL || Status == EFI_SUCCESS ? ", size " + std::to_string(*BufferSize) : ""));
  // EFI_BUFFER_TOO_SMALL announces a second call, so the state is kept for it. Success and real
  // errors both end the download, and a retry starts from the beginning.
  if (Status != EFI_BUFFER_TOO_SMALL) Stop();
  return Status;
}

}  // namespace sim
