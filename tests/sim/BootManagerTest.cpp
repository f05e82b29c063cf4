// The simulated boot manager: the platform hooks in order, BootNext and the
// BootOrder walk, BootCurrent on every path, the load-file and volume
// resolution with the HTTP wide match, and the failure reports byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/BootImages.h"
#include "sim/BootManager.h"
#include "sim/RecoveryInputs.h"
#include "sim/SecureBoot.h"
#include "sim/Storage.h"
#include "sim/Text.h"
#include "tests/sim/BootFixtures.h"
#include "uefi/Protocol/StatusCode.h"

namespace {

using namespace simtest;
using sim::BootManager;

// Nothing on the machine answers this path.
std::vector<UINT8> NowherePath() {
  // Device 9 with this MAC is used by none of the load-file handles created below, which sit at
  // device 3 or 4 with kMac.
  return sim::PathOf({sim::PciNodePath(9, 0), sim::MacNode({1, 2, 3, 4, 5, 6}), sim::ZeroIpNode(sim::IpVersion::V4), UriNode("")});
}

// An empty result means the read failed, which keeps a missing variable apart from option number
// 0. The read goes through the runtime services, so it gives the value an image would see at that
// moment.
std::optional<UINT16> BootCurrentNow() {
  UINT16 V = 0;
  UINTN Size = sizeof(V);
  if (EFI_ERROR(gRT->GetVariable(u"BootCurrent", &gEfiGlobalVariableGuid, nullptr, &Size, &V))) return std::nullopt;
  return V;
}

// What every ReadyToBoot saw: BootCurrent, and whether BootNext still existed.
struct ReadyToBootSeen {
  std::optional<UINT16> BootCurrent;
  bool BootNextThere;
};
// Global because the event callback gets no context. The reset function of kObserver empties it,
// so entries from an earlier boot do not mix with those of the next.
std::vector<ReadyToBootSeen> gReadyToBoot;
VOID EFIAPI NoteReadyToBoot(EFI_EVENT, VOID *) {
  UINT16 V = 0;
  UINTN Size = sizeof(V);
  // Only the status is of interest; the value read into V is thrown away.
  bool Next = !EFI_ERROR(gRT->GetVariable(u"BootNext", &gEfiGlobalVariableGuid, nullptr, &Size, &V));
  gReadyToBoot.push_back({BootCurrentNow(), Next});
}
// Creating the event in a driver entry puts it in place before the boot manager step runs, so the
// first signal is already seen. The event handle is dropped because nothing closes it.
EFI_STATUS EFIAPI ObserverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  EFI_EVENT E = nullptr;
  return gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NoteReadyToBoot, nullptr, &gEfiEventReadyToBootGuid, &E);
}
const sim::DriverImage kObserver{"ReadyToBootObserver", ObserverEntry, [] { gReadyToBoot.clear(); }};

// The member order matters: Loader and Bds are built on P, so P has to be constructed before them
// and destroyed after them.
class BootManagerFixture : public ::testing::Test {
 protected:
  sim::Platform P;
  sim::BootImageLoader Loader{P};
  sim::BootManager Bds{P};

  sim::BootRecord BootOnce() { return P.Boot({kObserver}, {Bds.BdsStep()}); }
  // Gives the latest run, so at least one boot manager step must have started. After a second boot
  // the same call refers to the new run.
  const BootManager::Run &Run() { return Bds.Runs().back(); }
  // Option numbers in the order they were attempted. An option that was skipped, such as an
  // inactive one, leaves no entry.
  std::vector<UINT16> Tried() {
    std::vector<UINT16> N;
    for (auto &A : Run().Attempts) N.push_back(A.Number);
    return N;
  }
  // The SetVariable calls of the boot manager on the boot-manager variables, as "name=bytes" / "name deleted".
  std::vector<std::string> BootVariableWrites() {
    // A logged write with empty data is a deletion. Values are printed as stored, low byte first,
    // so BootCurrent 2 reads "BootCurrent=0200". Values placed with Preset do not appear, as the
    // list expected in the next test shows, so the result holds only what happened during the
    // boot.
    std::vector<std::string> W;
    for (auto &Write : P.Variables().Log()) {
      std::string Name = sim::Utf8(Write.Name);
      if (Name != "BootCurrent" && Name != "BootNext" && Name != "BootOrder") continue;
      W.push_back(Write.Data.empty() ? Name + " deleted" : Name + "=" + sim::HexBytes(Write.Data));
    }
    return W;
  }
};

