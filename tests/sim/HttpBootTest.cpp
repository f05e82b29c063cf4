// HTTP boot on the simulated load-file children: the callback sequence of a
// whole download as the boot manager's three LoadFile calls see it, the
// driver's own callback instance, redirects, 401, 404 and the session
// failures, a body without a length, the HTTP event callbacks of every
// instance, and the child's path after DHCP.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/HttpBoot.h"
#include "sim/NetworkStack.h"
#include "sim/Platform.h"
#include "sim/Text.h"
#include "tests/sim/BootFixtures.h"
#include "uefi/Protocol/HttpBootCallback.h"
#include "uefi/Protocol/HttpCallback.h"
#include "uefi/Protocol/LoadFile.h"

namespace {

using Bytes = std::vector<UINT8>;
using simtest::HttpOptionPath;
using simtest::kMac;
using simtest::UriNode;

constexpr EFI_GUID kTlsCaGuid = EfiGuid("FD2340D0-3DAB-4349-A6C7-3B4F12B48EAE");
constexpr EFI_GUID kX509 = EfiGuid("A5C059A1-94E4-4AA7-87B5-AB155C2BF072");
// Signature owner written in front of each certificate. The tests never compare it, so its value
// has no effect on their results.
constexpr EFI_GUID kOwner = EfiGuid("0A0B0C0D-1111-2222-3333-444455556666");
const std::string kUrl = "https://boot.example.com/recovery/boot.efi";
// Two certificates of the outer DER shape the TLS driver takes.
const Bytes kCaA = {0x30, 0x08, 0x30, 0x02, 0x01, 0xAA, 0x30, 0x00, 0x03, 0x00};
// Differs from kCaA in one byte, 0xBB for 0xAA, and that is enough to be another CA: Server() uses
// kCaA, so a machine provisioned with kCaB alone fails the TLS session.
const Bytes kCaB = {0x30, 0x08, 0x30, 0x02, 0x01, 0xBB, 0x30, 0x00, 0x03, 0x00};

// Bytes run 3, 10, 17 and so on, modulo 256. The pattern repeats every 256 bytes, so two 1024-byte
// blocks hold the same data; swapped blocks show up only through the address checks, not by
// comparing contents.
Bytes Body(std::size_t Size) {
  Bytes B(Size);
  for (std::size_t I = 0; I < Size; ++I) B[I] = static_cast<UINT8>(I * 7 + 3);
  return B;
}

// "TlsCaCertificate" of one X.509 list per certificate.
Bytes CaVariable(const std::vector<Bytes> &Certificates) {
  Bytes V;
  for (const Bytes &C : Certificates) {
    // The 28 bytes are the signature list header: the type GUID at 0, the list size at 16, the
    // header size at 20 and the entry size at 24. Starting from zeros leaves the header size at 0,
    // the value one failure case changes.
    Bytes L(28, 0);
    std::memcpy(L.data(), &kX509, 16);
    // An entry is the 16-byte owner plus the certificate. For the ten-byte kCaA the entry size is
    // 26 and the list size 28 + 26 = 54.
    const UINT32 ListSize = static_cast<UINT32>(28 + 16 + C.size()), EntrySize = static_cast<UINT32>(16 + C.size());
    std::memcpy(L.data() + 16, &ListSize, 4);
    std::memcpy(L.data() + 24, &EntrySize, 4);
    L.insert(L.end(), reinterpret_cast<const UINT8 *>(&kOwner), reinterpret_cast<const UINT8 *>(&kOwner) + 16);
    L.insert(L.end(), C.begin(), C.end());
    V.insert(V.end(), L.begin(), L.end());
  }
  return V;
}

// What a callback saw of one call; the message fields copied while valid.
struct Seen {
  EFI_HTTP_BOOT_CALLBACK_DATA_TYPE Type;
  bool Received;
  UINT32 Length;
  // Kept to compare addresses after the call. What it points at belongs to the driver and may be
  // gone by then, so tests read Payload for the contents.
  const void *Data = nullptr;
  Bytes Payload;  // DHCP packets and body chunks
  // Messages.
  std::optional<EFI_HTTP_METHOD> Method;
  std::string Url;
  // Stays false for a response message whose Data.Response is NULL, which is how a body block is
  // told from a status and header message.
  bool HasResponse = false;
  UINT32 StatusCode = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  UINTN BodyLength = 0;
  const void *Body = nullptr;
};

// The platform's callback instance on the child (what a recovery driver
// installs): records, refuses one data type on request, fills credentials.
struct Recorder {
  // Must stay valid while the instance is installed on the child, since the handle database keeps
  // the pointer to it. HttpBootMachine owns the Recorder for that reason.
  EFI_HTTP_BOOT_CALLBACK_PROTOCOL Protocol{Callback};
  std::vector<Seen> Calls;
  // An empty value refuses nothing: an empty optional never compares equal to a data type.
  std::optional<EFI_HTTP_BOOT_CALLBACK_DATA_TYPE> Refuse;
  std::string Credentials;
  // Callback is static and ignores its protocol argument, so it finds its recorder here.
  // HttpBootMachine sets the pointer before the child exists and clears it at the end; two
  // machines alive at once would share the later one's recorder.
  static Recorder *Active;

