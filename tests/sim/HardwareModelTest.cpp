// Simulated hardware and the HOB list: what the drivers read directly.
#include <gtest/gtest.h>

#include <cstring>

#include "fwlib/Hardware.h"
#include "sim/Platform.h"

namespace {

// Register addresses here are plain numbers, so the test ties the computed form to literal ones:
// device 0x1C shifted left by 15 is 0xE0000, which puts register 0x4C at 0xC00E004C.
TEST(Hardware, ConfigurationWindowReadsRegistersCountsThemAndAbsentFunctionsReadAllOnes) {
  sim::Platform P;
  P.Hardware().PciConfig().Set32(0, 0x1C, 0, 0x4C, 0x05000000);
  P.Hardware().PciConfig().Set16On(1, 3, 0, 0, 0, 0x8086);
  EXPECT_EQ(MmioRead32(sim::ConfigSpace::Address(0, 0, 0x1C, 0, 0x4C)), 0x05000000u);
  EXPECT_EQ(MmioRead8(0xC00E004F), 0x05);  // the same register's top byte, by address arithmetic
  EXPECT_EQ(MmioRead16(sim::ConfigSpace::Address(1, 3, 0, 0, 0)), 0x8086);
  EXPECT_EQ(MmioRead16(sim::ConfigSpace::Address(0, 3, 0, 0, 0)), 0xFFFF) << "root bridge 0 has no such function";
  // Counts go by exact address. The byte read at 0xC00E004F does not add to this one.
  EXPECT_EQ(P.Hardware().ReadCount(0xC00E004C), 1u);
  // The read of the absent function counts too, which makes four; the faulting read below leaves
  // the total alone.
  EXPECT_EQ(P.Hardware().TotalReads(), 4u);
  EXPECT_THROW(MmioRead32(0xB0000000), sim::PlatformFault);
  EXPECT_EQ(P.Hardware().TotalReads(), 4u);
}

TEST(Hardware, HubPagesCpuidAndRdRandAreScripted) {
  sim::Platform P;
  P.Hardware().SetHubRegister(0x69, 0, 0x3210);
  EXPECT_EQ(MmioRead32(0xFD690000), 0x3210u);
  P.Hardware().SetCpuid(1, 0x000B06A2, 0, 0, 0);
  UINT32 Eax = 0;
  AsmCpuid(1, &Eax, nullptr, nullptr, nullptr);
  EXPECT_EQ(Eax, 0x000B06A2u);
  EXPECT_THROW(AsmCpuid(0x1F, &Eax, nullptr, nullptr, nullptr), sim::PlatformFault);
  UINT32 Rand = 7;
  EXPECT_THROW(AsmRdRand32(&Rand), sim::PlatformFault) << "a leaf 1 without RDRAND: #UD";
  // The fourth argument is ECX, whose bit 30 in leaf 1 announces RDRAND.
  P.Hardware().SetCpuid(1, 0x000B06A2, 0, 1u << 30, 0);
  // Failing as often as the retry limit uses up every try, so the call returns FALSE and leaves
  // Rand at 7.
  P.Hardware().FailRdRand(fwlib::kRdRandRetryLimit);
  EXPECT_FALSE(AsmRdRand32(&Rand));
  EXPECT_EQ(Rand, 7u);
  // Two failures stay under the limit, so a later try delivers the queued value.
  P.Hardware().FailRdRand(2);
  P.Hardware().QueueRdRand(0xCAFE);
  EXPECT_TRUE(AsmRdRand32(&Rand));
  EXPECT_EQ(Rand, 0xCAFEu);
}

TEST(HobList, GuidHobsSitBetweenThePhitAndTheEndWithLengthsRoundedUp) {
  sim::Platform P;
  constexpr EFI_GUID kHob = EfiGuid("12121212-3434-5656-7878-9A9A9A9A9A9A");
  P.Hobs().AddGuidHob(kHob, {1, 2, 3});
  ASSERT_EQ(P.SystemTable()->ConfigurationTable[0].VendorGuid, gEfiHobListGuid);
  auto *Bytes = static_cast<const UINT8 *>(P.SystemTable()->ConfigurationTable[0].VendorTable);
  EFI_HOB_GENERIC_HEADER Phit, Guid, End;
  std::memcpy(&Phit, Bytes, sizeof(Phit));
  EXPECT_EQ(Phit.HobType, EFI_HOB_TYPE_HANDOFF);
  // HobLength of one HOB is the step to the next.
  std::memcpy(&Guid, Bytes + Phit.HobLength, sizeof(Guid));
  EXPECT_EQ(Guid.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(Guid.HobLength, 32u);  // 24 + 3 rounded up to 8
  // Data starts after the 8-byte generic header and the 16-byte GUID; index 2 is the third byte.
  EXPECT_EQ(Bytes[Phit.HobLength + 24 + 2], 3);
  std::memcpy(&End, Bytes + Phit.HobLength + Guid.HobLength, sizeof(End));
  EXPECT_EQ(End.HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
}

}  // namespace