TEST_F(BootManagerFixture, BootNextFirstThenBootOrderWithInactiveSkippedAndTheNextAfterAFailure) {
  // Device 4 keeps this handle apart from Os at device 3; otherwise the wide match could give both
  // options the same file.
  FakeLoadFile Failing(P, sim::PathOf({sim::PciNodePath(4, 0), sim::MacNode(kMac), sim::ZeroIpNode(sim::IpVersion::V4), UriNode("")}),
                       sim::BootImageFile(sim::ReturningImage(EFI_LOAD_ERROR)));
  FakeLoadFile Os(P, ChildPath(), sim::BootImageFile(sim::OsLoaderImage(EfiResetShutdown)));
  // Attributes of 0 leave out LOAD_OPTION_ACTIVE. Boot0002 is not in BootOrder either, so BootNext
  // is its only way to be tried.
  PresetOption(P, 2, u"Next (inactive)", NowherePath(), 0);
  PresetOption(P, 0, u"Inactive", Os.Path, 0);
  PresetOption(P, 1, u"Fails to start", Failing.Path);
  PresetOption(P, 3, u"OS", Os.Path);
  PresetOrder(P, {0, 1, 3});
  P.Variables().Preset(u"BootNext", gEfiGlobalVariableGuid, kNvBsRt, U16(2));
  P.StartBoot();

  sim::BootRecord Boot = BootOnce();

  EXPECT_EQ(Tried(), (std::vector<UINT16>{2, 1, 3})) << "BootNext is booted whatever its attributes; Boot0000 is inactive";
  ASSERT_EQ(Run().Attempts.size(), 3u);
  EXPECT_TRUE(Run().Attempts[0].FromBootNext);
  // Boot0002 leads nowhere and stops at the load, so there is no start status. Boot0001 loads and
  // returns an error from its start. Boot0003 is the loader that exits boot services and shuts
  // down. The three attempts cover the three ways an option can end here.
  EXPECT_EQ(Run().Attempts[0].LoadStatus, EFI_NOT_FOUND);
  EXPECT_FALSE(Run().Attempts[0].StartStatus.has_value());
  EXPECT_EQ(Run().Attempts[1].StartStatus, std::optional<EFI_STATUS>(EFI_LOAD_ERROR));
  EXPECT_EQ(Run().Attempts[2].Image, "os-loader");
  ASSERT_EQ(gReadyToBoot.size(), 3u);
  for (auto &Seen : gReadyToBoot) EXPECT_FALSE(Seen.BootNextThere) << "BootNext is deleted before anything is booted";
  // BootCurrent already holds the number of the option when ReadyToBoot is signalled, and this is
  // so for the BootNext attempt as well.
  EXPECT_EQ(gReadyToBoot[0].BootCurrent, std::optional<UINT16>(2));
  EXPECT_EQ(gReadyToBoot[1].BootCurrent, std::optional<UINT16>(1));
  EXPECT_EQ(gReadyToBoot[2].BootCurrent, std::optional<UINT16>(3));
  // A load failure keeps BootCurrent; a start failure deletes it.
  EXPECT_EQ(BootVariableWrites(), (std::vector<std::string>{"BootNext deleted", "BootCurrent=0200", "BootCurrent=0100",
                                                            "BootCurrent deleted", "BootCurrent=0300"}));
  EXPECT_TRUE(Boot.BootServicesExited);
  ASSERT_TRUE(Boot.Reset.has_value());
  EXPECT_EQ(Boot.Reset->Type, EfiResetShutdown);
  EXPECT_FALSE(P.Variables().Get(u"BootNext", gEfiGlobalVariableGuid));
}

TEST_F(BootManagerFixture, NothingBootableEndsInTheNoBootableOptionOutcomeWithMalformedEntriesDropped) {
  PresetOption(P, 1, u"Nowhere", NowherePath());
  // Boot0004 is a load option whose path list runs past the data; Boot0005 does not exist.
  P.Variables().Preset(u"Boot0004", gEfiGlobalVariableGuid, kNvBsRt, {1, 0, 0, 0, 0x40, 0, u'X', 0, 0, 0, 0x7F, 0xFF, 4, 0});
  // One entry of each sort: 5 has no variable, 4 is malformed and 1 is readable but leads nowhere.
  // Only the last should reach an attempt.
  PresetOrder(P, {5, 4, 1});
  P.StartBoot();

  sim::BootRecord Boot = BootOnce();

  EXPECT_FALSE(Boot.Reset.has_value());
  EXPECT_FALSE(Boot.BootServicesExited);
  EXPECT_EQ(Run().Result, BootManager::Outcome::NoBootableOption);
  EXPECT_EQ(Tried(), (std::vector<UINT16>{1}));
  // BootOrder is written back without the two dropped entries. What is left is the single number 1
  // as two bytes, low byte first.
  EXPECT_EQ(P.Variables().Get(u"BootOrder", gEfiGlobalVariableGuid)->Data, (std::vector<UINT8>{1, 0}));
  // The option declares a path list of 0x40, or 64, bytes, but only the four bytes of an end node
  // follow its description.
  EXPECT_FALSE(P.Variables().Get(u"Boot0004", gEfiGlobalVariableGuid)) << "an option the library cannot read is deleted";
  EXPECT_EQ(Run().Lines.back(), "BdsDxe: No bootable option or device was found.");
}

TEST_F(BootManagerFixture, AnImageThatReturnsSuccessEndsTheWalkAndClearsBootCurrent) {
  // Both options below share this path, so Boot0002 could be booted as well. That it is not tried
  // comes from the success of Boot0001 alone.
  FakeLoadFile App(P, ChildPath(), sim::BootImageFile(sim::ReturningImage(EFI_SUCCESS)));
  PresetOption(P, 1, u"App", App.Path);
  PresetOption(P, 2, u"Never reached", App.Path);
  PresetOrder(P, {1, 2});
  P.StartBoot();
  // Has to be set before the boot, since the test compares the console text gathered while the
  // boot manager runs.
  Bds.SetConsoleLines(true);
  auto Boot = BootOnce();
  EXPECT_EQ(sim::Utf8(Boot.ConsoleText),
            "BdsDxe: loading Boot0001 \"App\" from PciRoot(0x0)/Pci(0x3,0x0)/MAC(525400123456,0x1)/"
            "IPv4(0.0.0.0,0x0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)/Uri()\r\n"
            "BdsDxe: starting Boot0001 \"App\" from PciRoot(0x0)/Pci(0x3,0x0)/MAC(525400123456,0x1)/"
            "IPv4(0.0.0.0,0x0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)/Uri()\r\n");
  EXPECT_EQ(Tried(), (std::vector<UINT16>{1}));
  EXPECT_EQ(Run().Result, BootManager::Outcome::ImageReturned);
  // After a return with success BootCurrent is gone, as it is after a failed start. A failed load
  // is the case that leaves it in place.
  EXPECT_FALSE(P.Variables().Get(u"BootCurrent", gEfiGlobalVariableGuid));
}

