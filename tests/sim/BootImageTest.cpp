// The boot-option image loader and Secure Boot: image files, LoadImage's
// refusals with Secure Boot on and off, StartImage of an OS loader that ends
// boot services and resets, and "SecureBoot" following "SecureBootEnable"
// only at the next boot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/BootImages.h"
#include "sim/SecureBoot.h"
#include "sim/Storage.h"
#include "sim/Text.h"
#include "tests/sim/BootFixtures.h"

namespace {

using namespace simtest;

// A written file must parse back to the same description, and bytes that are cut short, altered or
// empty must give an empty optional rather than a read past their end.
TEST(BootImageFile, RoundTripsAndRefusesWhatIsNoImage) {
  sim::BootImage I = sim::OsLoaderImage(EfiResetWarm, false);
  // A requested size larger than the content gives a file of exactly that size, 4096 bytes here,
  // and the parser must still read the image in front of the remainder.
  I.FileSize = 4096;
  auto Bytes = sim::BootImageFile(I);
  ASSERT_EQ(Bytes.size(), 4096u);
  auto Back = sim::ParseBootImageFile(Bytes.data(), Bytes.size());
  ASSERT_TRUE(Back.has_value());
  EXPECT_EQ(Back->Behaviour, "os-loader");
  EXPECT_EQ(Back->Argument, static_cast<UINT64>(EfiResetWarm));
  EXPECT_FALSE(Back->Signed);
  EXPECT_EQ(Back->Subsystem, sim::kSubsystemApplication);
  // The temporary vector lives until the end of the full expression, so the pointer into it is
  // still valid while the parser runs.
  EXPECT_EQ(sim::ParseBootImageFile(sim::BootImageFile(sim::DriverBootImage()).data(), 29)->Subsystem,
            sim::kSubsystemBootServiceDriver);
  auto Cut = Bytes;
  EXPECT_FALSE(sim::ParseBootImageFile(Cut.data(), 21)) << "the name runs past the bytes";
  // Cut still has its full 4096 bytes, so the changed first byte alone makes the parser refuse it.
  Cut[0] = 'M';
  EXPECT_FALSE(sim::ParseBootImageFile(Cut.data(), Cut.size()));
  EXPECT_FALSE(sim::ParseBootImageFile(nullptr, 0));
}

// One row of the LoadImage table: the switch, file and policy going in, then the answers expected
// from LoadImage and StartImage.
struct LoadCase {
  const char *Name;
  bool SecureBoot;
  std::vector<UINT8> File;
  sim::ImagePolicy Policy;
  EFI_STATUS Load;
  // Kept apart from the status because an error can still come with a handle:
  // EFI_SECURITY_VIOLATION does, EFI_ACCESS_DENIED does not.
  bool Handle;
  EFI_STATUS Start;  // when a handle resulted
};

class LoadImage : public ::testing::TestWithParam<LoadCase> {};

// The loader and the Secure Boot model attach to the platform, and the key is enrolled, before
// StartBoot, because enforcement is settled when a boot starts.
TEST_P(LoadImage, AnswersAsTheCoreAndItsVerificationDo) {
  const LoadCase &C = GetParam();
  sim::Platform P;
  sim::BootImageLoader Loader(P);
  sim::SecureBootModel Sb(P);
  if (C.SecureBoot) Sb.EnrollPlatformKey();
  // The policy is set for the network origin because the path handed to LoadImage below is that of
  // an HTTP boot child.
  Loader.SetPolicy(sim::ImageOrigin::Network, C.Policy);
  P.StartBoot();
  auto Path = ChildPath();
  std::vector<UINT8> File = C.File;
  // Starts as a non-null dummy, so the rows without a handle also prove that LoadImage writes null
  // on failure instead of leaving the variable alone.
  EFI_HANDLE Image = reinterpret_cast<EFI_HANDLE>(1);
  EFI_STATUS Status = gBS->LoadImage(TRUE, P.CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()),
                                     File.data(), File.size(), &Image);
  EXPECT_EQ(Status, C.Load) << sim::StatusText(Status);
  EXPECT_EQ(Image != nullptr, C.Handle);
  // Without a handle there is nothing to start, so the Start value of such a row is never
  // compared.
  if (Image == nullptr) return;
  EXPECT_NE(Loader.LoadedImage(Image), nullptr);
  // For an image that runs, this is the image's own return value, such as EFI_ABORTED in the
  // second row; a deferred image is refused here with EFI_SECURITY_VIOLATION.
  EXPECT_EQ(gBS->StartImage(Image, nullptr, nullptr), C.Start);
}

