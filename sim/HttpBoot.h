// HTTP boot on the simulated load-file children: a scripted server (DHCP,
// the HTTP responses, the HTTP driver's connection steps) and the player that
// runs a download through a child's LoadFile the way OVMF's HTTP boot driver
// (EDK II 2022.11) does it.
//
// What the player does at each LoadFile of an IPv4 HTTP boot child:
// - BootPolicy FALSE: EFI_UNSUPPORTED; link down: EFI_NO_MEDIA.
// - The URI: the option path's last Uri() node when one is not empty (an
//   empty Uri() ends the search), else the DHCP boot file. A URI other than
//   the one of a download already started restarts the driver.
// - It looks up EFI_HTTP_BOOT_CALLBACK_PROTOCOL on the child (HandleProtocol);
//   when there is none it installs its own instance there, which prints as
//   EDK II's built-in one does (DHCP dots, "URI:", redirect locations, file
//   size and percentage) and stays installed (that release's uninstall misses
//   it), so a later LoadFile finds it.
// - DHCP (every first call, even with a URI in the path): Dhcp4 callbacks for
//   the discover, each offer, the request and the ack; then the child's path
//   is reinstalled: IPv4 node filled (station address, port, TCP, gateway,
//   mask; the remote address stays 0.0.0.0), a Dns() node when the server
//   named DNS servers, Uri(<boot file URI>) with its terminating NUL.
// - HEAD for the size (on a 401/407: the credentials callback, then HEAD once
//   more with them); if HEAD gives no size, a GET without a buffer (the body
//   kept in a cache); the size calls answer EFI_BUFFER_TOO_SMALL with it; the
//   call with a buffer GETs the body into it, or copies it from the cache
//   with no callback at all.
// - Requests go through the HTTP driver's session steps, each announced to
//   every installed EDKII_HTTP_CALLBACK_PROTOCOL instance: DNS (host names
//   only), TLS configuration from "TlsCaCertificate" (sim::ConfigureTlsCa;
//   a refusal fails the session before any connection), TCP connect, TLS
//   handshake (succeeds only when a configured certificate equals the CA the
//   server's certificate chains to), session set-up. A later request to the
//   same host and port on the open connection only announces the set-up.
// - Any status of 300 or more ends the attempt with EFI_HTTP_ERROR (the
//   driver does not follow redirects), a second 401 with EFI_ACCESS_DENIED, a
//   failed session step with that step's status; an error from the callback
//   ends the attempt with the callback's status (EFI_ABORTED for DHCP). The
//   driver's own error lines are printed as EDK II prints them.
//
// Every step is noted in the network stack's HTTP log (HttpServerLogEntry),
// boot by boot, for the scenarios' story.
//
// IPv6 children (DHCPv6) and RAM-disk images (.iso, .img) are not simulated:
// LoadFile on them is a PlatformFault, as is a body the real driver would
// wait for without end (a length to receive and no room for it).
//
//   sim::HttpServerScript S;
//   S.ServerCa = CaDer;
//   S.Resources.push_back({"https://boot.example.com/boot.efi", {sim::HttpOk(Image, {1024})}});
//   Net.SetHttpServer(S);                   // every HTTP boot child of the machine
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <deque>
#include <memory>

#include "uefi/Protocol/HttpBootCallback.h"
#include "uefi/Uefi.h"

