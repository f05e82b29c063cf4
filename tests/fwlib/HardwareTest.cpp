// The host hardware back end: forwarding to the simulated hardware, RDRAND
// retries, and the loud stop when no simulated hardware is installed.
#include <gtest/gtest.h>

#include "fwlib/Hardware.h"
#include "fwlib/host/HardwareBackend.h"
#include "sim/Platform.h"

namespace {

using sim::ConfigSpace;
using sim::HardwareModel;

TEST(Hardware, ReadsForwardToTheBackend) {
  sim::Platform Platform;
  HardwareModel &Hw = Platform.Hardware();
  Hw.PciConfig().Set32(0, 0x1C, 0, 0x00, 0x12345678);
  Hw.PciConfig().Set8(0, 0, 0, 0x08, 0x2A);
  Hw.SetHubRegister(0x69, 0x10, 0xBEEF1234);
  // Each read reaches the back end once, at the address and width asked for.
  EXPECT_EQ(MmioRead32(0xC00E0000ULL), 0x12345678u);
  EXPECT_EQ(MmioRead16(HardwareModel::HubRegisterAddress(0x69, 0x12)), 0xBEEFu);
  EXPECT_EQ(MmioRead8(ConfigSpace::Address(0, 0, 0, 0, 0x08)), 0x2Au);
  EXPECT_EQ(Hw.ReadCount(0xC00E0000ULL), 1u);
  EXPECT_EQ(Hw.ReadCount(HardwareModel::HubRegisterAddress(0x69, 0x12)), 1u);
  EXPECT_EQ(Hw.ReadCount(ConfigSpace::Address(0, 0, 0, 0, 0x08)), 1u);
  EXPECT_EQ(Hw.TotalReads(), 3u);

  // CPUID passes leaf and sub-leaf; AsmCpuid asks for sub-leaf 0.
  Hw.SetCpuidEx(7, 0, 0x70, 0x71, 0x72, 0x73);
  Hw.SetCpuidEx(7, 1, 0xA, 0xB, 0xC, 0xD);
  Hw.SetCpuid(1, 0x000B06A2, 0x999, 0, 0);
  Hw.SetCpuidEx(1, 0, 0x000B06A2, 0x100, 0, 0);
  UINT32 Eax = 0, Ebx = 0, Edx = 0;
  EXPECT_EQ(AsmCpuidEx(7, 1, &Eax, &Ebx, nullptr, &Edx), 7u);
  EXPECT_EQ(Eax, 0xAu);
  EXPECT_EQ(Ebx, 0xBu);
  EXPECT_EQ(Edx, 0xDu);
  EXPECT_EQ(AsmCpuid(1, nullptr, &Ebx, nullptr, nullptr), 1u);
  EXPECT_EQ(Ebx, 0x100u);
  EXPECT_EQ(Hw.CpuidCount(), 2u);
}

TEST(Hardware, RdRandRetriesUpToTheLimit) {
  sim::Platform Platform;
  HardwareModel &Hw = Platform.Hardware();
  UINT32 Value = 0;
  Hw.FailRdRand(static_cast<unsigned>(fwlib::kRdRandRetryLimit) - 1);
  Hw.QueueRdRand(0x5EED);
  EXPECT_TRUE(AsmRdRand32(&Value));
  EXPECT_EQ(Value, 0x5EEDu);
  EXPECT_EQ(Hw.RdRandCount(), fwlib::kRdRandRetryLimit);

  Hw.ResetCounters();
  Hw.FailRdRand(1000);
  Value = 0x1111;
  EXPECT_FALSE(AsmRdRand32(&Value));
  EXPECT_EQ(Value, 0x1111u) << "a failed draw leaves the value alone";
  EXPECT_EQ(Hw.RdRandCount(), fwlib::kRdRandRetryLimit);
  EXPECT_FALSE(AsmRdRand32(nullptr));
  EXPECT_EQ(Hw.RdRandCount(), fwlib::kRdRandRetryLimit) << "no draw for a NULL destination";
}

// Without RDRAND in CPUID leaf 1 the instruction would fault: the random
// number source says no without executing it.
TEST(Hardware, NoRandomNumberFromAProcessorWithoutRdRand) {
  sim::Platform Platform;
  HardwareModel &Hw = Platform.Hardware();
  UINT32 Value = 0x1111;
  EXPECT_TRUE(GetRandomNumber32(&Value));
  EXPECT_EQ(Hw.RdRandCount(), 1u);
  Hw.ResetCounters();
  Hw.SetCpuid(1, 0x000906EA, 0x00100800, 0x7FFAFBFF & ~(1u << 30), 0xBFEBFBFF);
  Value = 0x1111;
  EXPECT_FALSE(GetRandomNumber32(&Value));
  EXPECT_EQ(Value, 0x1111u);
  EXPECT_EQ(Hw.RdRandCount(), 0u);
  EXPECT_EQ(Hw.CpuidCount(), 1u);
  EXPECT_THROW(AsmRdRand32(&Value), sim::PlatformFault) << "the instruction itself faults there";
  EXPECT_FALSE(GetRandomNumber32(nullptr));
}

TEST(HardwareDeathTest, NoBackendIsALoudFailure) {
  fwlib::host::HardwareBackend *Previous = fwlib::host::SetHardwareBackend(nullptr);
  EXPECT_DEATH(MmioRead32(0xC0000000ULL), "MmioRead32\\(0xc0000000\\) with no simulated hardware");
  UINT32 Value = 0;
  EXPECT_DEATH(AsmRdRand32(&Value), "AsmRdRand32");
  fwlib::host::SetHardwareBackend(Previous);
}

}  // namespace