  // Copies what the call carries, records it, and only then answers. A refused call is therefore
  // recorded like an accepted one, and the tests can count it.
  static EFI_STATUS EFIAPI Callback(EFI_HTTP_BOOT_CALLBACK_PROTOCOL *, EFI_HTTP_BOOT_CALLBACK_DATA_TYPE Type, BOOLEAN Received,
                                    UINT32 Length, VOID *Data) {
    Recorder &R = *Active;
    Seen S{Type, Received != 0, Length, Data};
    // For these three types Data is a plain run of Length bytes. For the two message types it is
    // an EFI_HTTP_MESSAGE, whose strings and headers have to be copied one by one below.
    if (Type == HttpBootDhcp4 || Type == HttpBootHttpEntityBody || Type == HttpBootHttpAuthInfo)
      S.Payload.assign(static_cast<UINT8 *>(Data), static_cast<UINT8 *>(Data) + Length);
    if (Type == HttpBootHttpRequest || Type == HttpBootHttpResponse) {
      auto *M = static_cast<EFI_HTTP_MESSAGE *>(Data);
      if (Type == HttpBootHttpRequest) {
        S.Method = M->Data.Request->Method;
        S.Url = sim::Utf8(M->Data.Request->Url);
      } else if (M->Data.Response != nullptr) {
        S.HasResponse = true;
        S.StatusCode = M->Data.Response->StatusCode;
      }
      // The names and values are copied into strings because the message is valid only during the
      // call.
      for (UINTN I = 0; I < M->HeaderCount; ++I) S.Headers.emplace_back(M->Headers[I].FieldName, M->Headers[I].FieldValue);
      S.BodyLength = M->BodyLength;
      S.Body = M->Body;
    }
    // Recorded before the credentials are written, so Payload shows the buffer as the driver
    // passed it in.
    R.Calls.push_back(S);
    if (Type == HttpBootHttpAuthInfo && !R.Credentials.empty())
      std::memcpy(Data, R.Credentials.c_str(), R.Credentials.size() + 1);
    // Returning EFI_ABORTED is what makes the driver give up at this step; the failure cases use
    // it for the DHCP, request and body types.
    return R.Refuse == Type ? EFI_ABORTED : EFI_SUCCESS;
  }
};
Recorder *Recorder::Active = nullptr;

// EDKII_HTTP_CALLBACK_PROTOCOL instances: every call, with the instance's index.
struct EventSeen {
  int Instance;
  UINT32 Event;
  EFI_STATUS Status;
  // Lets whole vectors be compared, so a test checks the order of events and of instances in one
  // go.
  bool operator==(const EventSeen &) const = default;
};
// Global because the event callbacks get no context of their own. It keeps growing during a
// machine's life, over several downloads and boots, until the next HttpBootMachine clears it.
std::vector<EventSeen> gEvents;
VOID EFIAPI EventA(EDKII_HTTP_CALLBACK_PROTOCOL *, EDKII_HTTP_CALLBACK_EVENT E, EFI_STATUS S) { gEvents.push_back({0, E, S}); }
VOID EFIAPI EventB(EDKII_HTTP_CALLBACK_PROTOCOL *, EDKII_HTTP_CALLBACK_EVENT E, EFI_STATUS S) { gEvents.push_back({1, E, S}); }
EDKII_HTTP_CALLBACK_PROTOCOL gEventA{EventA}, gEventB{EventB};

// Both instances see each event, A first (installed first).
std::vector<EventSeen> Both(const std::vector<std::pair<UINT32, EFI_STATUS>> &Events) {
  // Each expected pair turns into two records, so the five events of a full download are compared
  // with ten recorded calls.
  std::vector<EventSeen> All;
  for (const auto &[E, S] : Events) {
    All.push_back({0, E, S});
    All.push_back({1, E, S});
  }
  return All;
}

// A server with one resource and kCaA as its CA, so a test with an https URL also has to call
// ProvisionCa with kCaA. Responses are used up in order and the last one repeats: one scripted 401
// answers each request, while {503, 503, 200} gives 200 from the third request on.
sim::HttpServerScript Server(const std::string &Url, std::vector<sim::HttpResponseScript> Responses) {
  sim::HttpServerScript S;
  S.Dhcp.DnsServers = {{192, 168, 1, 1}};
  S.ServerCa = kCaA;
  S.Resources.push_back({Url, std::move(Responses)});
  return S;
}

// Result of the boot manager's calls. Steps that were not reached keep EFI_SUCCESS, so a test
// reads Final(), or the step it knows was made, rather than Third by itself.
struct Bds {
  EFI_STATUS First = EFI_SUCCESS, Second = EFI_SUCCESS, Third = EFI_SUCCESS;
  // FirstSize is the answer of the first call. Size is used by the second and third calls and
  // starts again from 0, so the second answer does not lean on the first.
  UINTN FirstSize = 0, Size = 0;
  Bytes Image;
  // Number of recorded callbacks after each call. The difference shows which LoadFile call caused
  // which callback.
  std::size_t SeenAfterFirst = 0, SeenAfterSecond = 0;
  // The status the boot manager goes on with: the first one that is not a size answer.
  EFI_STATUS Final() const {
    // EFI_BUFFER_TOO_SMALL means "here is the size, call again". With that answer twice, the third
    // call decides; an error in the first, such as EFI_HTTP_ERROR, is final at once.
    if (First != EFI_BUFFER_TOO_SMALL) return First;
    if (Second != EFI_BUFFER_TOO_SMALL) return Second;
    return Third;
  }
};

// One machine with one wired HTTP boot child and two HTTP event instances.
struct HttpBootMachine {
  // Declared before Net, which is constructed from it: members are built in this order and
  // destroyed in reverse.
  sim::Platform P;
  sim::NetworkStack Net{P};
  Recorder Callback;
  EFI_HANDLE Child = nullptr;

  // The child and the boot hook are registered before StartBoot, so the started boot has the
  // LoadFile handle and both event instances. Server, certificates and callback are left to each
  // test, which sets them before its first Boot().
  HttpBootMachine() {
    Recorder::Active = &Callback;
    gEvents.clear();
    Net.AddHttpBootChild(3, 0, kMac, sim::IpVersion::V4);
    // A goes in before B, the order Both() expects.
    P.OnBoot([](sim::Platform &M) {
      M.Install(&gEventA);
      M.Install(&gEventB);
    });
    P.StartBoot();
    Child = Net.LoadFileHandles().at(0);
  }
  // Runs while P is still alive, so each test that uses this machine also checks that its
  // downloads returned their pool memory, including the ones that fail half way.
  ~HttpBootMachine() {
    Recorder::Active = nullptr;
    const auto Leaked = P.Pool().Outstanding();
    EXPECT_TRUE(Leaked.empty()) << Leaked.size() << " pool block(s) leaked";
  }

  // Needed before a download from an https URL. Without the variable the session ends with
  // EFI_NOT_FOUND, as the failure table shows.
  void ProvisionCa(const std::vector<Bytes> &Certificates) {
    P.Variables().Preset(u"TlsCaCertificate", kTlsCaGuid, 3, CaVariable(Certificates));
  }
  // Has to run before the first LoadFile call. After that the driver's own instance sits on the
  // handle and a second one is refused. ASSERT_EQ ends only this helper, not the calling test.
  void InstallCallback() { ASSERT_EQ(P.InstallProtocol(gEfiHttpBootCallbackProtocolGuid, &Callback.Protocol, Child), Child); }
  // Looks the path up on the handle each time, because the driver reinstalls it after DHCP, and
  // returns a copy that can be compared with a later state.
  Bytes ChildPath() const {
    auto *Path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(P.InterfaceOn(Child, gEfiDevicePathProtocolGuid));
    auto *Start = reinterpret_cast<const UINT8 *>(Path);
    return Bytes(Start, Start + sim::DevicePathSizeOf(Path));
  }

  // The boot manager's calls: the size, the size again, then the buffer.
  Bds Boot(const Bytes &Option) {
    auto *LoadFile = static_cast<EFI_LOAD_FILE_PROTOCOL *>(P.InterfaceOn(Child, gEfiLoadFileProtocolGuid));
    auto *Path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Option.data());
    Bds R;
    // The third argument is BootPolicy. It has to be TRUE: the driver answers EFI_UNSUPPORTED to
    // 0.
    R.First = LoadFile->LoadFile(LoadFile, Path, 1, &R.FirstSize, nullptr);
    R.SeenAfterFirst = Callback.Calls.size();
    // Any other status ends the sequence, success included, and leaves the later fields at their
    // defaults.
    if (R.First != EFI_BUFFER_TOO_SMALL) return R;
    R.Second = LoadFile->LoadFile(LoadFile, Path, 1, &R.Size, nullptr);
    R.SeenAfterSecond = Callback.Calls.size();
    if (R.Second != EFI_BUFFER_TOO_SMALL) return R;
    // Sized from the second answer. From here the vector must not be resized, because the recorded
    // body addresses point into its storage.
    R.Image.assign(R.Size, 0);
    R.Third = LoadFile->LoadFile(LoadFile, Path, 1, &R.Size, R.Image.data());
    // The vector's storage survives the return, which elides or moves R. That is why a test can
    // compare R.Image.data() with the addresses the callback saw.
    return R;
  }
  Bds Boot() { return Boot(HttpOptionPath(kUrl)); }
};

// Compared as an ordered list, so both the set of fields and their order are checked. Host is the
// bare name, without scheme or path.
std::vector<std::pair<std::string, std::string>> RequestHeaders(const std::string &Host) {
  return {{"Host", Host}, {"Accept", "*/*"}, {"User-Agent", "UefiHttpBoot/1.0"}};
}