// The same unsigned file gives EFI_ACCESS_DENIED and no handle under Deny, but
// EFI_SECURITY_VIOLATION and a handle under Defer. Bytes that are no image give EFI_UNSUPPORTED
// with Secure Boot off and EFI_ACCESS_DENIED with it on, even under Defer. The generator turns
// Name into the test's name, so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    BootImages, LoadImage,
    ::testing::Values(
        LoadCase{"SignedWithSecureBoot", true, sim::BootImageFile(sim::ReturningImage(EFI_SUCCESS)), sim::ImagePolicy::Deny,
                 EFI_SUCCESS, true, EFI_SUCCESS},
        LoadCase{"UnsignedWithoutSecureBoot", false, sim::BootImageFile(sim::ReturningImage(EFI_ABORTED, false)),
                 sim::ImagePolicy::Deny, EFI_SUCCESS, true, EFI_ABORTED},
        LoadCase{"UnsignedDenied", true, sim::BootImageFile(sim::ReturningImage(EFI_SUCCESS, false)), sim::ImagePolicy::Deny,
                 EFI_ACCESS_DENIED, false, EFI_SUCCESS},
        LoadCase{"UnsignedDeferred", true, sim::BootImageFile(sim::ReturningImage(EFI_SUCCESS, false)), sim::ImagePolicy::Defer,
                 EFI_SECURITY_VIOLATION, true, EFI_SECURITY_VIOLATION},
        LoadCase{"NoImageWithoutSecureBoot", false, {0x4D, 0x5A, 0, 0, 1, 2, 3}, sim::ImagePolicy::Deny, EFI_UNSUPPORTED, false,
                 EFI_SUCCESS},
        LoadCase{"NoImageWithSecureBoot", true, {0x4D, 0x5A, 0, 0, 1, 2, 3}, sim::ImagePolicy::Defer, EFI_ACCESS_DENIED, false,
                 EFI_SUCCESS},
        LoadCase{"DriverImageLoadsThroughTheService", false, sim::BootImageFile(sim::DriverBootImage()), sim::ImagePolicy::Deny,
                 EFI_SUCCESS, true, EFI_SUCCESS}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(BootImages, ParametersStartedImagesAndUnloading) {
  sim::Platform P;
  sim::BootImageLoader Loader(P);
  auto File = sim::BootImageFile(sim::ReturningImage(EFI_SUCCESS));
  EFI_HANDLE Image = nullptr;
  // With neither a path nor a buffer there is no source to load from; the next call has a buffer
  // but nowhere to return the handle.
  EXPECT_EQ(gBS->LoadImage(TRUE, P.CoreImageHandle(), nullptr, nullptr, 0, &Image), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->LoadImage(TRUE, P.CoreImageHandle(), nullptr, File.data(), File.size(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->LoadImage(TRUE, P.SystemTable()->ConsoleOutHandle, nullptr, File.data(), File.size(), &Image), EFI_INVALID_PARAMETER)
      << "the parent must be an image";
  // A well-formed path with no buffer makes the loader look for the file itself, and nothing on
  // this platform answers to the path.
  auto Nowhere = ChildPath();
  EXPECT_EQ(gBS->LoadImage(TRUE, P.CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Nowhere.data()), nullptr, 0, &Image),
            EFI_NOT_FOUND);
  // A path with a node shorter than its header, or without its end, is a fault
  // of the caller, not a walk past its bytes.
  std::vector<UINT8> ZeroLength = {0x03, 0x0B, 0x00, 0x00, 0x7F, 0xFF, 0x04, 0x00};
  // The first node's length bytes are both 0, so a walk that steps by length would stay at offset
  // 0 and never reach the end node at offset 4.
  EXPECT_THROW(gBS->LoadImage(TRUE, P.CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(ZeroLength.data()),
                              nullptr, 0, &Image),
               sim::PlatformFault);
  // A null path is accepted as long as the buffer holds the image.
  ASSERT_EQ(gBS->LoadImage(TRUE, P.CoreImageHandle(), nullptr, File.data(), File.size(), &Image), EFI_SUCCESS);
  EXPECT_EQ(gBS->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(P.InterfaceOn(Image, gEfiLoadedImageProtocolGuid), nullptr) << "an application is unloaded when it returns";
  EXPECT_EQ(gBS->StartImage(Image, nullptr, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(gBS->LoadImage(TRUE, P.CoreImageHandle(), nullptr, File.data(), File.size(), &Image), EFI_SUCCESS);
  // An image that was loaded but never started can be unloaded once; after that its handle no
  // longer names an image.
  EXPECT_EQ(gBS->UnloadImage(Image), EFI_SUCCESS);
  EXPECT_EQ(gBS->UnloadImage(Image), EFI_INVALID_PARAMETER);
  // A new boot forgets the last boot's images.
  ASSERT_EQ(gBS->LoadImage(TRUE, P.CoreImageHandle(), nullptr, File.data(), File.size(), &Image), EFI_SUCCESS);
  // Image keeps its old handle value across the reset, and the loader must refuse it.
  P.Boot({}, {});
  P.StartBoot();
  EXPECT_EQ(gBS->StartImage(Image, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// No buffer is passed here, so the loader has to match the path to a volume, open the file there
// and read it.
TEST(BootImages, LoadingByPathReadsTheVolumeFile) {
  sim::Platform P;
  sim::BootImageLoader Loader(P);
  sim::Storage Disks(P);
  sim::StorageVolume V{sim::DiskPartitionPath(0, 1), {}};
  // The unusual return status marks this file: getting it back from StartImage shows that these
  // bytes were the ones loaded and run.
  V.Files.push_back({u"\\App.efi", 0, EFI_SUCCESS, sim::BootImageFile(sim::ReturningImage(EFI_WARN_DELETE_FAILURE))});
  Disks.AddVolume(V);
  P.StartBoot();
  // The volume's path loses its 4-byte end node so that the file node can follow it; a new end
  // node then closes the whole path.
  auto Path = NodesOf(sim::DiskPartitionPath(0, 1));
  // The case differs from the stored name on purpose, since the lookup must ignore it.
  auto File = FilePathNode(u"\\app.EFI");
  Path.insert(Path.end(), File.begin(), File.end());
  Path.insert(Path.end(), {0x7F, 0xFF, 4, 0});
  EFI_HANDLE Image = nullptr;
  ASSERT_EQ(gBS->LoadImage(TRUE, P.CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), nullptr, 0, &Image),
            EFI_SUCCESS);
  auto *Loaded = Loader.LoadedImage(Image);
  ASSERT_NE(Loaded, nullptr);
  EXPECT_EQ(Loaded->DeviceHandle, Disks.Handles()[0]);
  // The name has 8 characters, so the node takes 4 + 16 + 2 = 22 bytes, and the end node brings
  // the remaining path to 26.
  EXPECT_EQ(sim::DevicePathSizeOf(Loaded->FilePath), File.size() + 4) << "the file path node is what remains of the path";
  EXPECT_EQ(gBS->StartImage(Image, nullptr, nullptr), EFI_WARN_DELETE_FAILURE);
  // The loader must have closed the file it read the image from.
  EXPECT_TRUE(Disks.OpenFiles().empty());
}

// ----- An OS loader ------------------------------------------------------------------------

int gExitNotifies;
// Runs when boot services end. The counter is global because the callback gets no context, so the
// test resets it first.
VOID EFIAPI CountExit(EFI_EVENT, VOID *) { ++gExitNotifies; }

TEST(BootImages, AnOsLoaderEndsBootServicesAndThenResets) {
  sim::Platform P;
  sim::BootImageLoader Loader(P);
  auto File = sim::BootImageFile(sim::OsLoaderImage(EfiResetWarm));
  gExitNotifies = 0;
  // Event and image are made inside the step because they must belong to the boot that runs it;
  // images of an earlier boot are forgotten.
  sim::Step Run{"run-os-loader", [&](sim::Platform &M) {
                  EFI_EVENT E = nullptr;
                  gBS->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, CountExit, nullptr, &E);
                  EFI_HANDLE Image = nullptr;
                  ASSERT_EQ(gBS->LoadImage(TRUE, M.CoreImageHandle(), nullptr, File.data(), File.size(), &Image), EFI_SUCCESS);
                  gBS->StartImage(Image, nullptr, nullptr);
                  // Reached only if StartImage returns, which it must not: the image resets the
                  // system, and that ends the step.
                  ADD_FAILURE() << "ResetSystem returned";
                }};
  auto Boot = P.Boot({}, {Run});
  EXPECT_EQ(gExitNotifies, 1);
  EXPECT_TRUE(Boot.BootServicesExited);
  ASSERT_TRUE(Boot.Reset.has_value());
  EXPECT_EQ(Boot.Reset->Type, EfiResetWarm);
  // One load and one start, in that order; no further entry follows, as the image never returned.
  ASSERT_EQ(Loader.Log().size(), 2u);
  EXPECT_EQ(Loader.Log()[1].What, sim::BootImageLoader::Event::Start);
}

// ----- Secure Boot across resets -----------------------------------------------------------

// A driver that writes the switch as the boot's description says, after EndOfDxe.
struct SwitchWrite {
  UINT32 Attributes;
  // Empty data makes the write a delete.
  std::vector<UINT8> Data;
};
// Input and output of SwitchDriver, global because a driver entry point takes no context. Results
// are appended across boots, so a test clears the vectors it compares before the boot.
std::vector<SwitchWrite> gWrites;
std::vector<EFI_STATUS> gWriteResults;
std::vector<UINT8> gSecureBootSeenAfter;
EFI_STATUS EFIAPI SwitchDriver(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  for (auto &W : gWrites)
    gWriteResults.push_back(gRT->SetVariable(u"SecureBootEnable", &sim::kSecureBootEnableDisableGuid, W.Attributes, W.Data.size(),
                                             W.Data.data()));
  // Neither 0 nor 1, so a read that fails cannot pass for a real value.
  UINT8 V = 0xEE;
  UINTN Size = 1;
  gRT->GetVariable(u"SecureBoot", &gEfiGlobalVariableGuid, nullptr, &Size, &V);
  gSecureBootSeenAfter.push_back(V);
  return EFI_SUCCESS;
}
const sim::DriverImage kSwitchDriver{"SwitchDriver", SwitchDriver, nullptr};

// Each change of the switch needs two boots: one in which the driver writes it, and a next one
// that computes SecureBoot from it.
TEST(SecureBoot, TheSwitchTakesEffectAtTheNextBootAndOnlyWithAPlatformKey) {
  sim::Platform P;
  sim::SecureBootModel Sb(P);
  EXPECT_EQ(Sb.History().back().SecureBoot, 0) << "no PK: Secure Boot off";
  EXPECT_EQ(P.Variables().Get(u"SetupMode", gEfiGlobalVariableGuid)->Data, std::vector<UINT8>{1});
  EXPECT_FALSE(Sb.Switch().has_value()) << "without a PK nothing creates the switch";
  Sb.EnrollPlatformKey();
  P.StartBoot();
  EXPECT_EQ(Sb.Switch(), std::optional<UINT8>(1)) << "created as 1 once a PK is there";
  EXPECT_TRUE(Sb.Enforcing());
  // The attributes lack the non-volatile bit, so the value does not outlive a reset and has to be
  // set anew at boot.
  EXPECT_EQ(P.Variables().Get(u"SecureBoot", gEfiGlobalVariableGuid)->Attributes,
            static_cast<UINT32>(EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS));

  gSecureBootSeenAfter.clear();
  gWrites = {{sim::kSecureBootEnableAttributes, {0}}};
  // The driver writes 0 and then still reads SecureBoot as 1; the boot after this one turns
  // enforcement off.
  P.Boot({kSwitchDriver}, {});
  EXPECT_EQ(gSecureBootSeenAfter, std::vector<UINT8>{1}) << "not computed again within the boot";
  P.Boot({}, {});
  EXPECT_FALSE(Sb.Enforcing());
  EXPECT_EQ(Sb.History().back().SecureBoot, 0);
  gWrites = {{sim::kSecureBootEnableAttributes, {1}}};
  P.Boot({kSwitchDriver}, {});
  P.Boot({}, {});
  EXPECT_TRUE(Sb.Enforcing());
  // The switch at 1 without a PK does nothing.
  Sb.RemovePlatformKey();
  P.Boot({}, {});
  EXPECT_FALSE(Sb.Enforcing());
  EXPECT_EQ(Sb.Switch(), std::optional<UINT8>(1));
}

TEST(SecureBoot, TheSwitchIsCheckedAfterEndOfDxeOnly) {
  sim::Platform P;
  sim::SecureBootModel Sb(P);
  Sb.EnrollPlatformKey();
  P.StartBoot();
  const UINT32 NvBs = sim::kSecureBootEnableAttributes;
  // The order matters: the first write meets the switch stored at the earlier boot with other
  // attributes, and the empty third write deletes it, so that the fourth creates it afresh.
  gWrites = {{NvBs | EFI_VARIABLE_RUNTIME_ACCESS, {0}}, {NvBs, {0, 0}}, {NvBs, {}}, {NvBs, {0}}};
  gWriteResults.clear();
  P.Boot({kSwitchDriver}, {});  // before EndOfDxe: the store's own rules only
  EXPECT_EQ(gWriteResults, (std::vector<EFI_STATUS>{EFI_INVALID_PARAMETER, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS}))
      << "other attributes than stored are the store's refusal; two bytes pass unchecked; a delete; a new one";
  // Gives the second round a stored one-byte switch to start from, whatever the first round left.
  Sb.SetSwitch(1);
  gWriteResults.clear();
  // The size check looks at the data of the call itself, so the append passes with its one byte
  // although the switch already holds one.
  gWrites = {{NvBs, {0, 0}}, {NvBs | EFI_VARIABLE_APPEND_WRITE, {0}}, {NvBs, {0}}, {0, {}}};
  // Steps run in order, so calling the driver's entry from a step after EndOfDxe puts its writes
  // behind that point; drivers in the first list run before it. The null arguments are fine
  // because SwitchDriver uses neither.
  P.Boot({}, {sim::EndOfDxeStep(), sim::Step{"driver-after-end-of-dxe", [](sim::Platform &) { SwitchDriver(nullptr, nullptr); }}});
  EXPECT_EQ(gWriteResults, (std::vector<EFI_STATUS>{EFI_INVALID_PARAMETER, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS}))
      << "two bytes refused; an append of one byte and a write of one byte pass; a delete passes";
}

}  // namespace
