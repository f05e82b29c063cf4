// Parameter decoding against the simulated controller's block, network stack
// and PCD database: the edge cases of the record walk, the URI node added to
// (or replacing the URI node of) the interface path, the length boundary, a
// block whose records do not fit the record area, and failed allocations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fwlib/MemoryAllocation.h"
#include "recovery/BootParameters.h"
#include "recovery/ModuleState.h"
#include "sim/DevicePathText.h"
#include "sim/MgmtController.h"
#include "sim/NetworkStack.h"
#include "sim/PcdDatabase.h"
#include "sim/Platform.h"

namespace {

using Bytes = std::vector<UINT8>;
constexpr sim::MacAddress kMac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
// The start value of PCD 563. No record in these tests produces 7, so reading it back proves that
// the PCD was not set.
constexpr UINT64 kPcdUntouched = 7;

// An HTTP boot child's path (ends in Uri()) and the same interface as a PXE
// child gives it (ends in its IPv4 node), with the text of the interface
// without any URI node.
Bytes UriShape() { return sim::HttpBootChildPath(3, 0, kMac, sim::IpVersion::V4); }
// Cuts off two nodes of four bytes each and puts an end node (type 0x7F, subtype 0xFF, length 4)
// back, so the path stops at the IPv4 node.
Bytes PxeShape() {
  Bytes B = UriShape();
  B.resize(B.size() - 8);   // the empty URI node and the end node
  B.insert(B.end(), {0x7F, 0xFF, 0x04, 0x00});
  return B;
}
// Taken from the PXE shape because that one has no URI node. Both shapes must decode to this text
// plus a single URI node.
std::u16string InterfaceText() {
  const Bytes B = PxeShape();
  return sim::DevicePathToText(B.data(), B.size(), true).value();
}

Bytes Ascii(const std::string &S) { return Bytes(S.begin(), S.end()); }
Bytes Uri(std::size_t Length) {
  std::string S = "https://";
  S.resize(Length, 'a');
  return Ascii(S);
}

// The platform, network stack and controller of one test. P has to be declared before Net, which
// is built on it and must be destroyed before it.
struct Machine {
  sim::Platform P;
  sim::NetworkStack Net{P};
  sim::MgmtController Mgmt;

  explicit Machine(const Bytes &InterfacePath = UriShape()) {
    Net.AddLoadFile(InterfacePath);
    Mgmt.Attach(P);
    P.Pcd().Declare(389, sim::PcdType::Bool, 0);
    P.Pcd().Declare(563, sim::PcdType::Uint32, kPcdUntouched);
  }
  // The target and its data belong to the test, so they are freed before the pool is counted; what
  // is still outstanding then was leaked by the decoder. The frees also come before the module
  // state is reset, because they reach the blocks through gModule.
  ~Machine() {
    if (auto *T = recovery::gModule.RecoveryBootTarget) {
      FreePool(T->OptionalData);
      FreePool(T);
    }
    recovery::ResetModuleState();
    const auto Leaked = P.Pool().Outstanding();
    EXPECT_TRUE(Leaked.empty()) << Leaked.size() << " pool block(s) leaked";
  }