// Checks one DHCP packet by fixed BOOTP offsets: the operation at 0, the offered address at 16,
// the client's hardware address at 28 and the options from 236.
void ExpectDhcp(const Seen &S, bool Received, UINT8 MessageType) {
  SCOPED_TRACE("DHCP message type " + std::to_string(MessageType));
  EXPECT_EQ(S.Type, HttpBootDhcp4);
  EXPECT_EQ(S.Received, Received);
  // 236 bytes of fixed header, 4 of magic cookie, 3 of message type option and 1 end option make
  // 244. The assertion guards the slices below, which would run past a shorter packet.
  ASSERT_GE(S.Payload.size(), 244u);
  EXPECT_EQ(S.Payload[0], Received ? 2 : 1) << "BOOTREPLY from the server, BOOTREQUEST from the client";
  // The client's MAC stands here in both directions, since the server copies it into its reply.
  EXPECT_EQ(Bytes(S.Payload.begin() + 28, S.Payload.begin() + 34), Bytes(kMac.begin(), kMac.end()));
  // The magic cookie followed by option 53, length 1, and the message type, which has to be the
  // first option.
  EXPECT_EQ(Bytes(S.Payload.begin() + 236, S.Payload.begin() + 243), (Bytes{0x63, 0x82, 0x53, 0x63, 53, 1, MessageType}));
  EXPECT_EQ(S.Payload.back(), 255) << "DataLength ends at the end option";
  if (Received) {
    // The offered address is meaningful only in server packets, so it is checked for those. It is
    // the same address the console prints as the station IP.
    EXPECT_EQ(Bytes(S.Payload.begin() + 16, S.Payload.begin() + 20), (Bytes{192, 168, 1, 100}));
  }
}

