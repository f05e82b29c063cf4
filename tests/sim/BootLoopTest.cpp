// The boot loop: fresh images every boot, resets that end a boot and start
// the next with non-volatile state kept, steps after the images, and loud
// failure of slots the platform does not simulate.
#include <gtest/gtest.h>

#include "sim/Platform.h"
#include "sim/Text.h"

namespace {

// Vendor namespace of the "Boots" variable. It differs from kMarker, so the variable and the
// marker protocol can be checked separately.
constexpr EFI_GUID kVendor = EfiGuid("D0D0D0D0-1111-2222-3333-444444444444");
constexpr EFI_GUID kMarker = EfiGuid("E0E0E0E0-1111-2222-3333-444444444444");

// A tiny driver: counts its entries in module state (which ResetState clears)
// and in a non-volatile variable; resets cold on its first boot.
int gEntries;
// Only the address matters: it is the interface pointer installed under kMarker. The value is not
// read.
int gMarker;
void ResetState() { gEntries = 0; }
// The variable, the protocol and the console line are all made before the reset, so the test can
// tell which of them outlives boot 1.
EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  ++gEntries;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded))) ||
      Loaded->SystemTable != SystemTable)
    return EFI_LOAD_ERROR;
  // Zero stands for "no variable yet", because the status of GetVariable is ignored. The first
  // boot goes from 0 to 1, the second reads 1 and stores 2.
  UINT8 Count = 0;
  UINTN Size = 1;
  gRT->GetVariable(u"Boots", &kVendor, nullptr, &Size, &Count);
  ++Count;
  // The non-volatile attribute carries the count over the reset. Without it every boot would see 1
  // and reset again.
  gRT->SetVariable(u"Boots", &kVendor, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &Count);
  EFI_HANDLE Handle = nullptr;
  gBS->InstallProtocolInterface(&Handle, &kMarker, EFI_NATIVE_INTERFACE, &gMarker);
  SystemTable->ConOut->OutputString(SystemTable->ConOut, u"driver loaded\r\n");
  if (Count == 1) gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}

const sim::DriverImage kDriver{"TestDxe", DriverEntry, ResetState};

TEST(BootLoop, AResetEndsTheBootAndTheNextOneStartsFreshWithNonVolatileStateKept) {
  sim::Platform P;
  int StepsRun = 0;
  sim::Step Count{"count", [&](sim::Platform &) { ++StepsRun; }};
  int Hooks = 0;
  P.OnBoot([&](sim::Platform &) { ++Hooks; });
  // The limit of five leaves room beyond the two boots expected, so a loop that fails to stop
  // shows up as a wrong size. Count is copied into the list, but its lambda still refers to the
  // local StepsRun.
  auto Boots = P.RunUntilNoReset(5, {kDriver}, {Count});
  ASSERT_EQ(Boots.size(), 2u);
  ASSERT_TRUE(Boots[0].Reset.has_value());
  EXPECT_EQ(Boots[0].Reset->Type, EfiResetCold);
  EXPECT_EQ(StepsRun, 1) << "the reset ended boot 1 before its steps";
  EXPECT_FALSE(Boots[1].Reset.has_value());
  EXPECT_EQ(Boots[1].Images[0].Status, EFI_SUCCESS);
  EXPECT_EQ(gEntries, 1) << "module state was not back at load time";
  EXPECT_EQ(Hooks, 2);
  EXPECT_EQ(P.Variables().Get(u"Boots", kVendor)->Data, std::vector<UINT8>{2});
  EXPECT_EQ(P.HandlesWith(kMarker).size(), 1u) << "protocols of boot 1 are gone";
  EXPECT_EQ(sim::Utf8(Boots[1].ConsoleText), "driver loaded\r\n");
  ASSERT_EQ(P.Resets().size(), 1u);
  // Boots are numbered from 1 here, while the Boots vector is indexed from 0, so this is Boots[0].
  EXPECT_EQ(P.Resets()[0].Boot, 1u);
}

VOID EFIAPI CountSignal(EFI_EVENT, VOID *Counter) { ++*static_cast<int *>(Counter); }

TEST(BootLoop, ReadyToBootSignalsOnlyThatGroupAndExitBootServicesEndsTheServices) {
  sim::Platform P;
  int Ready = 0, After = 0;
  EFI_EVENT E;
  // Both events go into the same E, since the handles are not used again. The two groups are told
  // apart by their counters.
  P.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &Ready, &gEfiEventReadyToBootGuid, &E);
  P.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &After, &gEfiEventAfterReadyToBootGuid, &E);
  auto Boot = P.Boot({}, {sim::ReadyToBootStep(), sim::ExitBootServicesStep()});
  EXPECT_EQ(Ready, 1);
  EXPECT_EQ(After, 0);
  EXPECT_TRUE(Boot.BootServicesExited);
  VOID *Block;
  EXPECT_THROW(gBS->AllocatePool(EfiBootServicesData, 1, &Block), sim::PlatformFault);
}

TEST(NotSimulated, ASlotThePlatformDoesNotProvideFailsWithItsName) {
  sim::Platform P;
  try {
    P.BootServices()->SetTimer(nullptr, TimerRelative, 10);
    FAIL() << "SetTimer returned";
  } catch (const sim::PlatformFault &F) {
    EXPECT_STREQ(F.what(), "BootServices.SetTimer is not simulated");
  }
  EXPECT_THROW(P.RuntimeServices()->SetTime(nullptr), sim::PlatformFault);
  // Reserved is declared as a data pointer, hence the cast to a function type. Calling even this
  // slot has to raise the fault.
  EXPECT_THROW(reinterpret_cast<VOID(EFIAPI *)()>(P.BootServices()->Reserved)(), sim::PlatformFault);
}

TEST(BootLoop, TheSystemTableIsConsistent) {
  sim::Platform P;
  EFI_SYSTEM_TABLE *St = P.SystemTable();
  UINT32 Crc = St->Hdr.CRC32;
  // The checksum is defined over the header with its own CRC field taken as zero, so the field is
  // cleared for the calculation and then put back.
  St->Hdr.CRC32 = 0;
  EXPECT_EQ(sim::Crc32(St, St->Hdr.HeaderSize), Crc);
  St->Hdr.CRC32 = Crc;
  ASSERT_GE(St->NumberOfTableEntries, 1u);
  EXPECT_EQ(St->ConfigurationTable[0].VendorGuid, gEfiHobListGuid);
  int Table = 0;
  constexpr EFI_GUID kTable = EfiGuid("F0F0F0F0-1111-2222-3333-444444444444");
  // A pointer adds an entry and null removes it, so the count goes from 1 to 2 and back to 1. A
  // second removal finds nothing.
  EXPECT_EQ(P.BootServices()->InstallConfigurationTable(&kTable, &Table), EFI_SUCCESS);
  EXPECT_EQ(St->NumberOfTableEntries, 2u);
  EXPECT_EQ(P.BootServices()->InstallConfigurationTable(&kTable, nullptr), EFI_SUCCESS);
  EXPECT_EQ(St->NumberOfTableEntries, 1u);
  EXPECT_EQ(P.BootServices()->InstallConfigurationTable(&kTable, nullptr), EFI_NOT_FOUND);
}

}  // namespace
