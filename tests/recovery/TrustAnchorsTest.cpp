// Trust anchors against the simulated controller and variable store: what
// one provisioning run leaves in "TlsCaCertificate" byte for byte, what a
// removal takes out of it, the malformed variables a removal must leave
// alone, every allocation failed in turn, and whether the platform's HTTP
// driver would still set up TLS with what is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "recovery/ModuleState.h"
#include "recovery/TrustAnchors.h"
#include "sim/MgmtController.h"
#include "sim/Platform.h"
#include "sim/TlsCaCheck.h"
#include "tests/recovery/RecoveryMachine.h"

namespace {

using recovery_test::Bytes;
using recovery_test::Certificate;
using recovery_test::kOtherOwner;
using recovery_test::kOwners;
using recovery_test::kX509;
using recovery_test::operator+;

// The variable as the test states it, apart from the driver's declarations.
const std::u16string kName = u"TlsCaCertificate";
constexpr EFI_GUID kVendor = EfiGuid("FD2340D0-3DAB-4349-A6C7-3B4F12B48EAE");
// A list type other than X.509. Removal has to pass such a list over, and the HTTP driver refuses
// it.
constexpr EFI_GUID kSha256 = EfiGuid("C1C41626-504C-4092-ACA9-41F936934328");
// A second foreign owner, so that lists with mixed owners can be built.
constexpr EFI_GUID kAnotherOwner = EfiGuid("66666666-7777-8888-9999-AAAAAAAAAAAA");

// Appends the value with its lowest byte first, as signature lists store it: 1044 is 0x414 and
// becomes 14 04 00 00.
void Put32(Bytes &B, UINT32 V) {
  for (int I = 0; I < 4; ++I) B.push_back(static_cast<UINT8>(V >> (8 * I)));
}
// Copies the GUID as it lies in memory, which is also its form inside the variable.
void PutGuid(Bytes &B, const EFI_GUID &G) {
  const auto *P = reinterpret_cast<const UINT8 *>(&G);
  B.insert(B.end(), P, P + sizeof(G));
}

// One entry of a signature list: the 16 bytes of the owner, then the certificate or hash.
struct Entry {
  EFI_GUID Owner;
  Bytes Data;
};

// One signature list of equal-size entries; the sizes can be given wrong.
Bytes List(const std::vector<Entry> &Entries, const EFI_GUID &Type = kX509, std::optional<UINT32> ListSize = {},
           std::optional<UINT32> EntrySize = {}, UINT32 HeaderSize = 0) {
  // The size is taken from the first entry alone, so all entries of a list must have data of the
  // same length. A list without entries still states a size of 16, the owner's GUID with no data.
  const UINT32 Size = Entries.empty() ? 16 : static_cast<UINT32>(16 + Entries[0].Data.size());
  Bytes B;
  PutGuid(B, Type);
  // 28 bytes of list header, then the signature header, then the entries. One 40-byte certificate
  // makes an entry of 56 and a list of 84. An explicit ListSize changes only the stated number,
  // not the bytes that follow.
  Put32(B, ListSize.value_or(static_cast<UINT32>(28 + HeaderSize + Size * Entries.size())));
  Put32(B, HeaderSize);
  Put32(B, EntrySize.value_or(Size));
  // The signature header is filled with 0xEE, so reading it as an entry would give neither a known
  // owner nor a certificate.
  B.resize(B.size() + HeaderSize, 0xEE);
  for (const Entry &E : Entries) {
    PutGuid(B, E.Owner);
    B.insert(B.end(), E.Data.begin(), E.Data.end());
  }
  return B;
}

// Five certificates of different length and filling. Because the lengths differ they cannot share
// one list, and a wrong offset or a swapped order shows up in the byte comparison.
const Bytes kA = Certificate(40, 0xA1);
const Bytes kB = Certificate(52, 0xB2);
const Bytes kC = Certificate(64, 0xC3);
const Bytes kD = Certificate(76, 0xD4);
const Bytes kE = Certificate(88, 0xE5);

// Lists of other owners that the HTTP driver accepts: one alone, one of three
// equal-size entries.
const Bytes kOthers = List({{kOtherOwner, Certificate(30, 0x01)}}) +
                      List({{kOtherOwner, Certificate(20, 0x02)},
                            {kAnotherOwner, Certificate(20, 0x03)},
                            {kOtherOwner, Certificate(20, 0x04)}});

// A platform with the controller attached, for tests that need one run or several runs on the same
// variable. The table tests build their own pair for each case instead.
class TrustAnchors : public ::testing::Test {
 protected:
  TrustAnchors() {
    recovery::ResetModuleState();
    C.Attach(P);
  }
  // Runs before the members are destroyed, so the global module state is reset while the platform
  // still exists.
  ~TrustAnchors() override { recovery::ResetModuleState(); }