TEST(HttpBoot, AWholeDownloadCallsTheChildsCallbackInTheDriversOrder) {
  HttpBootMachine M;
  // kCaA comes second on purpose: the driver has to look past the first list to find the server's
  // CA.
  M.ProvisionCa({kCaB, kCaA});
  const Bytes Image = Body(3000);
  // Blocks of 1024 bytes cut the 3000-byte body into 1024, 1024 and 952.
  sim::HttpServerScript S = Server(kUrl, {sim::HttpOk(Image, {1024})});
  // The second offer adds one more received packet, so this test sees five DHCP callbacks where a
  // single offer gives four.
  S.Dhcp.Offers = 2;
  M.Net.SetHttpServer(S);
  M.InstallCallback();

  const Bds R = M.Boot();
  EXPECT_EQ(R.First, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(R.FirstSize, 3000u);
  EXPECT_EQ(R.Second, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(R.SeenAfterSecond, R.SeenAfterFirst) << "the size is known: the second call reports nothing";
  ASSERT_EQ(R.Third, EFI_SUCCESS);
  EXPECT_EQ(R.Size, 3000u);
  EXPECT_EQ(R.Image, Image);

  const auto &C = M.Callback.Calls;
  // Five DHCP packets, HEAD with its response, GET with its response, and two callbacks for each
  // of three blocks: 15. An assertion, because the fixed indices below rely on it.
  ASSERT_EQ(C.size(), 5u + 2u + 2u + 3u * 2u);
  // The message types are 1 discover, 2 offer, 3 request and 5 acknowledge.
  ExpectDhcp(C[0], false, 1);
  ExpectDhcp(C[1], true, 2);
  ExpectDhcp(C[2], true, 2);
  ExpectDhcp(C[3], false, 3);
  ExpectDhcp(C[4], true, 5);
  for (std::size_t I = 0; I < 5; ++I) EXPECT_EQ(C[I].Length, C[I].Payload.size());

  const std::vector<std::pair<std::string, std::string>> ResponseHeaders = {{"Content-Type", "application/efi"},
                                                                           {"Content-Length", "3000"}};
  // The HEAD of the first call, then the GET of the third.
  for (std::size_t At : {5u, 7u}) {
    SCOPED_TRACE(At);
    EXPECT_EQ(C[At].Type, HttpBootHttpRequest);
    EXPECT_FALSE(C[At].Received);
    EXPECT_EQ(C[At].Length, sizeof(EFI_HTTP_MESSAGE));
    EXPECT_EQ(C[At].Method, At == 5 ? HttpMethodHead : HttpMethodGet);
    EXPECT_EQ(C[At].Url, kUrl);
    EXPECT_EQ(C[At].Headers, RequestHeaders("boot.example.com"));
    EXPECT_EQ(C[At].BodyLength, 0u);
    EXPECT_EQ(C[At].Body, nullptr);
    EXPECT_EQ(C[At + 1].Type, HttpBootHttpResponse);
    EXPECT_TRUE(C[At + 1].Received);
    EXPECT_EQ(C[At + 1].Length, sizeof(EFI_HTTP_MESSAGE));
    EXPECT_TRUE(C[At + 1].HasResponse);
    EXPECT_EQ(C[At + 1].StatusCode, static_cast<UINT32>(HTTP_STATUS_200_OK));
    EXPECT_EQ(C[At + 1].Headers, ResponseHeaders);
    // The status and header message carries no body, even for the GET; the data arrives in the
    // block messages that follow.
    EXPECT_EQ(C[At + 1].BodyLength, 0u);
  }
  // Five DHCP packets plus HEAD and its response. The GET therefore belongs to the third call, the
  // one with a buffer.
  EXPECT_EQ(R.SeenAfterFirst, 7u);
  // Each block: a response with no status carrying the block, then the block as body.
  const std::size_t Sizes[] = {1024, 1024, 952};
  std::size_t Offset = 0;
  for (std::size_t B = 0; B < 3; ++B) {
    SCOPED_TRACE("block " + std::to_string(B));
    // Blocks start at index 9, after the GET's response at 8. The last one, B = 2, uses 13 and 14,
    // the end of the 15 calls.
    const Seen &Response = C[9 + 2 * B], &Entity = C[10 + 2 * B];
    EXPECT_EQ(Response.Type, HttpBootHttpResponse);
    EXPECT_TRUE(Response.Received);
    EXPECT_FALSE(Response.HasResponse) << "Data.Response is NULL for a body block";
    EXPECT_TRUE(Response.Headers.empty());
    EXPECT_EQ(Response.BodyLength, Sizes[B]);
    EXPECT_EQ(Response.Body, R.Image.data() + Offset) << "the block lands in the caller's buffer";
    EXPECT_EQ(Entity.Type, HttpBootHttpEntityBody);
    EXPECT_TRUE(Entity.Received);
    EXPECT_EQ(Entity.Length, Sizes[B]);
    EXPECT_EQ(Entity.Data, R.Image.data() + Offset);
    EXPECT_EQ(Entity.Payload, Bytes(Image.begin() + static_cast<long>(Offset), Image.begin() + static_cast<long>(Offset + Sizes[B])));
    // Goes 0, 1024, 2048, so each block has to land right behind the one before it.
    Offset += Sizes[B];
  }

  // A host name: DNS first; the GET reuses the connection.
  EXPECT_EQ(gEvents, Both({{HttpEventDns, EFI_SUCCESS},
                           {HttpEventConnectTcp, EFI_SUCCESS},
                           {HttpEventTlsConnectSession, EFI_SUCCESS},
                           {HttpEventInitSession, EFI_SUCCESS},
                           {HttpEventInitSession, EFI_SUCCESS}}));
  // The platform's own instance was used: the driver printed only its own lines.
  EXPECT_EQ(M.P.Console().Utf8(), "\n>>Start HTTP Boot over IPv4\n  Station IP address is 192.168.1.100\n");
  // The log pins an order the callbacks cannot show: the device path is reinstalled after the DHCP
  // acknowledge and before the HEAD. It also shows that the callback instance is looked up again
  // in each of the three LoadFile calls.
  EXPECT_EQ(M.Net.HttpLogTexts(M.P.BootIndex()),
            (std::vector<std::string>{"LoadFile size 0 without a buffer",
                                      "callback: the instance on the child",
                                      "DHCP discover (301 bytes)",
                                      "DHCP offer (286 bytes)",
                                      "DHCP offer (286 bytes)",
                                      "DHCP request (313 bytes)",
                                      "DHCP ack (286 bytes)",
                                      "device path reinstalled",
                                      "HEAD " + kUrl,
                                      "event Dns EFI_SUCCESS",
                                      "event ConnectTcp EFI_SUCCESS",
                                      "event TlsConnectSession EFI_SUCCESS",
                                      "event InitSession EFI_SUCCESS",
                                      "response 200 (2 header fields)",
                                      "LoadFile -> EFI_BUFFER_TOO_SMALL, size 3000",
                                      "LoadFile size 0 without a buffer",
                                      "callback: the instance on the child",
                                      "LoadFile -> EFI_BUFFER_TOO_SMALL, size 3000",
                                      "LoadFile size 3000 with a buffer",
                                      "callback: the instance on the child",
                                      "GET " + kUrl,
                                      "event InitSession EFI_SUCCESS",
                                      "response 200 (2 header fields)",
                                      "body 1024 bytes",
                                      "body 1024 bytes",
                                      "body 952 bytes",
                                      "LoadFile -> EFI_SUCCESS, size 3000",
                                      "stopped"}));
}

TEST(HttpBoot, WithoutAnInstanceOnTheChildTheDriverInstallsItsOwnAndLeavesItThere) {
  HttpBootMachine M;
  M.ProvisionCa({kCaA});
  M.Net.SetHttpServer(Server(kUrl, {sim::HttpOk(Body(3000), {1500})}));
  // Taken after the machine is set up, so the calls made by the constructor stay out of the counts
  // below.
  const std::size_t Mark = M.P.Calls().Mark();

  ASSERT_EQ(M.Boot().Final(), EFI_SUCCESS);
  auto *Own = M.P.InterfaceOn(M.Child, gEfiHttpBootCallbackProtocolGuid);
  ASSERT_NE(Own, nullptr) << "still installed after the download";
  EXPECT_TRUE(M.Callback.Calls.empty());
  // Blocks of 1500 bytes out of 3000 give the two progress steps, 50% and 100%. The four dots
  // match the four DHCP packets of an exchange with one offer.
  EXPECT_EQ(M.P.Console().Utf8(),
            "\n>>Start HTTP Boot over IPv4....\n  Station IP address is 192.168.1.100\n"
            "\n  URI: " + kUrl + "\n  File Size: 3000 Bytes\n\r  Downloading...50%\r  Downloading...100%");
  // Three lookups, one install (the others are the event notifications' own): the later calls find the driver's own instance.
  EXPECT_EQ(M.P.Calls().Count("HandleProtocol", Mark) - gEvents.size(), 3u);
  EXPECT_EQ(M.P.Calls().Count("InstallProtocolInterface", Mark), 1u);

  // A second download in the same boot uses it again; a platform instance
  // installed now is refused, the driver's is already on the handle.
  M.P.Console().Clear();
  ASSERT_EQ(M.Boot().Final(), EFI_SUCCESS);
  EXPECT_EQ(M.P.InterfaceOn(M.Child, gEfiHttpBootCallbackProtocolGuid), Own);
  EXPECT_NE(M.P.Console().Utf8().find("Downloading...100%"), std::string::npos);
  // InstallProtocolInterface takes the handle by pointer and can write to it, so it gets a copy
  // and M.Child stays as it is.
  EFI_HANDLE H = M.Child;
  EXPECT_EQ(gBS->InstallProtocolInterface(&H, &gEfiHttpBootCallbackProtocolGuid, EFI_NATIVE_INTERFACE, &M.Callback.Protocol),
            EFI_INVALID_PARAMETER);

  // The next boot loads the driver afresh: nothing on the child before its first LoadFile.
  M.P.Boot({});
  // The constructor had opened boot 1. Boot({}) finishes that one and StartBoot opens the next,
  // hence index 2.
  M.P.StartBoot();
  ASSERT_EQ(M.P.BootIndex(), 2u);
  // Handles belong to one boot, so the child is fetched again before it is used.
  M.Child = M.Net.LoadFileHandles().at(0);
  EXPECT_EQ(M.P.InterfaceOn(M.Child, gEfiHttpBootCallbackProtocolGuid), nullptr);
  M.InstallCallback();
  ASSERT_EQ(M.Boot().Final(), EFI_SUCCESS);
  EXPECT_FALSE(M.Callback.Calls.empty()) << "an instance installed before the first LoadFile is the one used";
}

TEST(HttpBoot, ARedirectIsNotFollowedAndFailsTheDownload) {
  HttpBootMachine M;
  M.ProvisionCa({kCaA});
  const std::string Mirror = "https://mirror.example.com/boot.efi";
  sim::HttpServerScript S = Server(kUrl, {sim::HttpRedirect(302, Mirror)});
  // The mirror would deliver the file, so a driver that followed the redirect would succeed and
  // the checks below would fail.
  S.Resources.push_back({Mirror, {sim::HttpOk(Body(100))}});
  M.Net.SetHttpServer(S);

  const Bds R = M.Boot();
  EXPECT_EQ(R.First, EFI_HTTP_ERROR);
  const std::string Console = M.P.Console().Utf8();
  EXPECT_NE(Console.find("\n  HTTP ERROR: Resource Redirected.\n  New Location: " + Mirror + "\n"), std::string::npos);
  EXPECT_NE(Console.find("\n\n  Redirection: 302 Found"), std::string::npos);
  EXPECT_NE(Console.find("Error: Could not retrieve NBP file size from HTTP server."), std::string::npos);
  const auto Log = M.Net.HttpLogTexts(M.P.BootIndex());
  EXPECT_EQ(std::count(Log.begin(), Log.end(), "response 302 (2 header fields)"), 2) << "HEAD, then GET";
  // A request to the mirror would be logged with its URL, so its absence from every line shows
  // that none was sent.
  for (const auto &Line : Log) EXPECT_EQ(Line.find("mirror"), std::string::npos) << Line;
}

// What the boot manager's calls end with when a step fails, and the HTTP
// events every instance saw.
struct FailureCase {
  // Names the case in failure output.
  const char *Name;
  // Changes the working server script before the machine gets it, so each case states only what
  // goes wrong.
  std::function<void(sim::HttpServerScript &)> Edit;
  std::optional<Bytes> TlsVariable;  // std::nullopt: no variable
  std::optional<EFI_HTTP_BOOT_CALLBACK_DATA_TYPE> Refuse;
  EFI_STATUS Status;
  // One entry per event; Both() turns the list into what the two instances record.
  std::vector<std::pair<UINT32, EFI_STATUS>> Events;
  const char *ConsoleLine;
};

// Each row breaks one thing in a download that otherwise works, and checks the final status, the
// HTTP events, a console line and the end of the log.
TEST(HttpBoot, FailuresEndWithTheDriversStatus) {
  const Bytes Good = CaVariable({kCaA});
  Bytes HeaderSize4 = Good;
  // Byte 20 is the low byte of the header size in the first list. The sizes around it stay as they
  // were, so the variable differs from the good one in this field alone.
  HeaderSize4[20] = 4;
  const auto Keep = [](sim::HttpServerScript &) {};
  // What the HEAD causes on a fresh connection to an https host given by name.
  const std::vector<std::pair<UINT32, EFI_STATUS>> Connected = {
      {HttpEventDns, EFI_SUCCESS}, {HttpEventConnectTcp, EFI_SUCCESS}, {HttpEventTlsConnectSession, EFI_SUCCESS},
      {HttpEventInitSession, EFI_SUCCESS}};
  // After a failed HEAD the driver tries a GET. If the connection was never completed, the GET has
  // to set it up again, and the whole sequence appears a second time.
  auto Twice = [](std::vector<std::pair<UINT32, EFI_STATUS>> E) {
    auto All = E;
    All.insert(All.end(), E.begin(), E.end());
    return All;
  };
  // Takes E by value, so Connected stays unchanged for the next row. The added InitSession is the
  // GET's, which goes over the connection the HEAD left open.
  auto Then = [](std::vector<std::pair<UINT32, EFI_STATUS>> E, std::pair<UINT32, EFI_STATUS> Last) {
    E.push_back(Last);
    return E;
  };
  // Rows with no events fail before a session starts: in DHCP, at the link check, or in the
  // callback that precedes the request. Errors on a working connection, such as 404, list
  // Connected plus one InitSession. The short body loses its last byte, so the driver waits for
  // data that never comes and ends with EFI_TIMEOUT.
  const FailureCase Cases[] = {
      {"404", [](sim::HttpServerScript &S) { S.Resources.clear(); }, Good, {}, EFI_HTTP_ERROR,
       Then(Connected, {HttpEventInitSession, EFI_SUCCESS}), "Client Error: 404 Not Found"},
      {"500", [](sim::HttpServerScript &S) { S.Resources[0].Responses = {sim::HttpStatus(500)}; }, Good, {}, EFI_HTTP_ERROR,
       Then(Connected, {HttpEventInitSession, EFI_SUCCESS}), "Server Error: 500 Internal Server Error"},
      {"DHCP times out", [](sim::HttpServerScript &S) { S.Dhcp.Failure = EFI_TIMEOUT; }, Good, {}, EFI_TIMEOUT, {},
       "Error: Server response timeout."},
      {"no offer", [](sim::HttpServerScript &S) { S.Dhcp.Offers = 0; }, Good, {}, EFI_TIMEOUT, {},
       "Error: Server response timeout."},
      {"DHCP callback refuses", Keep, Good, HttpBootDhcp4, EFI_ABORTED, {}, "Remote boot cancelled"},
      {"link down", [](sim::HttpServerScript &S) { S.LinkUp = false; }, Good, {}, EFI_NO_MEDIA, {},
       "Error: Could not detect network connection."},
      {"DNS fails", [](sim::HttpServerScript &S) { S.Session.Dns = EFI_NOT_FOUND; }, Good, {}, EFI_NOT_FOUND,
       {{HttpEventDns, EFI_NOT_FOUND}, {HttpEventDns, EFI_NOT_FOUND}}, "Unexpected network error"},
      {"TCP connect fails", [](sim::HttpServerScript &S) { S.Session.ConnectTcp = EFI_ACCESS_DENIED; }, Good, {},
       EFI_ACCESS_DENIED,
       Twice({{HttpEventDns, EFI_SUCCESS}, {HttpEventConnectTcp, EFI_ACCESS_DENIED}, {HttpEventInitSession, EFI_ACCESS_DENIED}}),
       "Could not establish connection with HTTP server."},
      {"no TlsCaCertificate", Keep, std::nullopt, {}, EFI_NOT_FOUND,
       Twice({{HttpEventDns, EFI_SUCCESS}, {HttpEventInitSession, EFI_NOT_FOUND}}), "Unexpected network error"},
      {"TlsCaCertificate with a list header", Keep, HeaderSize4, {}, EFI_INVALID_PARAMETER,
       Twice({{HttpEventDns, EFI_SUCCESS}, {HttpEventInitSession, EFI_INVALID_PARAMETER}}), "Unexpected network error"},
      {"the server's CA not provisioned", Keep, CaVariable({kCaB}), {}, EFI_ABORTED,
       Twice({{HttpEventDns, EFI_SUCCESS},
              {HttpEventConnectTcp, EFI_SUCCESS},
              {HttpEventTlsConnectSession, EFI_ABORTED},
              {HttpEventInitSession, EFI_ABORTED}}),
       "Remote boot cancelled"},
      {"session set-up fails", [](sim::HttpServerScript &S) { S.Session.InitSession = EFI_DEVICE_ERROR; }, Good, {},
       EFI_DEVICE_ERROR,
       Twice({{HttpEventDns, EFI_SUCCESS},
              {HttpEventConnectTcp, EFI_SUCCESS},
              {HttpEventTlsConnectSession, EFI_SUCCESS},
              {HttpEventInitSession, EFI_DEVICE_ERROR}}),
       "Network device error"},
      {"request callback refuses", Keep, Good, HttpBootHttpRequest, EFI_ABORTED, {}, "Remote boot cancelled"},
      {"body callback refuses", Keep, Good, HttpBootHttpEntityBody, EFI_ABORTED,
       Then(Connected, {HttpEventInitSession, EFI_SUCCESS}), "Remote boot cancelled"},
      {"body shorter than its length",
       [](sim::HttpServerScript &S) { S.Resources[0].Responses[0].Body.pop_back(); }, Good, {}, EFI_TIMEOUT,
       Then(Connected, {HttpEventInitSession, EFI_SUCCESS}), "Error: Server response timeout."},
  };
  for (const FailureCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // A new machine per row clears gEvents and starts a driver that knows nothing of the row
    // before.
    HttpBootMachine M;
    // An empty optional leaves the variable absent, which is a different case from one with bad
    // contents.
    if (Case.TlsVariable) M.P.Variables().Preset(u"TlsCaCertificate", kTlsCaGuid, 3, *Case.TlsVariable);
    sim::HttpServerScript S = Server(kUrl, {sim::HttpOk(Body(2000), {1000})});
    // Runs on a script that already has one resource with one response, which the rows that index
    // Resources[0] and Responses[0] rely on.
    Case.Edit(S);
    M.Net.SetHttpServer(S);
    M.InstallCallback();
    M.Callback.Refuse = Case.Refuse;
    const Bds R = M.Boot();
    // Compared as text so that a mismatch prints status names instead of numbers.
    EXPECT_EQ(sim::StatusText(R.Final()), sim::StatusText(Case.Status));
    EXPECT_EQ(gEvents, Both(Case.Events));
    EXPECT_NE(M.P.Console().Utf8().find(Case.ConsoleLine), std::string::npos) << M.P.Console().Utf8();
    const auto Log = M.Net.HttpLogTexts(M.P.BootIndex());
    ASSERT_FALSE(Log.empty());
    // The link-down row is left out here; for it the log only has to be non-empty.
    if (Case.Status != EFI_NO_MEDIA) {
      EXPECT_EQ(Log.back(), "stopped") << "a failed download stops the driver";
    }
  }
}

// No CA is provisioned, because the driver gives up before an HTTP session would need one.
TEST(HttpBoot, NoBootFileInTheOptionNorFromDhcpEndsAtTheOfferSelection) {
  HttpBootMachine M;
  M.Net.SetHttpServer(Server(kUrl, {sim::HttpOk(Body(10))}));  // the offer names no boot file
  M.InstallCallback();
  // The child's own path is passed as the boot option. With no file in it and none in the offer,
  // the driver has nothing to ask for.
  const Bds R = M.Boot(M.ChildPath());                          // an empty Uri(): no file named
  EXPECT_EQ(R.First, EFI_ABORTED);
  ASSERT_EQ(M.Callback.Calls.size(), 2u) << "discover and offer; no request";
  EXPECT_EQ(M.ChildPath(), sim::HttpBootChildPath(3, 0, kMac, sim::IpVersion::V4)) << "no DHCP result, no reinstall";
}

TEST(HttpBoot, BootPolicyFalseIsRefusedBeforeAnything) {
  HttpBootMachine M;
  M.Net.SetHttpServer(Server(kUrl, {sim::HttpOk(Body(10))}));
  const Bytes Option = HttpOptionPath(kUrl);
  auto *LoadFile = static_cast<EFI_LOAD_FILE_PROTOCOL *>(M.P.InterfaceOn(M.Child, gEfiLoadFileProtocolGuid));
  UINTN Size = 0;
  // Calls the protocol directly because Boot() always passes 1 for BootPolicy, and this test needs
  // 0.
  EXPECT_EQ(LoadFile->LoadFile(LoadFile, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Option.data()), 0, &Size, nullptr),
            EFI_UNSUPPORTED);
  // The log is empty, so the refusal comes even before the line that a LoadFile call normally
  // writes.
  EXPECT_TRUE(M.Net.HttpLog().empty());
}

TEST(HttpBoot, A401CollectsCredentialsAndAsksAgainWithThem) {
  HttpBootMachine M;
  M.ProvisionCa({kCaA});
  const Bytes Image = Body(500);
  // The first HEAD takes the 401. The 200 then answers both the second HEAD and the GET, as the
  // last response repeats.
  M.Net.SetHttpServer(Server(kUrl, {sim::HttpStatus(401, "Basic realm=\"recovery\""), sim::HttpOk(Image)}));
  M.InstallCallback();
  // Recorder::Callback copies this into the driver's buffer when it is asked for credentials.
  M.Callback.Credentials = "user:secret";

  const Bds R = M.Boot();
  ASSERT_EQ(R.Final(), EFI_SUCCESS);
  EXPECT_EQ(R.Image, Image);
  // One offer: four DHCP callbacks, then HEAD, 401, the credentials, HEAD with them, 200; GET.
  const auto &C = M.Callback.Calls;
  // Four DHCP packets, HEAD, 401, the credentials, HEAD, 200, GET and 200 make 11. At least, not
  // exactly, because the body callbacks come after them.
  ASSERT_GE(C.size(), 11u);
  EXPECT_EQ(C[4].Method, HttpMethodHead);
  EXPECT_EQ(C[4].Headers, RequestHeaders("boot.example.com"));
  EXPECT_EQ(C[5].StatusCode, static_cast<UINT32>(HTTP_STATUS_401_UNAUTHORIZED));
  EXPECT_EQ(C[6].Type, HttpBootHttpAuthInfo);
  EXPECT_TRUE(C[6].Received);
  EXPECT_EQ(C[6].Length, 255u);
  EXPECT_EQ(C[6].Payload, Bytes(255, 0)) << "a zeroed buffer to fill";
  auto WithCredentials = RequestHeaders("boot.example.com");
  // The callback's string appears as given, behind "Basic "; nothing encodes it on the way.
  WithCredentials.emplace_back("Authorization", "Basic user:secret");
  // Index 7 is the repeated HEAD and 9 the GET. Both carry the header, so the driver keeps
  // accepted credentials for later requests; each response sits at the next index.
  for (std::size_t At : {7u, 9u}) {
    SCOPED_TRACE(At);
    EXPECT_EQ(C[At].Type, HttpBootHttpRequest);
    EXPECT_EQ(C[At].Method, At == 7 ? HttpMethodHead : HttpMethodGet);
    EXPECT_EQ(C[At].Headers, WithCredentials);
    EXPECT_EQ(C[At + 1].StatusCode, static_cast<UINT32>(HTTP_STATUS_200_OK));
  }
  EXPECT_NE(M.P.Console().Utf8().find("\n\n  Client Error: 401 Unauthorized"), std::string::npos);
}

TEST(HttpBoot, A401ThatStaysIsAccessDenied) {
  HttpBootMachine M;
  M.ProvisionCa({kCaA});
  M.Net.SetHttpServer(Server(kUrl, {sim::HttpStatus(401, "Basic realm=\"recovery\"")}));
  M.InstallCallback();
  M.Callback.Credentials = "user:wrong";

  const Bds R = M.Boot();
  // A lasting 401 has its own status, unlike 404 or 500, which end with EFI_HTTP_ERROR.
  EXPECT_EQ(R.First, EFI_ACCESS_DENIED);
  std::vector<EFI_HTTP_METHOD> Requests;
  std::size_t AuthInfo = 0;
  for (const Seen &S : M.Callback.Calls) {
    // Method is set for request messages alone, so a set value picks out the requests.
    if (S.Method) Requests.push_back(*S.Method);
    AuthInfo += S.Type == HttpBootHttpAuthInfo;
  }
  // HEAD, HEAD with the credentials (refused: they are dropped), then GET without them.
  EXPECT_EQ(Requests, (std::vector<EFI_HTTP_METHOD>{HttpMethodHead, HttpMethodHead, HttpMethodGet}));
  // Three 401 answers but two requests for credentials: one of the answers ends without asking.
  EXPECT_EQ(AuthInfo, 2u);
  EXPECT_NE(M.P.Console().Utf8().find("Error: Could not establish connection with HTTP server."), std::string::npos);
}

TEST(HttpBoot, ABodyWithoutLengthIsFetchedOnTheFirstCallAndServedFromTheCache) {
  HttpBootMachine M;
  M.ProvisionCa({kCaA});
  const Bytes Image = Body(2500);
  // The last argument, false, leaves out Content-Length, so the HEAD cannot tell the size.
  M.Net.SetHttpServer(Server(kUrl, {sim::HttpOk(Image, {1000}, false)}));
  M.InstallCallback();

  const Bds R = M.Boot();
  EXPECT_EQ(R.First, EFI_BUFFER_TOO_SMALL);
  // Known only because the first call fetched the whole body without a buffer and added up its
  // blocks.
  EXPECT_EQ(R.FirstSize, 2500u);
  ASSERT_EQ(R.Third, EFI_SUCCESS);
  EXPECT_EQ(R.Image, Image);
  // The data is already in the driver's cache, so the second and third calls need neither a
  // request nor a body callback.
  EXPECT_EQ(M.Callback.Calls.size(), R.SeenAfterFirst) << "the later calls make no callback";
  std::vector<EFI_HTTP_BOOT_CALLBACK_DATA_TYPE> Types;
  std::vector<UINT32> Bodies;
  for (std::size_t I = 4; I < M.Callback.Calls.size(); ++I) {  // after the four DHCP callbacks
    Types.push_back(M.Callback.Calls[I].Type);
    if (M.Callback.Calls[I].Type == HttpBootHttpEntityBody) Bodies.push_back(M.Callback.Calls[I].Length);
  }
  EXPECT_EQ(Types, (std::vector<EFI_HTTP_BOOT_CALLBACK_DATA_TYPE>{
                       HttpBootHttpRequest, HttpBootHttpResponse,                        // HEAD: no size
                       HttpBootHttpRequest, HttpBootHttpResponse,                        // GET without a buffer
                       HttpBootHttpResponse, HttpBootHttpEntityBody, HttpBootHttpResponse, HttpBootHttpEntityBody,
                       HttpBootHttpResponse, HttpBootHttpEntityBody}));
  // 2500 bytes in blocks of 1000 leave a last one of 500.
  EXPECT_EQ(Bodies, (std::vector<UINT32>{1000, 1000, 500}));
  const auto Log = M.Net.HttpLogTexts(M.P.BootIndex());
  EXPECT_NE(std::find(Log.begin(), Log.end(), "served from the cache: 2500 bytes"), Log.end());
}

TEST(HttpBoot, TheLengthFieldIsFoundInAnyLetterCase) {
  for (const char *Name : {"Content-Length", "content-length", "CONTENT-LENGTH", "cOnTeNt-LeNgTh"}) {
    SCOPED_TRACE(Name);
    HttpBootMachine M;
    M.ProvisionCa({kCaA});
    // Built without a length field of its own, so the one added below, in the spelling under test,
    // is the only one.
    sim::HttpResponseScript Ok = sim::HttpOk(Body(800), {300}, false);
    Ok.Headers.push_back({Name, "800"});
    M.Net.SetHttpServer(Server(kUrl, {Ok}));
    M.InstallCallback();
    const Bds R = M.Boot();
    EXPECT_EQ(R.FirstSize, 800u);
    // Four DHCP packets plus HEAD and its response. If the field were missed, the driver would go
    // on to a GET in the first call and the count would be higher.
    EXPECT_EQ(R.SeenAfterFirst, 6u) << "the HEAD gave the size: no GET on the first call";
    EXPECT_EQ(R.Final(), EFI_SUCCESS);
    EXPECT_EQ(R.Image, Body(800));
  }
}

TEST(HttpBoot, AnIpLiteralNeedsNoDnsAndPlainHttpNoTls) {
  // The last two events in each list are the InitSession of the HEAD and that of the GET. The
  // literal address leaves out Dns, and plain http leaves out TlsConnectSession.
  struct Case {
    std::string Url;
    std::vector<std::pair<UINT32, EFI_STATUS>> Events;
  } Cases[] = {
      {"https://192.168.1.1/boot.efi",
       {{HttpEventConnectTcp, EFI_SUCCESS}, {HttpEventTlsConnectSession, EFI_SUCCESS}, {HttpEventInitSession, EFI_SUCCESS},
        {HttpEventInitSession, EFI_SUCCESS}}},
      {"http://boot.example.com:8080/boot.efi",
       {{HttpEventDns, EFI_SUCCESS}, {HttpEventConnectTcp, EFI_SUCCESS}, {HttpEventInitSession, EFI_SUCCESS},
        {HttpEventInitSession, EFI_SUCCESS}}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Url);
    HttpBootMachine M;  // no TlsCaCertificate: plain HTTP does not read it
    if (C.Url.rfind("https", 0) == 0) M.ProvisionCa({kCaA});
    M.Net.SetHttpServer(Server(C.Url, {sim::HttpOk(Body(64))}));
    EXPECT_EQ(M.Boot(HttpOptionPath(C.Url)).Final(), EFI_SUCCESS);
    EXPECT_EQ(gEvents, Both(C.Events));
  }
}

TEST(HttpBoot, DhcpReinstallsTheChildsPathWithWhatItGave) {
  struct Case {
    const char *Name;
    std::vector<sim::Ipv4Address> Dns;
    std::string OptionUri;  // empty: the option names no file, DHCP does
  } Cases[] = {
      {"DNS servers and the option's URI", {{10, 0, 0, 53}, {10, 0, 0, 54}}, kUrl},
      {"no DNS, the DHCP boot file", {}, ""},
  };
  const std::string DhcpFile = "http://10.0.0.1:8080/dhcp/boot.efi";
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    HttpBootMachine M;
    M.ProvisionCa({kCaA});
    // The server holds only the file this case should ask for, so a driver that chose the other
    // URI would fail the download.
    sim::HttpServerScript S = Server(C.OptionUri.empty() ? DhcpFile : kUrl, {sim::HttpOk(Body(64))});
    S.Dhcp.DnsServers = C.Dns;
    S.Dhcp.StationIp = {10, 0, 0, 7};
    S.Dhcp.Gateway = {10, 0, 0, 1};
    S.Dhcp.SubnetMask = {255, 255, 0, 0};
    // Set in both cases. In the first the option's URI has to win over it; in the second it is the
    // sole source.
    S.Dhcp.BootFileUri = DhcpFile;
    M.Net.SetHttpServer(S);
    M.InstallCallback();
    const Bytes Before = M.ChildPath();
    EXPECT_EQ(Before, sim::HttpBootChildPath(3, 0, kMac, sim::IpVersion::V4));
    const std::size_t Mark = M.P.Calls().Mark();

    // The unchanged child path has an empty Uri(), which makes the driver fall back to the DHCP
    // boot file.
    const Bytes Option = C.OptionUri.empty() ? Before : HttpOptionPath(C.OptionUri);
    ASSERT_EQ(M.Boot(Option).Final(), EFI_SUCCESS);
    const std::string Uri = C.OptionUri.empty() ? DhcpFile : C.OptionUri;
    // Index 4 is the first request, after the four DHCP packets.
    EXPECT_EQ(M.Callback.Calls.at(4).Url, Uri);

    Bytes Ip = sim::ZeroIpNode(sim::IpVersion::V4);
    const UINT16 Port = C.OptionUri.empty() ? 8080 : 80;  // the URL's port, else 80
    // The fields after the node header: station address, remote address, local port, remote port,
    // protocol 6 (TCP), the static flag, gateway and subnet mask. Ports are little-endian, so 8080
    // becomes 0x90, 0x1F. The remote address stays zero.
    const Bytes Filled = {10, 0, 0, 7, 0, 0, 0, 0, 0, 0, static_cast<UINT8>(Port & 0xFF), static_cast<UINT8>(Port >> 8), 6, 0,
                          0, 10, 0, 0, 1, 255, 255, 0, 0};
    // Offset 4 skips the type, subtype and length, which ZeroIpNode has already filled in.
    std::copy(Filled.begin(), Filled.end(), Ip.begin() + 4);
    std::vector<Bytes> Nodes = {sim::PciNodePath(3, 0), sim::MacNode(kMac), Ip};
    // Without DNS servers the path has no DNS node at all, not an empty one.
    if (!C.Dns.empty()) {
      // Length is a 4-byte header, one byte for the address family and 16 per server: 37 for two.
      Bytes Dns = {0x03, 0x1F, static_cast<UINT8>(5 + 16 * C.Dns.size()), 0, 0};
      for (const auto &D : C.Dns) {
        Bytes Address(16, 0);
        // An IPv4 address fills the first 4 bytes of the 16-byte slot; the rest stay zero.
        std::copy(D.begin(), D.end(), Address.begin());
        Dns.insert(Dns.end(), Address.begin(), Address.end());
      }
      Nodes.push_back(Dns);
    }
    // The node includes the terminating NUL. It is built as a one-character string because
    // appending the literal "\0" would add nothing.
    Nodes.push_back(UriNode(Uri + std::string(1, '\0')));
    EXPECT_EQ(M.ChildPath(), sim::PathOf(Nodes)) << "stays after the download";
    const auto Reinstalls = M.P.Calls().Of("ReinstallProtocolInterface", Mark);
    // One reinstall for three LoadFile calls: the path is written once after DHCP, not per call.
    ASSERT_EQ(Reinstalls.size(), 1u);
    EXPECT_EQ(Reinstalls[0].Guid, gEfiDevicePathProtocolGuid);
  }
}