namespace sim {

class Platform;

using Ipv4Address = std::array<UINT8, 4>;

struct HttpHeaderField {
  std::string Name;
  std::string Value;
};

// One answer of the server: the numeric status, the header fields in the
// order sent, and the body as the chunks the server sends (a GET only; a
// HEAD gets the same status and headers without a body). Without a
// "Content-Length" field (any letter case) the body is sent chunked.
struct HttpResponseScript {
  unsigned Code = 200;
  std::vector<HttpHeaderField> Headers;
  std::vector<std::vector<UINT8>> Body;
};

// 200 with Body cut into chunks of the sizes given (the last size repeats
// until the body is used up; none: one chunk), with "Content-Length" unless
// WithLength is false.
HttpResponseScript HttpOk(const std::vector<UINT8> &Body, const std::vector<std::size_t> &ChunkSizes = {},
                          bool WithLength = true);
// A redirect (301, 302, 307, 308, ...) to Location.
HttpResponseScript HttpRedirect(unsigned Code, const std::string &Location);
// A status with no body: 404, 401 (with "WWW-Authenticate: Basic" when
// Challenge is set), 500, ...
HttpResponseScript HttpStatus(unsigned Code, const std::string &Challenge = {});

// The answers for one absolute URL: one per request in order, the last one
// repeats. A URL the server does not list answers 404.
struct HttpResource {
  std::string Url;
  std::vector<HttpResponseScript> Responses;
};

struct DhcpScript {
  unsigned Offers = 1;                      // offers received before the request (0: EFI_TIMEOUT)
  std::optional<EFI_STATUS> Failure;        // the exchange ends after the discover with this status
  Ipv4Address StationIp{192, 168, 1, 100};
  Ipv4Address SubnetMask{255, 255, 255, 0};
  Ipv4Address Gateway{192, 168, 1, 1};
  Ipv4Address ServerIp{192, 168, 1, 1};
  std::vector<Ipv4Address> DnsServers;      // none: no Dns() node, no DNS option
  std::string BootFileUri;                  // the boot file the offer names
};

// A status other than EFI_SUCCESS makes that step of the HTTP driver fail
// with it. TlsHandshake overrides the certificate check when set.
struct HttpSessionScript {
  EFI_STATUS Dns = EFI_SUCCESS;
  EFI_STATUS ConnectTcp = EFI_SUCCESS;
  std::optional<EFI_STATUS> TlsHandshake;
  EFI_STATUS InitSession = EFI_SUCCESS;
};

struct HttpServerScript {
  bool LinkUp = true;
  DhcpScript Dhcp;
  HttpSessionScript Session;
  std::vector<UINT8> ServerCa;              // DER of the CA the server's certificate chains to
  std::vector<HttpResource> Resources;
  // The machine loses power once this many body blocks of a download have
  // been handed over (the boot ends as a cold reset nobody asked for:
  // Platform::Resets() does not list it, the boot's record does); once only.
  std::optional<std::size_t> PowerLossAfterBlocks;
};

// One thing the server or the HTTP driver did, for the scenarios' story.
struct HttpServerLogEntry {
  unsigned Boot;
  EFI_HANDLE Child;
  std::string Text;
};

// A script's server: the script and how far each resource's answers have
// gone (the server is outside the machine: its place survives a reset).
class HttpServer {
 public:
  explicit HttpServer(HttpServerScript Script);
  const HttpServerScript &Script() const { return Script_; }
  // The next answer for Url; 404 for a URL the script does not list.
  const HttpResponseScript &Answer(const std::string &Url);
  // True the first time Blocks reaches the script's power-loss point.
  bool PowerLossDue(std::size_t Blocks);

 private:
  HttpServerScript Script_;
  std::vector<std::size_t> Served_;
  bool PowerLost_ = false;
};

// The HTTP boot driver's side of one IPv4 load-file child for one boot: its
// LoadFile, its started state, cache and session, its own callback instance.
class HttpBootChild {
 public:
  // Path: the child's device path as installed on Handle (reinstalled after
  // DHCP from storage of the child's own).
  HttpBootChild(Platform &P, EFI_HANDLE Handle, const UINT8 *Path, const std::array<UINT8, 6> &Mac, HttpServer &Server,
                std::vector<HttpServerLogEntry> &Log);
  HttpBootChild(const HttpBootChild &) = delete;
  HttpBootChild &operator=(const HttpBootChild &) = delete;
  ~HttpBootChild();

  EFI_STATUS LoadFile(const EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer);

 private:
  struct OwnCallback;
  struct Cached {
    std::string Url;
    std::vector<UINT8> Body;
  };
  enum class ImageType { Efi, RamDisk, Unknown };

  void Note(const std::string &Text);
  void Print(const std::string &Text);
  EFI_STATUS InstallCallback();
  EFI_STATUS Callback(EFI_HTTP_BOOT_CALLBACK_DATA_TYPE Type, bool Received, UINT32 Length, void *Data);
  EFI_STATUS Discover();
  EFI_STATUS Dhcp();
  void UpdateDevicePath();
  EFI_STATUS GetBootFile(bool HeaderOnly, UINTN *BufferSize, UINT8 *Buffer);
  EFI_STATUS Request(const std::string &Url);
  void Notify(UINT32 Event, EFI_STATUS Status);
  void Stop();

  Platform &P_;
  EFI_HANDLE Handle_;
  const UINT8 *Path_;
  std::array<UINT8, 6> Mac_;
  HttpServer &Server_;
  std::vector<HttpServerLogEntry> &Log_;
  std::deque<std::vector<UINT8>> Paths_;  // every path reinstalled stays valid for the boot
  std::unique_ptr<OwnCallback> Own_;      // installed on the child once, never removed

  // Started state, as kept from one LoadFile to the next until a stop.
  bool Started_ = false;
  std::optional<std::string> FilePathUri_;
  std::string BootFileUri_;
  UINTN BootFileSize_ = 0;  // 0: not known yet
  std::vector<Cached> Cache_;
  std::optional<std::string> AuthData_;
  std::optional<std::string> AuthScheme_;
  EFI_HTTP_BOOT_CALLBACK_PROTOCOL *Callback_ = nullptr;
  // The HTTP driver's connection.
  bool Open_ = false;
  std::string Host_;
  UINT16 Port_ = 0;
};

// The EFI_HTTP_STATUS_CODE of a numeric status (HTTP_STATUS_UNSUPPORTED_STATUS
// when the enumeration has none).
UINT32 HttpStatusCodeOf(unsigned Code);

}  // namespace sim
