// What every fuzz target shares: the fuzzer's bytes read front to back, the
// run that turns a platform fault into a finding, and a management controller
// whose every answer comes from the fuzzer's bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/Faults.h"
#include "sim/Platform.h"

namespace fuzz {

using Bytes = std::vector<UINT8>;

// The fuzzer's bytes, read in order; past the end every read is zero.
class Input {
 public:
  Input(const uint8_t *Data, size_t Size) : Data_(Data), Size_(Size) {}
  size_t Left() const { return Size_ - At_; }
  UINT8 U8() { return At_ < Size_ ? Data_[At_++] : 0; }
  UINT16 U16() { return static_cast<UINT16>(U8() | U8() << 8); }
  UINT32 U32() { return static_cast<UINT32>(U16() | static_cast<UINT32>(U16()) << 16); }
  Bytes Take(size_t N) {
    N = std::min(N, Left());
    Bytes B(Data_ + At_, Data_ + At_ + N);
    At_ += N;
    return B;
  }
  // A piece prefixed with its 16-bit length.
  Bytes Piece() { return Take(U16()); }
  Bytes Rest() { return Take(Left()); }

 private:
  const uint8_t *Data_;
  size_t Size_;
  size_t At_ = 0;
};

[[noreturn]] inline void Finding(const std::string &What) {
  std::fprintf(stderr, "finding: %s\n", What.c_str());
  std::abort();
}

// Runs Body: a platform fault (the driver called or touched what it must
// not) is a finding; a reset is an ordinary end of driver code.
template <class F>
void Run(F &&Body) {
  try {
    Body();
  } catch (const sim::PlatformFault &E) {
    Finding(std::string("platform fault: ") + E.what());
  } catch (const sim::ResetException &) {
  }
}

// Pool blocks the run left behind, a finding unless the caller hands them over.
inline void ExpectNoLeak(sim::Platform &P) {
  const auto Leaked = P.Pool().Outstanding();
  if (!Leaked.empty()) Finding(std::to_string(Leaked.size()) + " pool block(s) leaked");
}

// The management controller's message protocol with fuzzed answers. Each
// SendWithReply takes one answer from the input:
//   control byte: bit 7 the send fails; bit 0 the header is made right
//                 (command 3, the sub-command sent, version 0x10); bit 1 the
//                 request's nonce is echoed at offset 4;
//   a 16-bit length and that many bytes written over the request's buffer
//   (cut at the answer room).
// GetMode answers mode 0; one-way messages succeed.
class FuzzController {
 public:
  static constexpr EFI_GUID kGuid = EfiGuid("3C7BC880-41F8-4869-AEFC-870A3ED28299");

  explicit FuzzController(Input &In) : In_(In) {
    Active_ = this;
    for (auto &M : Table_) M = reinterpret_cast<void *>(&Unused);
    Table_[0] = reinterpret_cast<void *>(&SendWithReply);
    Table_[2] = reinterpret_cast<void *>(&SendMessage);
    Table_[8] = reinterpret_cast<void *>(&GetMode);
  }
  ~FuzzController() { Active_ = nullptr; }
  void Install(sim::Platform &P) { P.InstallProtocol(kGuid, Table_); }
  unsigned Sent() const { return Sent_; }

 private:
  static void Route(UINTN Instance, UINT8 Host, UINT8 Controller) {
    if (Instance != 0 || Host != 1 || Controller != 2) sim::Fault("message for the wrong instance or address");
  }
  static EFI_STATUS EFIAPI SendWithReply(UINTN Instance, VOID *Buffer, UINT32 Length, UINT32 *Room, UINT8 Host,
                                         UINT8 Controller) {
    Route(Instance, Host, Controller);
    if (Buffer == nullptr || Room == nullptr || Length < 4) sim::Fault("SendWithReply: no buffer, room or header");
    FuzzController &C = *Active_;
    ++C.Sent_;
    auto *B = static_cast<UINT8 *>(Buffer);
    const UINT8 Sub = B[2];
    UINT32 Nonce = 0;
    if (Length >= 8) std::memcpy(&Nonce, B + 4, 4);
    const UINT8 Control = C.In_.U8();
    const Bytes Answer = C.In_.Piece();
    if (Control & 0x80) return EFI_DEVICE_ERROR;
    const UINT32 N = std::min<UINT32>(static_cast<UINT32>(Answer.size()), *Room);
    if (N != 0) std::memcpy(B, Answer.data(), N);
    UINT32 Written = std::max<UINT32>(N, (Control & 3) ? (Control & 2 ? 8 : 4) : 0);
    Written = std::min(Written, *Room);
    if ((Control & 1) && *Room >= 4) {
      B[0] = 3;
      B[2] = Sub;
      B[3] = 0x10;
    }
    if ((Control & 2) && *Room >= 8) std::memcpy(B + 4, &Nonce, 4);
    *Room = Written;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SendMessage(UINTN Instance, VOID *Buffer, UINT32 Length, UINT8 Host, UINT8 Controller) {
    Route(Instance, Host, Controller);
    if (Buffer == nullptr || Length < 4) sim::Fault("SendMessage: no buffer or header");
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetMode(UINT32 *Mode) {
    if (Mode == nullptr) sim::Fault("GetMode: no mode pointer");
    *Mode = 0;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Unused() { sim::Fault("a member of the message protocol the driver may not call"); }

  static inline FuzzController *Active_ = nullptr;
  Input &In_;
  void *Table_[9];
  unsigned Sent_ = 0;
};

}  // namespace fuzz