TEST(HttpBoot, APerChildServerOverridesTheMachinesAndKeepsItsPlaceAcrossBoots) {
  HttpBootMachine M;
  M.ProvisionCa({kCaA});
  // This server would answer 404 for ever, so the success in the second boot can come only from
  // the child's own script.
  M.Net.SetHttpServer(Server(kUrl, {sim::HttpStatus(404)}));
  M.Net.SetHttpServer(kMac, Server(kUrl, {sim::HttpStatus(503), sim::HttpStatus(503), sim::HttpOk(Body(32))}));
  EXPECT_EQ(M.Boot().Final(), EFI_HTTP_ERROR) << "the child's server answers 503 to HEAD and GET... ";
  // The script's position survives the change of boot: HEAD and GET used up both 503 answers in
  // the first one.
  M.P.Boot({});
  M.P.StartBoot();
  ASSERT_EQ(M.P.BootIndex(), 2u);
  M.Child = M.Net.LoadFileHandles().at(0);
  EXPECT_EQ(M.Boot().Final(), EFI_SUCCESS) << "...and 200 from then on, in the next boot too";
  // Each boot keeps its own log, which can still be read after the next one has started.
  EXPECT_FALSE(M.Net.HttpLogTexts(1).empty());
  EXPECT_FALSE(M.Net.HttpLogTexts(2).empty());
}