// ----- Status codes, byte for byte ----------------------------------------------------------

struct FailureCase {
  const char *Name;
  std::vector<UINT8> Image;  // empty: the path leads nowhere
  // When set, the test enrolls a platform key before the boot, so that an unsigned image is
  // refused.
  bool SecureBoot;
  // The code expected in the error report: 0x03051002 in the rows that fail to load, 0x03051003 in
  // the row whose image starts and returns an error.
  EFI_STATUS_CODE_VALUE Value;
  // The status expected inside the report's data, which need not be the reason the file was
  // unusable.
  EFI_STATUS Status;
};

class FailureReport : public BootManagerFixture, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureReport, CarriesTheReturnStatusAtOffset24) {
  const FailureCase &C = GetParam();
  sim::SecureBootModel Sb(P);
  if (C.SecureBoot) Sb.EnrollPlatformKey();
  // The handle is created even for an empty Image, but the option then points to NowherePath, so
  // the load file is not what fails.
  FakeLoadFile File(P, ChildPath(), C.Image);
  PresetOption(P, 7, u"Failing", C.Image.empty() ? NowherePath() : File.Path);
  PresetOrder(P, {7});
  P.StartBoot();
  BootOnce();

  std::vector<const sim::StatusCodeRouter::Report *> Errors, Progress;
  // The whole Type is compared, so anything that is not a plain progress code lands in Errors,
  // error codes with severity bits included.
  for (auto &R : P.StatusCodes().Log()) (R.Type == EFI_PROGRESS_CODE ? Progress : Errors).push_back(&R);
  ASSERT_EQ(Errors.size(), 1u);
  const auto &E = *Errors[0];
  EXPECT_EQ(E.Type, 0x40000002u);
  EXPECT_EQ(E.Value, C.Value);
  EXPECT_EQ(E.Instance, 0u);
  ASSERT_TRUE(E.CallerId.has_value());
  EXPECT_EQ(sim::GuidText(*E.CallerId), "6D33944A-EC75-4855-A54D-809C75241F6C");
  // The data starts with a header of 20 bytes: its own size, the payload size of 12, both as
  // 16-bit values with the low byte first, and a 16-byte GUID. Header and payload make 32 bytes.
  std::vector<UINT8> Expected{20, 0, 12, 0};
  const UINT8 Guid[16] = {0xBD, 0x84, 0x59, 0x33, 0x05, 0xE8, 0x9A, 0x40, 0xB8, 0xF8, 0xD2, 0x7E, 0xCE, 0x5F, 0xF7, 0xA6};
  Expected.insert(Expected.end(), Guid, Guid + 16);
  // Four zero bytes open the payload and bring the status to offset 24: 4 for the two sizes, 16
  // for the GUID and 4 here.
  Expected.insert(Expected.end(), 4, 0);
  // The status follows as eight bytes, lowest first. EFI_NOT_FOUND on a 64-bit platform,
  // 0x800000000000000E, becomes 0E, six zero bytes and 80.
  for (int I = 0; I < 8; ++I) Expected.push_back(static_cast<UINT8>(C.Status >> (8 * I)));
  EXPECT_EQ(sim::HexBytes(E.Data), sim::HexBytes(Expected));
  // ReadyToBoot and the loader's load before the failure; the start's progress only when it was started.
  std::vector<EFI_STATUS_CODE_VALUE> Values;
  for (auto *R : Progress) Values.push_back(R->Value);
  std::vector<EFI_STATUS_CODE_VALUE> Want{0x03051001, 0x03058000};
  // Only an image that was started has the extra progress code. For a load failure the list must
  // stop after the first two values.
  if (C.Value == 0x03051003) Want.push_back(0x03058001);
  EXPECT_EQ(Values, Want);
}

