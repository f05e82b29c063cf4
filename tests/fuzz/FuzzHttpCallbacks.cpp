// What the HTTP boot driver, the HTTP driver and the boot manager hand the
// recovery driver while it follows the boot: progress callbacks with fuzzed
// requests (method, URL), responses (status code, headers) and body and
// credential lengths, connection events, and status-code records for the
// failure handler.
#include <deque>
#include <memory>
#include <string>

#include "recovery/BootRecords.h"
#include "recovery/HttpProgress.h"
#include "recovery/ModuleState.h"
#include "tests/fuzz/FuzzSupport.h"
#include "uefi/Protocol/HttpBootCallback.h"
#include "uefi/Protocol/HttpCallback.h"
#include "uefi/Protocol/StatusCode.h"

namespace {

// Keeps every string and structure one call points at alive for the call.
struct Arena {
  std::deque<std::string> Texts;
  std::deque<std::u16string> Wide;
  std::vector<EFI_HTTP_HEADER> Headers;
  EFI_HTTP_RESPONSE_DATA Response{};
  EFI_HTTP_REQUEST_DATA Request{};
  EFI_HTTP_MESSAGE Message{};
};

void HttpMessageCall(fuzz::Input &In, bool Response) {
  Arena A;
  const UINT8 Shape = In.U8();
  const UINT8 Count = In.U8() % 9;
  for (UINT8 I = 0; I < Count; ++I) {
    const fuzz::Bytes Name = In.Piece(), Value = In.Piece();
    A.Texts.emplace_back(Name.begin(), Name.end());
    char *N = A.Texts.back().data();
    A.Texts.emplace_back(Value.begin(), Value.end());
    A.Headers.push_back({N, A.Texts.back().data()});
  }
  A.Message.HeaderCount = A.Headers.size();
  A.Message.Headers = A.Headers.empty() ? nullptr : A.Headers.data();
  if (Response) {
    A.Response.StatusCode = static_cast<EFI_HTTP_STATUS_CODE>(In.U8() % 44);
    A.Message.Data.Response = Shape & 1 ? nullptr : &A.Response;
  } else {
    const fuzz::Bytes Url = In.Piece();
    A.Wide.emplace_back(Url.size() / 2, u'\0');
    if (Url.size() >= 2) std::memcpy(A.Wide.back().data(), Url.data(), Url.size() / 2 * 2);
    A.Request.Method = static_cast<EFI_HTTP_METHOD>(In.U8() % 10);
    A.Request.Url = Shape & 1 ? nullptr : A.Wide.back().data();
    A.Message.Data.Request = &A.Request;
  }
  // The body as long as its length says: a read past it is the sanitizer's finding.
  A.Message.BodyLength = In.U16();
  const std::unique_ptr<UINT8[]> Body(new UINT8[A.Message.BodyLength]());
  A.Message.Body = A.Message.BodyLength ? Body.get() : nullptr;
  recovery::HttpBootProgressCallback(nullptr, Response ? HttpBootHttpResponse : HttpBootHttpRequest, !Response,
                                     sizeof(EFI_HTTP_MESSAGE), &A.Message);
}

// A status-code record: a header whose sizes describe the bytes given (or,
// on a flag, whatever the input says within them), then the payload.
void StatusCodeCall(fuzz::Input &In) {
  const UINT32 Type = In.U32(), Value = In.U32();
  const UINT8 Shape = In.U8();
  fuzz::Bytes Record = In.Piece();
  if (Shape & 1) {
    recovery::BootFailureStatusHandler(Type, Value, 0, nullptr, nullptr);
    return;
  }
  // The record's own bytes (the allocator aligns them for any type), so a
  // read past them is the sanitizer's finding.
  Record.resize(std::max<size_t>(Record.size(), sizeof(EFI_STATUS_CODE_DATA)), 0);
  auto *Data = reinterpret_cast<EFI_STATUS_CODE_DATA *>(Record.data());
  if (!(Shape & 2) || Data->HeaderSize > Record.size() || Data->HeaderSize + Data->Size > Record.size()) {
    Data->HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
    Data->Size = static_cast<UINT16>(Record.size() - sizeof(EFI_STATUS_CODE_DATA));
  }
  const EFI_GUID Caller = EfiGuid("A6F691AC-31C8-4444-854C-E2C1A6950F92");
  recovery::BootFailureStatusHandler(Type, Value, 0, &Caller, Data);
}

}  // namespace

// Input: the progress bit of the record, then calls, each a byte naming it
// and its arguments.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  sim::Platform P;
  fuzz::FuzzController Controller(In);
  P.StartBoot();
  Controller.Install(P);
  recovery::ResetModuleState();
  recovery::BootOptionsRecord Record{};
  Record.SubCommand = 0x16;
  Record.SpecialCommand = 0xC2;
  Record.BootOptions[1] = In.U8() & 0x10;
  recovery::gModule.BootOptionsRecord = &Record;
  fuzz::Run([&] {
    for (unsigned Calls = 0; Calls < 64 && In.Left() > 0; ++Calls) {
      switch (In.U8() % 6) {
        case 0: HttpMessageCall(In, false); break;
        case 1: HttpMessageCall(In, true); break;
        case 2: {
          const UINT32 Length = In.U32() % ((1u << 16) + 1);
          const std::unique_ptr<UINT8[]> Chunk(new UINT8[Length]());
          recovery::HttpBootProgressCallback(nullptr, HttpBootHttpEntityBody, TRUE, Length, Chunk.get());
          break;
        }
        case 3: {
          // The packet and credential calls: any length. Requests and
          // responses always come as a whole EFI_HTTP_MESSAGE (cases 0 and 1).
          static const UINT8 kTypes[] = {HttpBootDhcp4, HttpBootDhcp6, HttpBootHttpEntityBody, HttpBootHttpAuthInfo};
          const UINT8 Type = kTypes[In.U8() % 4];
          const UINT32 Length = In.U16();
          std::vector<UINT8> Buffer(Length, 0);
          recovery::HttpBootProgressCallback(nullptr, static_cast<EFI_HTTP_BOOT_CALLBACK_DATA_TYPE>(Type),
                                             FALSE, Length, Length ? Buffer.data() : nullptr);
          break;
        }
        case 4: {
          const auto Event = static_cast<EDKII_HTTP_CALLBACK_EVENT>(In.U8() % 5);
          static const EFI_STATUS kStatuses[] = {EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_NOT_FOUND, EFI_TIMEOUT,
                                                  EFI_ACCESS_DENIED, EFI_ABORTED, EFI_SECURITY_VIOLATION,
                                                  EFI_NO_MAPPING};
          const EFI_STATUS Status = kStatuses[In.U8() % 8];
          recovery::HttpEventCallback(nullptr, Event, Status);
          break;
        }
        case 5: StatusCodeCall(In); break;
      }
    }
  });
  recovery::gModule.BootOptionsRecord = nullptr;
  recovery::ResetModuleState();
  fuzz::ExpectNoLeak(P);
  return 0;
}