  // Empty when the variable does not exist. Tests that dereference the result directly rely on the
  // variable being there.
  std::optional<Bytes> Stored() {
    auto V = P.Variables().Get(kName, kVendor);
    if (!V) return std::nullopt;
    return V->Data;
  }
  // Other variables are filtered out, so the result speaks of the certificate variable alone.
  std::vector<UINT32> WriteAttributes() {
    std::vector<UINT32> A;
    for (const auto &W : P.Variables().Log())
      if (W.Name == kName) A.push_back(W.Attributes);
    return A;
  }
  // A certificate request is 12 bytes long with 0x24 in byte 2. The index stands little-endian in
  // bytes 8 and 9.
  std::vector<UINT32> RequestedIndexes() const {
    std::vector<UINT32> I;
    for (const auto &E : C.Log())
      if (E.Sent.size() == 12 && E.Sent[2] == 0x24) I.push_back(E.Sent[8] | E.Sent[9] << 8);
    return I;
  }
  // Compared before and after a call to show that the driver freed all it took.
  std::size_t LiveBlocks() { return P.Pool().Live().size(); }

  sim::Platform P;
  sim::MgmtController C;
};

// ----- Provisioning -----------------------------------------------------------------

struct ProvisionCase {
  const char *Name;
  std::vector<Bytes> Certificates;           // the controller's; the last is flagged
  std::optional<Bytes> Before;               // the variable before the run
  // Runs after the certificates and the variable are set, so it may override them or arm a failure
  // for the driver's next call.
  std::function<void(sim::Platform &, sim::MgmtController &)> Arrange;
  EFI_STATUS Status;
  std::vector<UINT32> Requested;             // indexes asked for, in order
  std::optional<Bytes> After;                // the variable after the run
  std::vector<UINT32> Attributes;            // of each write
};

TEST(TrustAnchorCases, ProvisioningStoresEachCertificateAsAListOfItsOwn) {
  const auto None = [](sim::Platform &, sim::MgmtController &) {};
  // The first write creates the variable with attributes 3. Once it exists, each list is added
  // with 0x43, the same attributes plus the append bit 0x40. Each certificate is stored before the
  // next is requested, so a bad second one leaves the first in place. In the last case the first
  // list takes 1044 of the 1500 bytes, and a second of the same size would need 2088.
  const std::vector<ProvisionCase> Cases = {
      {"the first answer is the last", {kA}, {}, None, EFI_SUCCESS, {0}, List({{kOwners[0], kA}}), {3}},
      {"never flagged: four and no more",
       {kA, kB, kC, kD, kE}, {}, None, EFI_SUCCESS, {0, 1, 2, 3},
       List({{kOwners[0], kA}}) + List({{kOwners[1], kB}}) + List({{kOwners[2], kC}}) + List({{kOwners[3], kD}}),
       {3, 0x43, 0x43, 0x43}},
      {"appended after other owners' lists",
       {kA, kB}, kOthers, None, EFI_SUCCESS, {0, 1},
       kOthers + List({{kOwners[0], kA}}) + List({{kOwners[1], kB}}), {0x43, 0x43}},
      {"a 1000-byte certificate", {Certificate(1000, 0x77)}, {}, None, EFI_SUCCESS, {0},
       List({{kOwners[0], Certificate(1000, 0x77)}}), {3}},
      {"a certificate filling the whole area", {Certificate(4100, 0x55)}, {}, None, EFI_SUCCESS, {0},
       List({{kOwners[0], Certificate(4100, 0x55)}}), {3}},
      {"a different nonce echoed", {kA}, kOthers,
       [](sim::Platform &, sim::MgmtController &M) { M.Config().Faults[0x24] = sim::MgmtFault::WrongNonce; },
       EFI_DEVICE_ERROR, {0}, kOthers, {}},
      {"certificate length 0", {kA}, {},
       [](sim::Platform &, sim::MgmtController &M) { M.Config().CertificateLength = 0; }, EFI_INVALID_PARAMETER,
       {0}, {}, {}},
      {"certificate length 4101", {Certificate(4101, 0x66)}, {}, None, EFI_INVALID_PARAMETER, {0}, {}, {}},
      {"bytes that are no certificate", {Bytes{0x04, 0x02, 0x00, 0x00}}, {}, None, EFI_INVALID_PARAMETER, {0}, {}, {}},
      {"a bad second certificate keeps the first", {kA, Bytes{0x30, 0x03, 0x30, 0x00, 0x00}, kC}, {}, None,
       EFI_INVALID_PARAMETER, {0, 1}, List({{kOwners[0], kA}}), {3}},
      {"the send fails", {kA}, {},
       [](sim::Platform &, sim::MgmtController &M) { M.Config().Faults[0x24] = sim::MgmtFault::SendFails; },
       EFI_DEVICE_ERROR, {0}, {}, {}},
      {"the controller is in mode 1", {kA}, {},
       [](sim::Platform &, sim::MgmtController &M) { M.Config().Mode = 1; }, EFI_UNSUPPORTED, {}, {}, {}},
      {"no nonce", {kA}, {}, [](sim::Platform &Q, sim::MgmtController &) { Q.Hardware().FailRdRand(10); },
       EFI_NOT_FOUND, {}, {}, {}},
      {"the size query fails", {kA}, kOthers,
       [](sim::Platform &Q, sim::MgmtController &) { Q.Calls().FailNext("GetVariable", 1, EFI_DEVICE_ERROR); },
       EFI_DEVICE_ERROR, {0}, kOthers, {}},
      {"the second append does not fit", {Certificate(1000, 1), Certificate(1000, 2)}, {},
       [](sim::Platform &Q, sim::MgmtController &) { Q.Variables().SetMaximumVariableSize(1500); },
       EFI_INVALID_PARAMETER, {0, 1}, List({{kOwners[0], Certificate(1000, 1)}}), {3, 0x43}},
  };
  for (const ProvisionCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Drops what the previous case left in the driver's global state before a new platform takes
    // its place.
    recovery::ResetModuleState();
    sim::Platform Q;
    sim::MgmtController M;
    M.Attach(Q);
    M.Config().Certificates = Case.Certificates;
    if (Case.Before) Q.Variables().Preset(kName, kVendor, 3, *Case.Before);
    // Last before the call, so that a failure armed for the next service call hits the driver and
    // not the set-up.
    Case.Arrange(Q, M);
    const std::size_t Live = Q.Pool().Live().size();
    EXPECT_EQ(recovery::ProvisionTlsCaCertificates(), Case.Status);
    std::vector<UINT32> Requested, Attributes;
    for (const auto &E : M.Log())
      if (E.Sent.size() == 12 && E.Sent[2] == 0x24) Requested.push_back(E.Sent[8]);
    for (const auto &W : Q.Variables().Log()) Attributes.push_back(W.Attributes);
    EXPECT_EQ(Requested, Case.Requested);
    // Refused writes are logged too: the append that does not fit still shows its 0x43.
    EXPECT_EQ(Attributes, Case.Attributes);
    const auto V = Q.Variables().Get(kName, kVendor);
    EXPECT_EQ(V.has_value(), Case.After.has_value());
    if (V && Case.After) {
      EXPECT_EQ(V->Data, *Case.After);
      // The append bit belongs to the write alone. What is stored keeps attributes 3.
      EXPECT_EQ(V->Attributes, 3u);
    }
    // Holds for the failing cases as well: every early return has to free the answer buffer and
    // the list buffer.
    EXPECT_EQ(Q.Pool().Live().size(), Live);
  }
}

TEST_F(TrustAnchors, AThousandByteCertificateMakesA1044ByteListOf1016ByteEntries) {
  const Bytes Cert = Certificate(1000, 0x42);
  C.Config().Certificates = {Cert};
  ASSERT_EQ(recovery::ProvisionTlsCaCertificates(), EFI_SUCCESS);
  const Bytes V = *Stored();
  // 28 bytes of list header, 16 of owner and 1000 of certificate.
  ASSERT_EQ(V.size(), 1044u);
  Bytes Head;
  PutGuid(Head, kX509);
  Put32(Head, 1044);
  Put32(Head, 0);
  // The entry size counts the owner too: 16 + 1000.
  Put32(Head, 1016);
  PutGuid(Head, kOwners[0]);
  // The first 44 bytes are the list header and the owner; the certificate starts right behind
  // them.
  EXPECT_EQ(Bytes(V.begin(), V.begin() + 44), Head);
  EXPECT_EQ(Bytes(V.begin() + 44, V.end()), Cert);
}

// Provisioning does not look for a list that is already there. A run without a removal before it
// leaves a duplicate, and this shows that the HTTP driver accepts one.
TEST_F(TrustAnchors, ASecondRunAppendsTheSameListAgainAndTlsStillStarts) {
  C.Config().Certificates = {kA};
  ASSERT_EQ(recovery::ProvisionTlsCaCertificates(), EFI_SUCCESS);
  ASSERT_EQ(recovery::ProvisionTlsCaCertificates(), EFI_SUCCESS);
  EXPECT_EQ(*Stored(), List({{kOwners[0], kA}}) + List({{kOwners[0], kA}}));
  // Reads the variable as the HTTP driver would, so the test does not rest on the byte comparison
  // alone.
  const sim::TlsCaConfiguration Tls = sim::ConfigureTlsCa(P.Variables());
  EXPECT_EQ(Tls.Status, EFI_SUCCESS) << Tls.Reason;
  EXPECT_EQ(Tls.Certificates, (std::vector<Bytes>{kA, kA}));
}

TEST_F(TrustAnchors, EveryAllocationOfAProvisioningRunFailedInTurn) {
  C.Config().Certificates = {kA, kB};
  P.Variables().Preset(kName, kVendor, 3, kOthers);
  const Bytes Whole = kOthers + List({{kOwners[0], kA}}) + List({{kOwners[1], kB}});
  // What a failed run may leave: nothing new, or the first certificate's list. The complete result
  // is not among them, because a failure has to stop the run before its last write.
  const std::vector<Bytes> Allowed = {kOthers, kOthers + List({{kOwners[0], kA}})};
  const std::size_t Live = LiveBlocks();
  unsigned Failed = 0;
  // No upper limit: the loop ends with the first run that makes fewer than N allocations.
  for (unsigned N = 1;; ++N) {
    SCOPED_TRACE(N);
    // Set back each time, since the run before may have appended a list. The log is cleared for
    // the same reason, so that the requests belong to this run.
    P.Variables().Preset(kName, kVendor, 3, kOthers);
    C.ClearLog();
    // The counter is not reset between runs, so only its growth tells whether this run met the
    // failure.
    const UINT64 Before = P.Pool().FailedCount();
    P.Pool().FailAllocation(N);
    const EFI_STATUS Status = recovery::ProvisionTlsCaCertificates();
    // Removes a failure that the run did not reach, or it would strike a later allocation.
    P.Pool().ClearFailures();
    EXPECT_EQ(LiveBlocks(), Live);
    if (P.Pool().FailedCount() == Before) {
      EXPECT_EQ(Status, EFI_SUCCESS);
      EXPECT_EQ(*Stored(), Whole);
      break;
    }
    ++Failed;
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
    // Only whole lists: what was stored before the failure, nothing of the rest.
    EXPECT_NE(std::find(Allowed.begin(), Allowed.end(), *Stored()), Allowed.end());
    if (N == 1) {
      EXPECT_TRUE(RequestedIndexes().empty());  // the answer buffer comes first
    }
  }
  // Run 1 fails before any request, run 2 leaves the variable as it was, run 3 leaves the first
  // list added, and run 4 goes through.
  EXPECT_EQ(Failed, 3u);  // the answer buffer, then one list buffer per certificate
}

// ----- Removal ------------------------------------------------------------------------

struct RemoveCase {
  const char *Name;
  std::optional<Bytes> Before;
  int Owner;                       // index into kOwners
  EFI_STATUS Status;
  std::optional<Bytes> After;      // the variable after the call
  // Whether the store sees a write, a deletion included. A removal that changes nothing must not
  // write the same bytes back.
  bool Writes;
};

// Bytes with one little-endian UINT32 replaced at At.
Bytes With32(Bytes B, std::size_t At, UINT32 V) {
  // The array is a copy, so the list passed in stays good. In a list at the start of the data,
  // offset 16 is the list size, 20 the header size and 24 the entry size.
  for (int I = 0; I < 4; ++I) B[At + I] = static_cast<UINT8>(V >> (8 * I));
  return B;
}

TEST(TrustAnchorCases, RemovalTakesOutTheFirstEntryOfTheOwnerAndLeavesMalformedVariablesAlone) {
  const Bytes Own0 = List({{kOwners[0], kA}});
  const Bytes Own1 = List({{kOwners[1], kB}});
  // Three 64-byte certificates in one list, with the owner to be removed in the middle, so that
  // the entry behind it has to move up.
  const Bytes Three = List({{kOtherOwner, kC}, {kOwners[2], Certificate(64, 0x99)}, {kAnotherOwner, Certificate(64, 0x98)}});
  // The list size has to shrink with the entry: 28 + 3 * 80 = 268 becomes 28 + 2 * 80 = 188.
  const Bytes ThreeWithout = List({{kOtherOwner, kC}, {kAnotherOwner, Certificate(64, 0x98)}});
  // Carries the very owner being removed, so the list type has to be checked as well as the owner.
  const Bytes Sha = List({{kOwners[0], Bytes(32, 0x5A)}}, kSha256);
  // Some of the faults below depend on these sizes. An entry size of 50 leaves 30 of the 80 bytes
  // over. A header size of 0xFFFFFFF0 added to 28 wraps to 12 in 32 bits, so a check on the plain
  // sum would let it through.
  const Bytes Other = List({{kOtherOwner, kC}});  // 108 bytes, entries of 80
  // Each malformed list stands in front of the owner's entry, so that a walk
  // that stepped over the fault would find it; one stands behind it.
  const std::vector<std::pair<const char *, Bytes>> Malformed = {
      {"a list size of 0", With32(Other, 16, 0) + Own0},
      {"a list size below the header", With32(Other, 16, 20) + Own0},
      {"a header size beyond the list", With32(Other, 20, 0xFFFFFFF0) + Own0},
      {"an entry size of 0", With32(Other, 24, 0) + Own0},
      {"an entry size below 16", With32(Other, 24, 8) + Own0},
      {"not a whole number of entries", With32(Other, 24, 50) + Own0},
      // A whole entry more than the data holds.
      {"the owner's list running past the data", Own1 + With32(Own0, 16, static_cast<UINT32>(Own0.size() + 56))},
      {"a list running past the data behind the owner's", Own0 + With32(Own1, 16, static_cast<UINT32>(Own1.size() + 68))},
      {"bytes too few for a list header behind the owner's", Own0 + Bytes(Own1.begin(), Own1.begin() + 27)},
      {"a malformed list behind the owner's", Own0 + With32(Other, 24, 0)},
  };
  // Only the first entry of the owner goes, and a list that loses its only entry goes with it. A
  // list that was empty from the start is kept, so in the last case 28 bytes remain and the
  // variable is not deleted.
  std::vector<RemoveCase> Cases = {
      {"no variable", {}, 0, EFI_NOT_FOUND, {}, false},
      {"its one list alone: the variable goes", Own0, 0, EFI_SUCCESS, {}, true},
      {"no entry of that owner", kOthers + Own1, 0, EFI_SUCCESS, kOthers + Own1, false},
      {"between other lists", kOthers + Own0 + Own1, 0, EFI_SUCCESS, kOthers + Own1, true},
      {"two lists of the owner: the first goes", Own0 + Own1 + List({{kOwners[0], kD}}), 0, EFI_SUCCESS,
       Own1 + List({{kOwners[0], kD}}), true},
      {"the middle one of three entries", Own0 + Three + Own1, 2, EFI_SUCCESS, Own0 + ThreeWithout + Own1, true},
      {"the owner in a list of another type stays", Sha + Own1, 0, EFI_SUCCESS, Sha + Own1, false},
      {"a list without entries is passed over", List({}) + Own0, 0, EFI_SUCCESS, List({}), true},
  };
  // The same result wherever the fault stands. The owner's entry in front of a fault stays too, so
  // the whole variable has to be checked before anything is written.
  for (const auto &[Name, Data] : Malformed) Cases.push_back({Name, Data, 0, EFI_VOLUME_CORRUPTED, Data, false});

  for (const RemoveCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    recovery::ResetModuleState();
    sim::Platform Q;
    if (Case.Before) Q.Variables().Preset(kName, kVendor, 3, *Case.Before);
    const std::size_t Live = Q.Pool().Live().size();
    EXPECT_EQ(recovery::RemoveOwnedTlsCaCertificate(&kOwners[Case.Owner]), Case.Status);
    // One write at most: the shortened variable is written in one piece, not deleted and built
    // anew.
    EXPECT_EQ(Q.Variables().Log().size(), Case.Writes ? 1u : 0u);
    const auto V = Q.Variables().Get(kName, kVendor);
    EXPECT_EQ(V.has_value(), Case.After.has_value());
    if (V && Case.After) {
      EXPECT_EQ(V->Data, *Case.After);
    }
    if (Case.Writes && !Q.Variables().Log().empty()) {
      // The deletion is logged as a write too, with the attributes that were read.
      EXPECT_EQ(Q.Variables().Log()[0].Attributes, 3u);
    }
    EXPECT_EQ(Q.Pool().Live().size(), Live);
  }
}

TEST_F(TrustAnchors, TheRemovalWritesBackWithTheAttributesItRead) {
  // Attributes 7 add runtime access to the usual 3. A fixed 3 in the removal would show here, and
  // a store that follows UEFI refuses a write whose attributes differ from those of the existing
  // variable.
  P.Variables().Preset(kName, kVendor, 7, kOthers + List({{kOwners[3], kD}}));
  EXPECT_EQ(recovery::RemoveOwnedTlsCaCertificate(&kOwners[3]), EFI_SUCCESS);
  ASSERT_EQ(WriteAttributes(), (std::vector<UINT32>{7}));
  EXPECT_EQ(P.Variables().Get(kName, kVendor)->Attributes, 7u);
  EXPECT_EQ(*Stored(), kOthers);
}

TEST_F(TrustAnchors, AFailedReadOrWriteOfTheRemovalIsItsStatus) {
  const Bytes Before = kOthers + List({{kOwners[0], kA}});
  P.Variables().Preset(kName, kVendor, 3, Before);
  int Reads = 0;
  P.Calls().AddHook("GetVariable", [&](const sim::ServiceCall &) -> std::optional<EFI_STATUS> {
    // The first read asks for the size and is let through; the second fetches the data and fails.
    // By then the buffer is allocated, so this path also has to free it.
    return ++Reads == 2 ? std::optional<EFI_STATUS>(EFI_DEVICE_ERROR) : std::nullopt;
  });
  const std::size_t Live = LiveBlocks();
  EXPECT_EQ(recovery::RemoveOwnedTlsCaCertificate(&kOwners[0]), EFI_DEVICE_ERROR);
  // Takes the hook away, so that the second removal gets as far as its write.
  P.Calls().ClearScripts();
  P.Calls().FailNext("SetVariable", 1, EFI_WRITE_PROTECTED);
  EXPECT_EQ(recovery::RemoveOwnedTlsCaCertificate(&kOwners[0]), EFI_WRITE_PROTECTED);
  // Neither failure may change the variable: the first comes before the write, and the second is
  // the write itself being refused.
  EXPECT_EQ(*Stored(), Before);
  EXPECT_EQ(LiveBlocks(), Live);
}

TEST_F(TrustAnchors, EveryAllocationOfARemovalFailedInTurn) {
  const Bytes Before = kOthers + List({{kOwners[0], kA}});
  const std::size_t Live = LiveBlocks();
  unsigned Failed = 0;
  for (unsigned N = 1;; ++N) {
    SCOPED_TRACE(N);
    // Every run starts from the same variable, although only the last one changes it.
    P.Variables().Preset(kName, kVendor, 3, Before);
    const UINT64 Count = P.Pool().FailedCount();
    P.Pool().FailAllocation(N);
    const EFI_STATUS Status = recovery::RemoveOwnedTlsCaCertificate(&kOwners[0]);
    P.Pool().ClearFailures();
    EXPECT_EQ(LiveBlocks(), Live);
    if (P.Pool().FailedCount() == Count) {
      EXPECT_EQ(Status, EFI_SUCCESS);
      EXPECT_EQ(*Stored(), kOthers);
      break;
    }
    ++Failed;
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
    // Both buffers are needed before the write, so a failed allocation leaves the variable whole.
    EXPECT_EQ(*Stored(), Before);
  }
  EXPECT_EQ(Failed, 2u);  // the variable's copy and the result
  // Three runs, one write: the two that failed did not reach SetVariable.
  EXPECT_EQ(WriteAttributes().size(), 1u);
}

// ----- A recovery boot's whole story -----------------------------------------------------

TEST_F(TrustAnchors, ProvisioningThenRemovalLeavesOtherOwnersListsAsTheyWere) {
  P.Variables().Preset(kName, kVendor, 3, kOthers);
  // Five certificates with only the last one flagged, so the run ends at its limit of four and kE
  // is not asked for.
  C.Config().Certificates = {kA, kB, kC, kD, kE};
  ASSERT_EQ(recovery::ProvisionTlsCaCertificates(), EFI_SUCCESS);

  // One run of four certificates: four requests of 12 bytes, nothing else.
  ASSERT_EQ(C.Log().size(), 4u);
  std::size_t BytesSent = 0;
  for (const auto &E : C.Log()) BytesSent += E.Sent.size();
  // Four requests of 12 bytes each.
  EXPECT_EQ(BytesSent, 48u);
  EXPECT_EQ(RequestedIndexes(), (std::vector<UINT32>{0, 1, 2, 3}));

  sim::TlsCaConfiguration Tls = sim::ConfigureTlsCa(P.Variables());
  ASSERT_EQ(Tls.Status, EFI_SUCCESS) << Tls.Reason;
  // The other owners' two lists hold 1 + 3 certificates, and the run adds four.
  EXPECT_EQ(Tls.Certificates.size(), 4u + 4u);
  // Lists are appended, so the new certificates stand at the end in the order of their indexes.
  EXPECT_EQ(std::vector<Bytes>(Tls.Certificates.end() - 4, Tls.Certificates.end()),
            (std::vector<Bytes>{kA, kB, kC, kD}));

  // Each call takes out one entry, and the run gave each owner exactly one. After a second run
  // without a removal in between, one pass like this would not be enough.
  for (const EFI_GUID &Owner : recovery::TrustAnchorOwnerGuids)
    EXPECT_EQ(recovery::RemoveOwnedTlsCaCertificate(&Owner), EFI_SUCCESS);
  // Equal byte for byte: the lists of the other owners are neither reordered nor merged.
  EXPECT_EQ(*Stored(), kOthers);
  EXPECT_EQ(P.Variables().Get(kName, kVendor)->Attributes, 3u);
  Tls = sim::ConfigureTlsCa(P.Variables());
  EXPECT_EQ(Tls.Status, EFI_SUCCESS) << Tls.Reason;
  EXPECT_EQ(Tls.Certificates.size(), 4u);

  // Without other owners the variable goes with the last removal.
  C.Config().Certificates = {kA, kB};
  // Starts again without the other owners' lists, so that the driver's own are the only content.
  P.Variables().Remove(kName, kVendor);
  ASSERT_EQ(recovery::ProvisionTlsCaCertificates(), EFI_SUCCESS);
  // The statuses are not checked, because they differ: the second removal deletes the variable,
  // and the last two owners then get EFI_NOT_FOUND.
  for (const EFI_GUID &Owner : recovery::TrustAnchorOwnerGuids) recovery::RemoveOwnedTlsCaCertificate(&Owner);
  EXPECT_FALSE(Stored().has_value());
  EXPECT_EQ(sim::ConfigureTlsCa(P.Variables()).Status, EFI_NOT_FOUND);
}

TEST(TrustAnchorOwners, AreTheFourFixedGuidsInOrder) {
  for (int I = 0; I < 4; ++I) EXPECT_TRUE(recovery::TrustAnchorOwnerGuids[I] == kOwners[I]) << I;
}

// ----- The platform's TLS configuration -------------------------------------------------

TEST(PlatformTlsConfiguration, ChecksEveryListAsTheHttpDriverDoes) {
  const Bytes Good = List({{kOtherOwner, kA}});
  struct Case {
    const char *Name;
    std::optional<Bytes> Data;
    EFI_STATUS Status;
    std::size_t Certificates;
  };
  // The HTTP driver is stricter than the removal: a list of another type or one with a signature
  // header makes it refuse the whole variable. An entry of 16 bytes has an owner but no
  // certificate. An entry size of 30 does not divide the 56 bytes of entries. Where a good list
  // comes with a bad one, the good certificate is not given out either.
  const std::vector<Case> Cases = {
      {"no variable", {}, EFI_NOT_FOUND, 0},
      {"one list", Good, EFI_SUCCESS, 1},
      {"equal-size entries in one list", List({{kOtherOwner, kA}, {kAnotherOwner, kA}}) + Good, EFI_SUCCESS, 3},
      {"a list of another type", Good + List({{kOtherOwner, Bytes(32, 1)}}, kSha256), EFI_UNSUPPORTED, 0},
      {"a header size", List({{kOtherOwner, kA}}, kX509, {}, {}, 4), EFI_INVALID_PARAMETER, 0},
      {"entries of 16 bytes", List({{kOtherOwner, {}}}), EFI_INVALID_PARAMETER, 0},
      {"not a whole number of entries", With32(Good, 24, 30), EFI_INVALID_PARAMETER, 0},
      {"a list running past the data", With32(Good, 16, static_cast<UINT32>(Good.size() + 1)), EFI_INVALID_PARAMETER, 0},
      {"a list size below the header", Good + With32(Good, 16, 27), EFI_INVALID_PARAMETER, 0},
      {"bytes too few for a header", Good + Bytes(27, 0), EFI_INVALID_PARAMETER, 0},
      {"no certificate at all", List({}), EFI_INVALID_PARAMETER, 0},
      {"certificate bytes that do not parse", Good + List({{kOtherOwner, Bytes(40, 0x30)}}), EFI_ABORTED, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // A store on its own is enough, since the check reads one variable and needs no boot services.
    sim::VariableStore Store;
    if (C.Data) Store.Preset(kName, kVendor, 3, *C.Data);
    const sim::TlsCaConfiguration Tls = sim::ConfigureTlsCa(Store);
    EXPECT_EQ(Tls.Status, C.Status) << Tls.Reason;
    EXPECT_EQ(Tls.Certificates.size(), C.Certificates);
    // A reason is given for every refusal and only then, so a failing test elsewhere can print it.
    EXPECT_EQ(Tls.Reason.empty(), C.Status == EFI_SUCCESS);
  }
}

TEST(PlatformTlsConfiguration, ParsesOnlyACertificatesOuterShape) {
  EXPECT_TRUE(sim::ParsesAsDerCertificate(kA));
  // The content of 4096 bytes needs the long form of the length, 0x82 and two bytes, which the
  // short certificates here do not use.
  EXPECT_TRUE(sim::ParsesAsDerCertificate(Certificate(4100, 0)));
  // The smallest shape with a filled BIT STRING: two empty SEQUENCEs of 2 bytes each and a BIT
  // STRING of 4 make the outer length 8.
  EXPECT_TRUE(sim::ParsesAsDerCertificate({0x30, 0x08, 0x30, 0x00, 0x30, 0x00, 0x03, 0x02, 0x00, 0x00}));
  // Each row breaks one rule of the outer shape: one SEQUENCE that fills the data exactly and
  // holds a SEQUENCE, a SEQUENCE and a BIT STRING, with nothing after them.
  const std::vector<Bytes> Bad = {
      {},
      {0x30},
      {0x30, 0x06, 0x30, 0x00, 0x30, 0x00, 0x03, 0x00, 0x00},                 // a byte past the outer SEQUENCE
      {0x30, 0x06, 0x30, 0x00, 0x30, 0x00, 0x04, 0x00},                       // no BIT STRING
      {0x30, 0x04, 0x30, 0x00, 0x03, 0x00},                                   // two parts
      {0x30, 0x0A, 0x30, 0x00, 0x30, 0x00, 0x03, 0x00, 0x02, 0x01, 0x00, 0x00},  // a fourth part
      {0x30, 0x85, 0, 0, 0, 0, 6, 0x30, 0x00, 0x30, 0x00, 0x03, 0x00},         // five length bytes
      {0x30, 0x06, 0x30, 0x09, 0x30, 0x00, 0x03, 0x00},                       // inner length past the outer
  };
  // The bytes are printed on failure, as the rows have no names.
  for (const Bytes &B : Bad) EXPECT_FALSE(sim::ParsesAsDerCertificate(B)) << ::testing::PrintToString(B);
}

}  // namespace