TEST(HttpBoot, AnotherUriRestartsTheDriverWithDhcp) {
  HttpBootMachine M;
  M.ProvisionCa({kCaA});
  const std::string Other = "https://boot.example.com/other.efi";
  sim::HttpServerScript S = Server(kUrl, {sim::HttpOk(Body(100))});
  S.Resources.push_back({Other, {sim::HttpOk(Body(200))}});
  M.Net.SetHttpServer(S);
  M.InstallCallback();
  auto *LoadFile = static_cast<EFI_LOAD_FILE_PROTOCOL *>(M.P.InterfaceOn(M.Child, gEfiLoadFileProtocolGuid));
  // Makes a single size query. Size starts at 0 each time, and Option lives until the call has
  // returned.
  auto Size = [&](const std::string &Uri) {
    const Bytes Option = HttpOptionPath(Uri);
    UINTN Size = 0;
    EXPECT_EQ(LoadFile->LoadFile(LoadFile, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Option.data()), 1, &Size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    return Size;
  };
  EXPECT_EQ(Size(kUrl), 100u);
  EXPECT_EQ(Size(kUrl), 100u);
  // The mark for what the second URI causes. It also covers both queries for the first URI, so 6
  // means the repeated one added nothing.
  const std::size_t SameUri = M.Callback.Calls.size();
  EXPECT_EQ(Size(Other), 200u);
  std::size_t Dhcp = 0;
  for (std::size_t I = SameUri; I < M.Callback.Calls.size(); ++I) Dhcp += M.Callback.Calls[I].Type == HttpBootDhcp4;
  EXPECT_EQ(Dhcp, 4u) << "a restart runs DHCP again";
  EXPECT_EQ(SameUri, 6u) << "the same URI again is served from what the driver knows";
}

TEST(HttpBoot, APowerLossInTheMiddleOfTheDownloadEndsTheBootOnce) {
  HttpBootMachine M;
  M.ProvisionCa({kCaA});
  const Bytes Image = Body(3000);
  sim::HttpServerScript S = Server(kUrl, {sim::HttpOk(Image, {1024})});
  // The body comes in three blocks, so power fails with one still to go.
  S.PowerLossAfterBlocks = 2;
  M.Net.SetHttpServer(S);
  Bds Result;
  // The download runs as a step inside Platform::Boot, which catches the end of the boot and
  // returns it as a record. The same step serves both boots, so it sets up everything that belongs
  // to one boot by itself.
  const sim::Step BootManager{"boot manager", [&](sim::Platform &) {
                                M.Child = M.Net.LoadFileHandles().at(0);
                                M.InstallCallback();
                                // Leaves only the current boot's calls, so the block count below
                                // is not mixed with another boot's.
                                M.Callback.Calls.clear();
                                Result = M.Boot();
                              }};
  const sim::BootRecord First = M.P.Boot({}, {BootManager});
  ASSERT_TRUE(First.Reset.has_value());
  EXPECT_EQ(First.Reset->Type, EfiResetCold);
  // The loss appears as a cold reset in the boot record, while Resets() stays empty because it
  // lists calls of ResetSystem.
  EXPECT_TRUE(M.P.Resets().empty()) << "nobody called ResetSystem";
  std::size_t Blocks = 0;
  for (const Seen &C : M.Callback.Calls) Blocks += C.Type == HttpBootHttpEntityBody;
  // The second block was still reported before the power went; the third never reached the
  // callback.
  EXPECT_EQ(Blocks, 2u);
  const auto Log = M.Net.HttpLogTexts(First.Index);
  EXPECT_EQ(Log.back(), "power lost after 2 body blocks");

  // The server script is not changed in between, so this also shows that the loss happens once and
  // does not repeat in each boot.
  const sim::BootRecord Second = M.P.Boot({}, {BootManager});
  EXPECT_FALSE(Second.Reset.has_value());
  EXPECT_EQ(Result.Final(), EFI_SUCCESS);
  EXPECT_EQ(Result.Image, Image);
}

// Handles are numbered in the order they appear: 0 has no IP and Uri() nodes, 1 is the IPv6 child,
// and 2 comes later with the wireless interface.
TEST(HttpBoot, WhichLoadFileHandlesPlayADownload) {
  constexpr sim::MacAddress kWireless = {0x52, 0x54, 0x00, 0xAA, 0xBB, 0xCC};
  sim::Platform P;
  sim::NetworkStack Net{P};
  Net.AddLoadFile(sim::PathOf({sim::PciNodePath(5, 0), sim::MacNode(kMac)}));  // no IP and Uri() nodes
  Net.AddHttpBootChild(6, 0, kMac, sim::IpVersion::V6);
  Net.AddPciFunction(4, 0, 0x02, 0x80, {sim::IpVersion::V4}, kWireless);
  P.StartBoot();
  const std::string Http = "http://192.168.1.1/boot.efi";
  sim::HttpServerScript S;
  S.Resources.push_back({Http, {sim::HttpOk(Body(16))}});
  Net.SetHttpServer(kWireless, S);  // the wired children have no server of their own, the machine none
  auto Size = [&](EFI_HANDLE H, const Bytes &Option) {
    auto *LoadFile = static_cast<EFI_LOAD_FILE_PROTOCOL *>(P.InterfaceOn(H, gEfiLoadFileProtocolGuid));
    UINTN Size = 0;
    const EFI_STATUS Status =
        LoadFile->LoadFile(LoadFile, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Option.data()), 1, &Size, nullptr);
    return std::make_pair(Status, Size);
  };
  const Bytes Any = HttpOptionPath(Http);
  EXPECT_THROW(Size(Net.LoadFileHandles().at(0), Any), sim::PlatformFault) << "not an HTTP boot child";
  EXPECT_THROW(Size(Net.LoadFileHandles().at(1), Any), sim::PlatformFault) << "no server for it";
  // With a server for the whole machine the previous reason for the fault is gone, so the next one
  // can only come from IPv6. The order of these checks matters, since they throw the same type.
  Net.SetHttpServer(S);
  EXPECT_THROW(Size(Net.LoadFileHandles().at(1), Any), sim::PlatformFault) << "IPv6 is not simulated";

  // The wireless interface's child, started by a recursive connect, downloads from its own server.
  ASSERT_EQ(P.BootServices()->ConnectController(Net.PciHandles().at(0), nullptr, nullptr, TRUE), EFI_SUCCESS);
  // Checked before at(2) below: the child exists only once the connect has started it.
  ASSERT_EQ(Net.LoadFileHandles().size(), 3u);
  const Bytes Option = sim::PathOf({sim::PciNodePath(4, 0), sim::MacNode(kWireless), sim::ZeroIpNode(sim::IpVersion::V4), UriNode(Http)});
  // 16 is the body size in S, read through the wireless child's own path and MAC.
  EXPECT_EQ(Size(Net.LoadFileHandles().at(2), Option), std::make_pair(EFI_BUFFER_TOO_SMALL, UINTN{16}));
}

}  // namespace