  // Starts the boot, takes the controller's block and creates the target
  // (for the recovery environment with its 26 bytes of optional data).
  recovery::RecoveryBootTarget *Start(bool WinReData = false) {
    P.StartBoot();
    recovery::ResetModuleState();
    const Bytes Block = Mgmt.Config().Parameters.Bytes();
    EXPECT_EQ(Block.size(), sizeof(recovery::RemoteBootParameters));
    std::memcpy(&recovery::gModule.RemoteBootParameters, Block.data(), Block.size());
    auto *T = static_cast<recovery::RecoveryBootTarget *>(AllocateZeroPool(sizeof(recovery::RecoveryBootTarget)));
    if (WinReData) {
      // "/RecoveryBCD" has 12 characters and its zero makes 13, so sizeof gives the 26 bytes that
      // record data is appended to.
      static const char16_t kBcd[] = u"/RecoveryBCD";
      T->OptionalData = static_cast<UINT8 *>(AllocateCopyPool(sizeof(kBcd), kBcd));
      T->OptionalDataSize = sizeof(kBcd);
    }
    recovery::gModule.RecoveryBootTarget = T;
    return T;
  }
  // Counts the messages sent to the controller whose third byte is 0x24. The size is tested first,
  // since shorter messages have no such byte.
  std::size_t CertificateRequests() const {
    std::size_t N = 0;
    for (const auto &E : Mgmt.Log()) N += E.Sent.size() > 2 && E.Sent[2] == 0x24;
    return N;
  }
  UINT64 Pcd563() { return P.Pcd().Value(563); }
};

std::u16string TextOf(const recovery::RecoveryBootTarget *T) {
  return std::u16string(reinterpret_cast<const char16_t *>(T->DevicePathText));
}
Bytes DataOf(const recovery::RecoveryBootTarget *T) {
  return T->OptionalData == nullptr ? Bytes{} : Bytes(T->OptionalData, T->OptionalData + T->OptionalDataSize);
}
std::u16string Widen(const Bytes &B) { return std::u16string(B.begin(), B.end()); }
Bytes Repeat(std::size_t N, UINT8 V) { return Bytes(N, V); }
Bytes operator+(Bytes A, const Bytes &B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}
// Built by hand as the expected counterpart of Start's buffer: 12 characters of two bytes and a
// two-byte zero. It must stay above kWalkCases, which copies it during static initialisation in
// order of declaration.
const Bytes kBcdBytes = [] {
  Bytes B;
  for (char C : std::string("/RecoveryBCD")) B.insert(B.end(), {static_cast<UINT8>(C), 0});
  B.insert(B.end(), {0, 0});
  return B;
}();

// ----- The walk's edge cases ---------------------------------------------------

struct WalkCase {
  // One block and all that decoding it may change: the status, the path text, the optional data,
  // the PCD and the certificate requests. The defaults of the last two mean "not touched", so a
  // row that omits them still checks for unwanted effects.
  const char *Name;
  UINT32 BootType;
  std::vector<sim::MgmtTlv> Records;
  EFI_STATUS Status;
  std::u16string Text;           // u"@" + URI: the interface text, "/Uri(", URI, ")"
  Bytes Data;                    // optional data after the walk (WinRE starts with kBcdBytes)
  UINT64 Pcd = kPcdUntouched;
  std::size_t CertificateRequests = 0;
};

std::u16string Expected(const std::u16string &Text) {
  if (!Text.empty() && Text[0] == u'@') return InterfaceText() + u"/Uri(" + Text.substr(1) + u")";
  return Text;
}

class Walk : public testing::TestWithParam<WalkCase> {};

TEST_P(Walk, DecodesTheBlock) {
  const WalkCase &C = GetParam();
  Machine M;
  M.Mgmt.Config().Parameters.BootType = C.BootType;
  M.Mgmt.Config().Parameters.Records = C.Records;
  // Only boot type 2 starts with optional data, as the creation of a WinRe target does.
  auto *T = M.Start(C.BootType == 2);
  // The result is the status of the last record that was handled. In LaterRecordReplacesStatus the
  // one-byte PCD record fails, but the next record succeeds and the walk returns success;
  // passed-over records leave the status alone. A failed URI is the exception: it ends the walk at
  // once, so the PCD record after it has no effect.
  EXPECT_EQ(recovery::DecodeParameterTlvs(), C.Status);
  EXPECT_EQ(TextOf(T), Expected(C.Text));
  // A type 10 record may carry 50 bytes. One of 51 adds nothing, not even its first 50, and the
  // next record is still appended.
  EXPECT_EQ(DataOf(T), C.Data);
  // The record's first two bytes are a little-endian number, and one below 500 is replaced by
  // 5000: F3 01 is 499 and gives 5000, F4 01 is 500 and stays.
  EXPECT_EQ(M.Pcd563(), C.Pcd);
  // A type 20 record asks for certificates only if its first value byte is not zero; 0x80 counts
  // as well as 1. An empty value is passed over.
  EXPECT_EQ(M.CertificateRequests(), C.CertificateRequests);
}

const std::string kCapsUri = "HTTPS://Host.Example/Boot.EFI";
// Boot type selects which records count: types 0 and 1 take the URI and the PCD, type 2 takes
// optional data and passes over a URI, and type 3 takes none of them. A URI needs the whole scheme
// in either case, so the seven bytes of "https:/" are refused, and its letters are kept as sent. A
// zero inside the value ends it early.
const WalkCase kWalkCases[] = {
    {"NoRecords", 0, {}, EFI_SUCCESS, u"", {}},
    {"UriRecord", 0, {{1, Ascii("https://h/x.efi")}}, EFI_SUCCESS, u"@https://h/x.efi", {}},
    {"CapitalSchemeKeepsItsLetters", 1, {{1, Ascii(kCapsUri)}}, EFI_SUCCESS, u"@" + Widen(Ascii(kCapsUri)), {}},
    {"PlainHttp", 0, {{1, Ascii("http://h/x.efi")}}, EFI_UNSUPPORTED, u"", {}},
    {"SevenByteUri", 0, {{1, Ascii("https:/")}}, EFI_UNSUPPORTED, u"", {}},
    {"UriOver300Bytes", 0, {{1, Uri(301)}}, EFI_INVALID_PARAMETER, u"", {}},
    {"ZeroEndsTheUri", 0, {{1, Ascii("https://h/a") + Bytes{0, 'z'}}}, EFI_SUCCESS, u"@https://h/a", {}},
    {"FailedUriEndsTheWalk", 0, {{1, Ascii("ftp://h/x")}, {30, {0xF4, 0x01}}}, EFI_UNSUPPORTED, u"", {}},
    {"UriStepsOverForWinRe", 2, {{1, Ascii("https://h/x")}}, EFI_SUCCESS, u"", kBcdBytes},
    {"OptionalDataStepsOverForHttps", 0, {{10, {1, 2}}}, EFI_SUCCESS, u"", {}},
    {"BootType3HandlesNothing", 3, {{1, Ascii("http://x")}, {30, {0x10, 0x27}}, {10, {1}}}, EFI_SUCCESS, u"", {}},
    {"Pcd499", 0, {{30, {0xF3, 0x01}}}, EFI_SUCCESS, u"", {}, 5000},
    {"Pcd500", 0, {{30, {0xF4, 0x01}}}, EFI_SUCCESS, u"", {}, 500},
    {"Pcd0", 1, {{30, {0, 0}}}, EFI_SUCCESS, u"", {}, 5000},
    {"PcdReadsTwoBytesOnly", 0, {{30, {0x34, 0x12, 0xFF, 0xFF}}}, EFI_SUCCESS, u"", {}, 0x1234},
    {"PcdRecordOfOneByte", 0, {{30, {0xF4}}}, EFI_INVALID_PARAMETER, u"", {}},
    {"PcdRecordOfNoBytesThenIgnored", 0, {{30, {}}, {21, {9}}}, EFI_INVALID_PARAMETER, u"", {}},
    {"LaterRecordReplacesStatus", 0, {{30, {0xF4}}, {30, {0x58, 0x02}}}, EFI_SUCCESS, u"", {}, 600},
    {"TwoFullOptionalRecords", 2, {{10, Repeat(50, 0xA1)}, {10, Repeat(50, 0xB2)}}, EFI_SUCCESS, u"",
     kBcdBytes + Repeat(50, 0xA1) + Repeat(50, 0xB2)},
    {"OptionalOver50ThenOk", 2, {{10, Repeat(51, 0xA1)}, {10, Repeat(10, 0xB2)}}, EFI_SUCCESS, u"",
     kBcdBytes + Repeat(10, 0xB2)},
    {"OptionalOver50Last", 2, {{10, Repeat(10, 0xB2)}, {10, Repeat(51, 0xA1)}}, EFI_INVALID_PARAMETER, u"",
     kBcdBytes + Repeat(10, 0xB2)},
    {"TrustAnchorsZeroByte", 0, {{30, {0xF3, 0x01}}, {20, {0}}}, EFI_SUCCESS, u"", {}, 5000},
    {"TrustAnchorsNoValue", 0, {{30, {0xF4}}, {20, {}}}, EFI_INVALID_PARAMETER, u"", {}},
    // The controller answers no certificate: provisioning's status replaces the PCD's.
    {"TrustAnchorsAsked", 0, {{30, {0xF4, 0x01}}, {20, {1}}}, EFI_TIMEOUT, u"", {}, 500, 1},
    {"TrustAnchorsAskedForPba", 1, {{20, {0x80, 0}}, {30, {0xF4, 0x01}}}, EFI_SUCCESS, u"", {}, 500, 1},
    {"AcceptedAndIgnored", 0, {{21, {1}}, {25, {}}, {40, {1, 2}}, {41, {3}}, {99, {4}}}, EFI_SUCCESS, u"", {}},
};
INSTANTIATE_TEST_SUITE_P(Cases, Walk, testing::ValuesIn(kWalkCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(DecodeParameterTlvs, NeedsATarget) {
  Machine M;
  M.Start();
  FreePool(recovery::gModule.RecoveryBootTarget);
  // Cleared after the free so that neither the decoder nor the destructor of Machine touches the
  // released block.
  recovery::gModule.RecoveryBootTarget = nullptr;
  EXPECT_EQ(recovery::DecodeParameterTlvs(), EFI_INVALID_PARAMETER);
}

// ----- Records that do not fit the record area --------------------------------

struct FitCase {
  const char *Name;
  std::vector<sim::MgmtTlv> Records;
  // The record count written in the block; without a value it is the true number of records.
  std::optional<UINT32> Count;
  EFI_STATUS Status;
};
class Fit : public testing::TestWithParam<FitCase> {};

TEST_P(Fit, ChecksTheWholeWalkFirst) {
  const FitCase &C = GetParam();
  Machine M;
  M.Mgmt.Config().Parameters.Records = C.Records;
  M.Mgmt.Config().Parameters.TlvCount = C.Count;
  auto *T = M.Start();
  EXPECT_EQ(recovery::DecodeParameterTlvs(), C.Status);
  // The record area must be checked in full before the first record is acted on. Checking as it
  // goes would already have set the PCD to 500 and asked for a certificate when it reached the
  // record that does not fit.
  if (C.Status == EFI_INVALID_PARAMETER) {
    EXPECT_EQ(TextOf(T), u"");
    EXPECT_EQ(M.Pcd563(), kPcdUntouched);
    EXPECT_EQ(M.CertificateRequests(), 0u);
  }
}

// Records before the one that does not fit would provision and set the PCD.
const std::vector<sim::MgmtTlv> kEffects = {{30, {0xF4, 0x01}}, {20, {1}}};
// A third value in a record is the length it claims instead of its true one. 0xFFFFFFF8 plus the
// 8-byte header is 0 in 32 bits, so a sum formed that way would pass as fitting. A count of 1000
// needs at least 8000 bytes for the headers alone, far more than the area's 1024.
const FitCase kFitCases[] = {
    // 8 + 1016 bytes fill the area exactly.
    {"ExactlyFull", {{30, Repeat(1016, 0x02)}}, {}, EFI_SUCCESS},
    {"ValuePastTheArea", {kEffects[0], kEffects[1], {30, Repeat(2, 1), 1024}}, {}, EFI_INVALID_PARAMETER},
    {"HugeLength", {kEffects[0], kEffects[1], {21, {}, 0xFFFFFFF8u}}, {}, EFI_INVALID_PARAMETER},
    {"CountBeyondTheRecords", {kEffects[0], kEffects[1]}, 1000, EFI_INVALID_PARAMETER},
    {"CountAtMaximum", {kEffects[0], kEffects[1]}, 0xFFFFFFFFu, EFI_INVALID_PARAMETER},
};
INSTANTIATE_TEST_SUITE_P(Cases, Fit, testing::ValuesIn(kFitCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(DecodeParameterTlvs, RefusesWhateverTheBootType) {
  for (UINT32 BootType : {0u, 2u, 3u}) {
    Machine M;
    M.Mgmt.Config().Parameters.BootType = BootType;
    M.Mgmt.Config().Parameters.Records = {{10, {1, 2}}, {30, {0xF4, 0x01}}};
    // 200 headers would need 1600 bytes. The refusal must come before the boot type is considered,
    // so even type 3, which handles no record here, gets the error.
    M.Mgmt.Config().Parameters.TlvCount = 200;
    auto *T = M.Start();
    EXPECT_EQ(recovery::DecodeParameterTlvs(), EFI_INVALID_PARAMETER) << BootType;
    EXPECT_EQ(DataOf(T), Bytes{}) << BootType;
    EXPECT_EQ(M.Pcd563(), kPcdUntouched) << BootType;
  }
}

// ----- The URI node and the length boundary, both path shapes -----------------

struct ShapeCase {
  const char *Name;
  Bytes (*Path)();
};
class Shape : public testing::TestWithParam<ShapeCase> {};

TEST_P(Shape, OneUriNodeAtTheEnd) {
  Machine M(GetParam().Path());
  M.Mgmt.Config().Parameters.Records = {{1, Ascii("https://h/img.efi")}};
  auto *T = M.Start();
  ASSERT_EQ(recovery::DecodeParameterTlvs(), EFI_SUCCESS);
  EXPECT_EQ(TextOf(T), InterfaceText() + u"/Uri(https://h/img.efi)");
}

TEST_P(Shape, ThreeHundredCharactersKeepTheClosingParenthesis) {
  // "/Uri(" and ")" take 6 of the 300 characters, and the interface text takes its share; Room is
  // what remains for the URI.
  const std::size_t Room = 300 - 6 - InterfaceText().size();
  for (std::size_t Length : {Room, Room + 1}) {
    Machine M(GetParam().Path());
    M.Mgmt.Config().Parameters.Records = {{1, Uri(Length)}};
    auto *T = M.Start();
    const EFI_STATUS Status = recovery::DecodeParameterTlvs();
    if (Length == Room) {
      ASSERT_EQ(Status, EFI_SUCCESS);
      const std::u16string Text = TextOf(T);
      EXPECT_EQ(Text.size(), 300u);
      EXPECT_EQ(Text, InterfaceText() + u"/Uri(" + Widen(Uri(Length)) + u")");
    } else {
      // One character too many is refused and the text stays empty. A shortened text without its
      // closing parenthesis would name another path.
      EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
      EXPECT_EQ(TextOf(T), u"");
    }
  }
}

// The zero byte counted in Length counts for the length rule too.
TEST_P(Shape, CountedZeroCountsForTheLength) {
  const std::size_t Room = 300 - 6 - InterfaceText().size();
  Machine M(GetParam().Path());
  // The text would fit exactly, since the zero is not part of it, but the record's Length is Room
  // + 1 and the rule uses Length.
  M.Mgmt.Config().Parameters.Records = {{1, Uri(Room) + Bytes{0}}};
  auto *T = M.Start();
  EXPECT_EQ(recovery::DecodeParameterTlvs(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TextOf(T), u"");
}

INSTANTIATE_TEST_SUITE_P(Paths, Shape, testing::Values(ShapeCase{"EndsInUri", UriShape}, ShapeCase{"EndsInIpv4", PxeShape}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(BuildUriDevicePathText, NoInterface) {
  Machine M(Bytes{0x7F, 0xFF, 0x04, 0x00});   // a load-file handle with no IPv4 node
  // The PCD record after the URI shows that a missing interface ends the walk: the PCD keeps its
  // start value.
  M.Mgmt.Config().Parameters.Records = {{1, Ascii("https://h/x")}, {30, {0xF4, 0x01}}};
  auto *T = M.Start();
  EXPECT_EQ(recovery::DecodeParameterTlvs(), EFI_NOT_FOUND);
  EXPECT_EQ(TextOf(T), u"");
  EXPECT_EQ(M.Pcd563(), kPcdUntouched);
}

// ----- The block's own text ---------------------------------------------------

TEST(TakeBlockDevicePathText, WidensUpToTheZero) {
  Machine M;
  M.Mgmt.Config().Parameters.DevicePathText = "PciRoot(0x0)/Pci(0x1,0x1)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT)";
  auto *T = M.Start();
  // Text already in the target must be overwritten from the start, not appended to.
  T->DevicePathText[0] = u'X';
  EXPECT_EQ(recovery::TakeBlockDevicePathText(&recovery::gModule.RemoteBootParameters, T), EFI_SUCCESS);
  EXPECT_EQ(TextOf(T), u"PciRoot(0x0)/Pci(0x1,0x1)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT)");
}

TEST(TakeBlockDevicePathText, LengthZeroCopiesNothingAndNoZeroIsRefused) {
  Machine M;
  auto *T = M.Start();
  auto &Block = recovery::gModule.RemoteBootParameters;
  // Leaves no zero anywhere in the field, so the outcomes below depend on the length and on the
  // one zero set later.
  std::memset(Block.DevicePathText, 'A', sizeof(Block.DevicePathText));
  Block.DevicePathTextLength = 0;
  EXPECT_EQ(recovery::TakeBlockDevicePathText(&Block, T), EFI_SUCCESS);
  EXPECT_EQ(TextOf(T), u"");
  // A length other than 0 only says that there is text; the end is found by the zero. With length
  // 5 and no zero the copy is refused, and with the zero at index 299 all 299 characters are
  // taken, not five.
  Block.DevicePathTextLength = 5;
  EXPECT_EQ(recovery::TakeBlockDevicePathText(&Block, T), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(TextOf(T), u"");
  Block.DevicePathText[299] = 0;
  EXPECT_EQ(recovery::TakeBlockDevicePathText(&Block, T), EFI_SUCCESS);
  EXPECT_EQ(TextOf(T), std::u16string(299, u'A'));
}

// ----- Optional data's own checks and failed allocations ----------------------

TEST(AppendOptionalData, InconsistentTargetIsRefused) {
  Machine M;
  auto *T = M.Start();
  // An 8-byte header with type 10 and length 1, both little-endian, followed by the value 0x55.
  Bytes Record = {0, 0, 10, 0, 1, 0, 0, 0, 0x55};
  auto *R = reinterpret_cast<const recovery::TlvRecordHeader *>(Record.data());
  // A size of 3 without a buffer contradicts itself and is refused, since growing it would copy
  // from a null pointer. Size 0 without a buffer is the normal empty start.
  T->OptionalDataSize = 3;
  EXPECT_EQ(recovery::AppendOptionalData(R, T), EFI_INVALID_PARAMETER);
  T->OptionalDataSize = 0;
  EXPECT_EQ(recovery::AppendOptionalData(R, T), EFI_SUCCESS);
  EXPECT_EQ(DataOf(T), Bytes{0x55});
  EXPECT_EQ(recovery::AppendOptionalData(nullptr, T), EFI_INVALID_PARAMETER);
  EXPECT_EQ(recovery::AppendOptionalData(R, nullptr), EFI_INVALID_PARAMETER);
}

TEST(AllocationFailures, OptionalDataKeepsItsBuffer) {
  // The first record's growth, then the second's, fails; a failure is the
  // running status until a later record replaces it.
  struct Expect {
    EFI_STATUS Status;
    Bytes Data;
  };
  // Indexed by the failing allocation less one. If the first growth fails, the old 26 bytes stay
  // and the second record is appended to them; if the second fails, the first record's bytes stay.
  // The third entry is the run in which nothing fails.
  const Expect kByFailure[] = {{EFI_SUCCESS, kBcdBytes + Bytes{4}},
                               {EFI_OUT_OF_RESOURCES, kBcdBytes + Bytes{1, 2, 3}},
                               {EFI_SUCCESS, kBcdBytes + Bytes{1, 2, 3, 4}}};
  for (unsigned N = 1; N <= 3; ++N) {
    Machine M;
    M.Mgmt.Config().Parameters.BootType = 2;
    M.Mgmt.Config().Parameters.Records = {{10, {1, 2, 3}}, {10, {4}}};
    auto *T = M.Start(true);
    // Armed after Start, so N counts the decoder's own allocations and not those for the target
    // and its data.
    M.P.Pool().FailAllocation(N);
    EXPECT_EQ(recovery::DecodeParameterTlvs(), kByFailure[N - 1].Status) << N;
    EXPECT_EQ(M.P.Pool().FailedCount(), N < 3 ? 1u : 0u) << N;
    M.P.Pool().ClearFailures();
    EXPECT_EQ(DataOf(T), kByFailure[N - 1].Data) << N;
  }
}

TEST(AllocationFailures, UriOnBothShapes) {
  for (Bytes (*Path)() : {UriShape, PxeShape}) {
    // Raises N until an undisturbed run succeeds and leaves the loop. Until then each failed
    // allocation must give an error and an empty text, so no half-built path remains in the
    // target.
    for (unsigned N = 1;; ++N) {
      Machine M(Path());
      M.Mgmt.Config().Parameters.Records = {{1, Ascii("https://h/x")}};
      auto *T = M.Start();
      M.P.Pool().FailAllocation(N);
      const EFI_STATUS Status = recovery::DecodeParameterTlvs();
      M.P.Pool().ClearFailures();
      if (M.P.Pool().FailedCount() == 0) {
        ASSERT_EQ(Status, EFI_SUCCESS);
        EXPECT_EQ(TextOf(T), InterfaceText() + u"/Uri(https://h/x)");
        break;
      }
      EXPECT_TRUE(EFI_ERROR(Status)) << N;
      EXPECT_EQ(TextOf(T), u"") << N;
      // Stops the otherwise unbounded loop if decoding keeps failing.
      ASSERT_LT(N, 20u);
    }
  }
}

}  // namespace