// A path without a handle, a driver image and bytes that are no image all end in EFI_NOT_FOUND.
// The secure boot refusal and the error returned by a started image keep a status of their own.
// Each Name becomes part of a test name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    BootManager, FailureReport,
    ::testing::Values(FailureCase{"NoBuffer", {}, false, 0x03051002, EFI_NOT_FOUND},
                      FailureCase{"DriverImage", sim::BootImageFile(sim::DriverBootImage()), false, 0x03051002, EFI_NOT_FOUND},
                      FailureCase{"NoImageBytes", {1, 2, 3, 4, 5, 6, 7, 8}, false, 0x03051002, EFI_NOT_FOUND},
                      FailureCase{"UnsignedUnderSecureBoot", sim::BootImageFile(sim::OsLoaderImage(std::nullopt, false)), true,
                                  0x03051002, EFI_ACCESS_DENIED},
                      FailureCase{"StartError", sim::BootImageFile(sim::ReturningImage(EFI_DEVICE_ERROR)), false, 0x03051003,
                                  EFI_DEVICE_ERROR}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// The loader's events so far when an error code is reported.
const sim::BootImageLoader *gLoader;
// Empty until an error code arrives, so a missing report is not mistaken for a report made before
// any loader event.
std::optional<std::size_t> gLoaderEventsAtError;
EFI_STATUS EFIAPI NoteLoaderAtError(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE, UINT32, const EFI_GUID *,
                                    const EFI_STATUS_CODE_DATA *) {
  // The mask removes the severity bits. Without it an error with a severity, such as 0x40000002,
  // would not equal EFI_ERROR_CODE.
  if ((Type & EFI_STATUS_CODE_TYPE_MASK) == EFI_ERROR_CODE) gLoaderEventsAtError = gLoader->Log().size();
  return EFI_SUCCESS;
}

TEST_F(BootManagerFixture, ADeferredRefusalIsUnloadedBeforeItsReport) {
  sim::SecureBootModel Sb(P);
  Sb.EnrollPlatformKey();
  // With this policy the refused load ends in EFI_SECURITY_VIOLATION and leaves an image that has
  // to be unloaded, unlike the EFI_ACCESS_DENIED case in the table above.
  Loader.SetPolicy(sim::ImageOrigin::Network, sim::ImagePolicy::Defer);
  FakeLoadFile File(P, ChildPath(), sim::BootImageFile(sim::OsLoaderImage(std::nullopt, false)));
  PresetOption(P, 1, u"Unsigned", File.Path);
  PresetOrder(P, {1});
  P.StartBoot();
  // The callback dereferences gLoader, so it is set before the registration. The count is cleared
  // too, because globals keep their value from earlier tests.
  gLoader = &Loader;
  gLoaderEventsAtError.reset();
  // The handler has to run at the moment of the report. If it were delayed, the event count would
  // no longer prove that the unload came first.
  ASSERT_EQ(P.StatusCodes().Register(NoteLoaderAtError, TPL_HIGH_LEVEL), EFI_SUCCESS);
  BootOnce();
  ASSERT_EQ(Run().Attempts.size(), 1u);
  EXPECT_EQ(Run().Attempts[0].LoadStatus, EFI_SECURITY_VIOLATION);
  ASSERT_GE(Loader.Log().size(), 2u);
  EXPECT_EQ(Loader.Log()[0].What, sim::BootImageLoader::Event::Load);
  EXPECT_EQ(Loader.Log()[1].What, sim::BootImageLoader::Event::Unload);
  EXPECT_EQ(gLoaderEventsAtError, std::optional<std::size_t>(2)) << "the load and the unload come before the report";
  // The usual 32 bytes: a 20-byte header and a 12-byte payload, as taken apart in FailureReport.
  EXPECT_EQ(P.StatusCodes().Log().back().Data.size(), 32u);
}

// ----- Path resolution ---------------------------------------------------------------------

struct MatchCase {
  const char *Name;
  // Handle is the path found on the machine, Option the one stored in the boot option. They are
  // passed to the matcher in this order.
  std::vector<UINT8> Handle, Option;
  bool Match;
};

std::vector<MatchCase> MatchCases() {
  auto Pci = sim::PciNodePath(3, 0);
  auto Mac = sim::MacNode(kMac);
  auto V4 = sim::ZeroIpNode(sim::IpVersion::V4);
  auto V6 = sim::ZeroIpNode(sim::IpVersion::V6);
  auto Empty = sim::EmptyUriNode();
  auto Uri = UriNode("https://h/x.efi");
  // A node that declares a length of 3, less than its own four-byte header. The matcher must
  // refuse it and not step forward by that length.
  std::vector<UINT8> Short{MESSAGING_DEVICE_PATH, MSG_URI_DP, 3, 0};
  // The rows spell out the rule: IP and URI nodes may differ in content and a DNS node may be
  // present on one side only, while PCI and MAC nodes must be equal, and both paths must end
  // together. In "UriAgainstDns" the first three nodes agree, but skipping the DNS node leaves the
  // handle's URI node facing the end of the option, so there is no match.
  return {
      {"Identical", ChildPath(), ChildPath(), true},
      {"UriDiffers", ChildPath(), sim::PathOf({Pci, Mac, V4, Uri}), true},
      {"Ipv4Differs", sim::PathOf({Pci, Mac, LeasedIpv4Node(), Uri}), sim::PathOf({Pci, Mac, V4, Empty}), true},
      {"DnsOnTheHandle", sim::PathOf({Pci, Mac, LeasedIpv4Node(), DnsNode(), Uri}), sim::PathOf({Pci, Mac, V4, Empty}), true},
      {"DnsOnTheOption", ChildPath(), sim::PathOf({Pci, Mac, V4, DnsNode(), Uri}), true},
      {"Ipv6Differs", sim::PathOf({Pci, Mac, V6, Empty}), sim::PathOf({Pci, Mac, [] {
                                                                          auto N = sim::ZeroIpNode(sim::IpVersion::V6);
                                                                          // Byte 4 is the first one after the node header.
                                                                          // Changing it alters the address but leaves kind and
                                                                          // length alone.
                                                                          N[4] = 0xFE;
                                                                          return N;
                                                                        }(),
                                                                        Uri}),
       true},
      {"MacDiffers", ChildPath(), sim::PathOf({Pci, sim::MacNode({1, 2, 3, 4, 5, 6}), V4, Empty}), false},
      {"PciDiffers", ChildPath(), sim::PathOf({sim::PciNodePath(4, 0), Mac, V4, Empty}), false},
      {"Ipv4AgainstIpv6", ChildPath(), sim::PathOf({Pci, Mac, V6, Empty}), false},
      {"OptionLonger", ChildPath(), sim::PathOf({Pci, Mac, V4, Empty, Empty}), false},
      {"HandleLonger", sim::PathOf({Pci, Mac, V4, Empty, Empty}), ChildPath(), false},
      {"UriAgainstDns", sim::PathOf({Pci, Mac, V4, Empty}), sim::PathOf({Pci, Mac, V4, DnsNode()}), false},
      {"NodeShorterThanItsHeader", ChildPath(), sim::PathOf({Pci, Mac, V4, Short}), false},
  };
}

// The matcher is a plain function on byte vectors, so these tests need neither a platform nor the
// fixture.
class WideMatch : public ::testing::TestWithParam<MatchCase> {};
TEST_P(WideMatch, ComparesNodeByNode) {
  EXPECT_EQ(sim::MatchHttpBootDevicePath(GetParam().Handle, GetParam().Option), GetParam().Match);
}
INSTANTIATE_TEST_SUITE_P(BootManager, WideMatch, ::testing::ValuesIn(MatchCases()),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(BootManagerFixture, AWideMatchHandsTheWholeOptionPathToTheSizeQueryThenFetchesByTheHandlesPath) {
  // Created before Child, so it would be asked if the IP version were not compared.
  FakeLoadFile Other(P, sim::HttpBootChildPath(3, 0, kMac, sim::IpVersion::V6), sim::BootImageFile(sim::ReturningImage(EFI_SUCCESS)));
  FakeLoadFile Child(P, ChildPath(), sim::BootImageFile(sim::ReturningImage(EFI_SUCCESS)));
  // The URI here differs from the empty one on Child's handle, so an exact match is ruled out and
  // only the wide match can find it.
  const auto Option = HttpOptionPath("https://192.168.1.1/recovery.efi");
  PresetOption(P, 1, u"Https", Option);
  PresetOrder(P, {1});
  P.StartBoot();
  BootOnce();
  EXPECT_TRUE(Other.Calls.empty()) << "an IPv6 child does not match an IPv4 option";
  // Three calls make one load: a size query with the option's path, a second size query by the
  // handle's own path, and the fetch with a buffer.
  ASSERT_EQ(Child.Calls.size(), 3u);
  EXPECT_EQ(Child.Calls[0].FilePath, Option);
  EXPECT_FALSE(Child.Calls[0].WithBuffer);
  EXPECT_EQ(Child.Calls[1].FilePath, sim::EndNode()) << "the handle's own path is all that remains";
  EXPECT_FALSE(Child.Calls[1].WithBuffer);
  EXPECT_EQ(Child.Calls[2].FilePath, sim::EndNode());
  EXPECT_TRUE(Child.Calls[2].WithBuffer);
  // The buffer of the fetch has exactly the size reported by the query before it.
  EXPECT_EQ(Child.Calls[2].SizeIn, Child.Body.size());
  EXPECT_EQ(Run().Attempts[0].Resolution, "load file (wide match)");
}

TEST_F(BootManagerFixture, TheFileIsFetchedByThePathTheHandleHasAfterTheSizeQuery) {
  FakeLoadFile Child(P, ChildPath(), sim::BootImageFile(sim::ReturningImage(EFI_SUCCESS)));
  // After the first call the handle carries a leased address, a DNS node and a URI. A path
  // remembered from before that call would no longer be the one on the handle, and the load
  // succeeds only if the path is read again.
  Child.PathAfterFirstCall =
      sim::PathOf({sim::PciNodePath(3, 0), sim::MacNode(kMac), LeasedIpv4Node(), DnsNode(), UriNode("http://10.0.2.2/boot.efi")});
  PresetOption(P, 1, u"Http", HttpOptionPath());
  PresetOrder(P, {1});
  P.StartBoot();
  BootOnce();
  EXPECT_EQ(Child.Calls.size(), 3u);
  EXPECT_EQ(Run().Attempts[0].LoadStatus, EFI_SUCCESS);
  EXPECT_EQ(Run().Result, BootManager::Outcome::ImageReturned);
}

TEST_F(BootManagerFixture, AnExactMatchHandsTheRemainingPathOnly) {
  FakeLoadFile Child(P, ChildPath(), sim::BootImageFile(sim::ReturningImage(EFI_SUCCESS)));
  PresetOption(P, 1, u"Exact", Child.Path);
  PresetOrder(P, {1});
  P.StartBoot();
  BootOnce();
  ASSERT_EQ(Child.Calls.size(), 3u);
  // The option equals the handle's path, so once that part is taken off just the end node remains,
  // from the first query on. The wide match differs here: its first call gets the full option
  // path.
  for (auto &C : Child.Calls) EXPECT_EQ(C.FilePath, sim::EndNode());
  EXPECT_EQ(Run().Attempts[0].Resolution, "load file");
}

TEST_F(BootManagerFixture, AFailedDownloadIsNotFoundAndBootCurrentStays) {
  FakeLoadFile Child(P, ChildPath(), sim::BootImageFile(sim::ReturningImage(EFI_SUCCESS)));
  // The handle matches and can be asked, but the download ends in an error of its own, which the
  // expected load status below does not repeat.
  Child.BufferStatus = EFI_ACCESS_DENIED;
  PresetOption(P, 1, u"Https", HttpOptionPath());
  PresetOrder(P, {1});
  P.StartBoot();
  BootOnce();
  EXPECT_EQ(Run().Attempts[0].LoadStatus, EFI_NOT_FOUND) << "the download's own error does not reach the report";
  EXPECT_EQ(P.Variables().Get(u"BootCurrent", gEfiGlobalVariableGuid)->Data, U16(1));
}

TEST_F(BootManagerFixture, FilesOnVolumesByFullPathAndByShortFormWithRemovableMediaFirst) {
  sim::Storage Disks(P);
  // Works on a copy, so the image passed in keeps its behaviour. The tag selects the handler
  // registered below and thereby shows which file was run.
  auto WithName = [](const sim::BootImage &I, const char *Tag) {
    sim::BootImage Copy = I;
    Copy.Behaviour = Tag;
    return sim::BootImageFile(Copy);
  };
  std::vector<std::string> Ran;
  // Tag is captured by value because the loop variable changes with each pass, while Ran is shared
  // by reference so that all three handlers append to one list in the order they run.
  for (const char *Tag : {"fixed", "removable", "winre"})
    Loader.RegisterBehaviour(Tag, [&Ran, Tag](sim::Platform &, EFI_HANDLE, const sim::BootImage &) {
      Ran.push_back(Tag);
      return EFI_LOAD_ERROR;  // so the walk goes on
    });
  sim::StorageVolume Fixed{sim::DiskPartitionPath(0, 1), {}};
  Fixed.Files.push_back({u"\\OemPba.efi", 0, EFI_SUCCESS, WithName(sim::ReturningImage(EFI_SUCCESS), "fixed")});
  Fixed.Files.push_back({u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi", 0, EFI_SUCCESS, WithName(sim::ReturningImage(EFI_SUCCESS), "winre")});
  // Holds the same file as the fixed disk, but with its name in capitals, and is added after it.
  // To get "removable" first, the search must ignore case and must put removable media ahead of
  // the order of addition.
  sim::StorageVolume Usb{sim::DiskPartitionPath(1, 1), {}};
  Usb.Removable = true;
  Usb.Files.push_back({u"\\OEMPBA.EFI", 0, EFI_SUCCESS, WithName(sim::ReturningImage(EFI_SUCCESS), "removable")});
  Disks.AddVolume(Fixed);
  Disks.AddVolume(Usb);
  // A full path is built by hand: the nodes of the partition, then the file node, then a new end
  // node. An end node left in the middle would cut the path off before the file name.
  auto Full = NodesOf(sim::DiskPartitionPath(0, 1));
  auto WinRe = FilePathNode(u"\\EFI\\Microsoft\\Boot\\bootmgfw.efi");
  Full.insert(Full.end(), WinRe.begin(), WinRe.end());
  Full.insert(Full.end(), {0x7F, 0xFF, 4, 0});
  // The short form is a file path node alone, so the volume has to be searched for.
  PresetOption(P, 1, u"Pba", sim::PathOf({FilePathNode(u"\\OemPba.efi")}));
  PresetOption(P, 2, u"WinRe", Full, LOAD_OPTION_ACTIVE, {0xAA, 0xBB});
  PresetOrder(P, {1, 2});
  P.StartBoot();
  BootOnce();
  // "fixed" is missing: once the removable copy had run and failed, the option was finished and
  // the walk went on to Boot0002.
  EXPECT_EQ(Ran, (std::vector<std::string>{"removable", "winre"}));
  EXPECT_EQ(Run().Attempts[0].Resolution, "file system");
  EXPECT_EQ(Run().Attempts[1].Resolution, "file system");
  EXPECT_TRUE(Disks.OpenFiles().empty());
}

TEST_F(BootManagerFixture, TheStartedImageGetsTheOptionalDataAsLoadOptions) {
  FakeLoadFile Child(P, ChildPath(), sim::BootImageFile([] {
                       sim::BootImage I;
                       I.Behaviour = "look";
                       return I;
                     }()));
  std::vector<UINT8> Seen;
  // The handler copies the load options while the image is running, so the test does not depend on
  // how long that memory lives after the start.
  Loader.RegisterBehaviour("look", [&](sim::Platform &, EFI_HANDLE Image, const sim::BootImage &) {
    EFI_LOADED_IMAGE_PROTOCOL *L = nullptr;
    gBS->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&L));
    auto B = static_cast<const UINT8 *>(L->LoadOptions);
    Seen.assign(B, B + L->LoadOptionsSize);
    return EFI_SUCCESS;
  });
  // The option data is stored behind the path list. The image must see just these three bytes,
  // without any part of the path.
  PresetOption(P, 1, u"With data", Child.Path, LOAD_OPTION_ACTIVE, {1, 2, 3});
  PresetOrder(P, {1});
  P.StartBoot();
  BootOnce();
  EXPECT_EQ(Seen, (std::vector<UINT8>{1, 2, 3}));
}

// ----- The platform hooks ------------------------------------------------------------------

// A stand-in for the recovery protocol that notes what the boot manager did before each call.
struct ProtocolCall {
  std::string Function;
  std::vector<UINT8> Record;
  // True when the pointer received is the installed record itself and not a copy of it.
  bool SameMemoryAsTheInterface;
  bool AfterEndOfDxe;
  // Number of controller connects counted up to the call, which shows whether connecting came
  // first.
  unsigned Connects;
};
std::vector<ProtocolCall> gProtocolCalls;
unsigned gConnects;
// A test sets it before the boot to the address of the installed record, and StandInFetch compares
// its argument with it. Null the rest of the time.
const UINT8 *gRecordInterface;
// This switch and the next are globals read inside the protocol functions, so the PlatformHooks
// constructor turns both off before each test.
bool gResetInFetch;
bool gAddOptionInProcess;

EFI_STATUS EFIAPI StandInProcess() {
  // Noted before the function does anything, so the entry describes the state the boot manager
  // left.
  gProtocolCalls.push_back({"Process", {}, false, sim::Platform::Active().Variables().AfterEndOfDxe(), gConnects});
  if (gAddOptionInProcess) {
    auto Bytes = sim::LoadOptionBytes(LOAD_OPTION_ACTIVE, u"Kelvane HTTPS", HttpOptionPath());
    gRT->SetVariable(u"Boot0009", &gEfiGlobalVariableGuid, kNvBsRt, Bytes.size(), Bytes.data());
    // Puts the new option ahead of the existing Boot0001. The write takes place during the boot,
    // so it counts only if the boot manager reads BootOrder after this call.
    UINT16 Order[] = {9, 1};
    gRT->SetVariable(u"BootOrder", &gEfiGlobalVariableGuid, kNvBsRt, sizeof(Order), Order);
  }
  return EFI_SUCCESS;
}
UINT8 EFIAPI StandInMask() { return 15; }
EFI_STATUS EFIAPI StandInFetch(const UINT8 *Record) {
  // The 13 bytes are copied at once, since the memory belongs to the caller. The entry is made
  // before the reset below, so an interrupted call is recorded too.
  gProtocolCalls.push_back({"Fetch", std::vector<UINT8>(Record, Record + 13), Record == gRecordInterface,
                            sim::Platform::Active().Variables().AfterEndOfDxe(), gConnects});
  if (gResetInFetch) gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  // A status other than success, so a test can see that it is kept in FetchStatus and that Process
  // is still called.
  return EFI_NOT_READY;
}
sim::KelvaneBootProtocolView gStandIn{1, StandInProcess, StandInMask, StandInFetch};
EFI_STATUS EFIAPI StandInEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE *) {
  return gBS->InstallProtocolInterface(&Image, &sim::kKelvaneBootProtocolGuid, EFI_NATIVE_INTERFACE, &gStandIn);
}
// Its reset function clears the calls and the connect count, so both describe a single boot.
const sim::DriverImage kStandIn{"KelvaneStandIn", StandInEntry, [] { gProtocolCalls.clear(); gConnects = 0; }};

class PlatformHooks : public BootManagerFixture {
 protected:
  sim::RecoveryInputs Inputs{P};
  PlatformHooks() {
    gResetInFetch = gAddOptionInProcess = false;
    P.OnConnectController([](sim::Platform &, EFI_HANDLE, bool) {
      ++gConnects;
      return false;
    });
  }
  // Before is taken by value and the boot manager step is added at the end, so steps given by a
  // test run ahead of it. The record pointer is cleared afterwards, as it is meant for this one
  // boot.
  sim::BootRecord BootWithStandIn(std::vector<sim::Step> Before = {}) {
    Before.push_back(Bds.BdsStep());
    auto B = P.Boot({kStandIn}, Before);
    gRecordInterface = nullptr;
    return B;
  }
};

TEST_F(PlatformHooks, FetchWithACopyOfTheRecordThenProcessAfterEndOfDxeAndTheConnects) {
  Inputs.SetRecord(sim::BootOptionsRecordBytes(0xC2, 0x10));
  P.StartBoot();
  // Taken between StartBoot and the boot: the record is installed by the former, and StandInFetch
  // needs the address during the latter.
  gRecordInterface = Inputs.InstalledRecord();
  BootWithStandIn();
  ASSERT_EQ(gProtocolCalls.size(), 2u);
  EXPECT_EQ(gProtocolCalls[0].Function, "Fetch");
  // The two arguments end up at offsets 6 and 10 of the record; the other bytes stay zero.
  EXPECT_EQ(gProtocolCalls[0].Record, (std::vector<UINT8>{0, 0, 0, 0, 0, 0, 0xC2, 0, 0, 0, 0x10, 0, 0}));
  EXPECT_FALSE(gProtocolCalls[0].SameMemoryAsTheInterface) << "the boot manager passes the record it holds";
  EXPECT_TRUE(gProtocolCalls[0].AfterEndOfDxe);
  EXPECT_EQ(gProtocolCalls[0].Connects, P.AllHandles().size()) << "every handle was connected before";
  EXPECT_EQ(gProtocolCalls[1].Function, "Process");
  EXPECT_EQ(Run().FetchStatus, std::optional<EFI_STATUS>(EFI_NOT_READY));
  EXPECT_EQ(Run().ProcessStatus, std::optional<EFI_STATUS>(EFI_SUCCESS));
}

TEST_F(PlatformHooks, WithoutARecordOnlyProcessAndWithoutTheProtocolNeither) {
  P.StartBoot();
  BootWithStandIn();
  ASSERT_EQ(gProtocolCalls.size(), 1u);
  EXPECT_EQ(gProtocolCalls[0].Function, "Process");
  P.Boot({kObserver}, {Bds.BdsStep()});
  EXPECT_FALSE(Run().RecoveryProtocol);
  EXPECT_FALSE(Run().ProcessStatus.has_value());
}

TEST_F(PlatformHooks, ARecordInstalledByALaterStepIsStillTheOnePassed) {
  Inputs.SetRecord(sim::BootOptionsRecordBytes(0xC3), sim::RecoveryInputs::Install::ByStep);
  P.StartBoot();
  // ByStep leaves StartBoot without a record. The step passed below installs it just ahead of the
  // boot manager, which must therefore look for it only when it runs.
  EXPECT_EQ(Inputs.InstalledRecord(), nullptr);
  BootWithStandIn({Inputs.InstallRecordStep()});
  ASSERT_EQ(gProtocolCalls.size(), 2u);
  EXPECT_EQ(gProtocolCalls[0].Record[6], 0xC3);
}

TEST_F(PlatformHooks, AResetInFetchEndsTheBootBeforeAnyOption) {
  FakeLoadFile Child(P, ChildPath(), sim::BootImageFile(sim::OsLoaderImage()));
  PresetOption(P, 1, u"OS", Child.Path);
  PresetOrder(P, {1});
  Inputs.SetRecord(sim::BootOptionsRecordBytes(0xC2));
  gResetInFetch = true;
  P.StartBoot();
  auto Boot = BootWithStandIn();
  ASSERT_TRUE(Boot.Reset.has_value());
  EXPECT_EQ(Boot.Reset->Type, EfiResetCold);
  EXPECT_TRUE(Run().Attempts.empty());
  // The run is kept even though its step was cut short by the reset, which is why Run() can be
  // read here.
  EXPECT_EQ(Run().Result, BootManager::Outcome::Interrupted);
  // The line is written before the call is made. It shows the 13 record bytes as 26 hex digits,
  // with C2 as the seventh byte.
  EXPECT_EQ(Run().Lines.back(), "boot manager: FetchRemoteBootParameters(000000000000C2000000000000)")
      << "the call is in the log although it never returned";
  EXPECT_TRUE(Child.Calls.empty());
}

TEST_F(PlatformHooks, AnOptionProcessPutsAtTheHeadIsBootedFirst) {
  FakeLoadFile Child(P, ChildPath(), sim::BootImageFile(sim::OsLoaderImage(std::nullopt)));
  // Leads nowhere, so it serves as a marker: if the old order were used, Boot0001 would show up
  // among the attempts.
  PresetOption(P, 1, u"Disk", NowherePath());
  PresetOrder(P, {1});
  gAddOptionInProcess = true;
  P.StartBoot();
  auto Boot = BootWithStandIn();
  // Boot0001 is still second in the order but is not reached, because the loader of Boot0009 exits
  // boot services.
  EXPECT_EQ(Tried(), (std::vector<UINT16>{9}));
  EXPECT_TRUE(Boot.BootServicesExited);
  EXPECT_FALSE(Boot.Reset.has_value()) << "an OS loader without a reset keeps running";
  EXPECT_EQ(Run().Result, BootManager::Outcome::BootServicesExited);
}

TEST(RecoveryInputs, RecordPerBootHobBytesAndPcds) {
  sim::Platform P;
  sim::RecoveryInputs Inputs(P);
  Inputs.SetRecord(sim::BootOptionsRecordBytes(0xC2, 0x10, 0x02));
  Inputs.AddFirmwareHob({0x04, 0x0C, 0x00000456});
  Inputs.DeclarePcds(true, 0x12345678);
  P.StartBoot();
  UINT8 *Record = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&sim::kAsfBootOptionsProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Record)), EFI_SUCCESS);
  // The three arguments are found at offsets 6, 10 and 8, in that order.
  EXPECT_EQ(std::vector<UINT8>(Record, Record + 13), (std::vector<UINT8>{0, 0, 0, 0, 0, 0, 0xC2, 0, 0x02, 0, 0x10, 0, 0}));
  // The HOB: generic header, GUID, then the data with the three fields.
  auto List = static_cast<const UINT8 *>(P.Hobs().Address());
  // The walk steps from block to block by the length in bytes 2 and 3, low byte first, until it
  // meets a GUID extension (type 4) whose GUID, at offset 8, is the one wanted.
  const UINT8 *Hob = List;
  while (!(Hob[0] == 4 && std::memcmp(Hob + 8, &sim::kMgmtFirmwareHobGuid, 16) == 0)) Hob += Hob[2] | Hob[3] << 8;
  // 24 bytes come before the data, 8 of generic header and 16 of GUID, and the data takes 32. The
  // fields are then read at 12, 20 and 28 within the data.
  EXPECT_EQ(Hob[2] | Hob[3] << 8, 24 + 32);
  EXPECT_EQ(Hob[24 + 12], 0x04);
  EXPECT_EQ(Hob[24 + 20], 0x0C);
  EXPECT_EQ(Hob[24 + 28] | Hob[24 + 29] << 8, 0x0456);
  EXPECT_EQ(P.Pcd().Find(389)->Type, sim::PcdType::Bool);
  EXPECT_EQ(P.Pcd().Find(563)->Type, sim::PcdType::Uint32);
  // A second instance during the boot: on a handle of its own, the first one stays what LocateProtocol finds.
  P.Boot({}, {Inputs.InstallAnotherRecordStep(sim::BootOptionsRecordBytes(0xC3))});
  EXPECT_EQ(Inputs.InstalledCount(), 2u);
  EXPECT_EQ(P.HandlesWith(sim::kAsfBootOptionsProtocolGuid).size(), 2u);
  ASSERT_EQ(gBS->LocateProtocol(&sim::kAsfBootOptionsProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Record)), EFI_SUCCESS);
  // The second record holds 0xC3 at this offset, so 0xC2 proves that the first instance was
  // returned.
  EXPECT_EQ(Record[6], 0xC2);
  // The request gone: the next boot has no record protocol.
  Inputs.SetRecord(std::nullopt);
  P.Boot({}, {});
  P.StartBoot();
  EXPECT_EQ(gBS->LocateProtocol(&sim::kAsfBootOptionsProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Record)), EFI_NOT_FOUND);
}

}  // namespace
