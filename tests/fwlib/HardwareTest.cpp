// The host hardware back end: forwarding, RDRAND retries, and the loud stop
// when no simulated hardware is installed.
#include <gtest/gtest.h>

#include "fwlib/Hardware.h"
#include "fwlib/host/HardwareBackend.h"

namespace {

struct ScriptedHardware final : fwlib::host::HardwareBackend {
  unsigned RdRandFailures = 0;  // attempts that find no entropy before one succeeds
  unsigned RdRandAttempts = 0;
  UINT64 LastAddress = 0;
  UINT8 MmioRead8(UINT64 Address) override { return static_cast<UINT8>((LastAddress = Address) & 0xFF); }
  UINT16 MmioRead16(UINT64 Address) override { return static_cast<UINT16>((LastAddress = Address) & 0xFFFF); }
  UINT32 MmioRead32(UINT64 Address) override { return static_cast<UINT32>(LastAddress = Address); }
  void Cpuid(UINT32 Index, UINT32 SubIndex, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) override {
    *Eax = Index;
    *Ebx = SubIndex;
    *Ecx = 0xC;
    *Edx = 0xD;
  }
  bool RdRand32(UINT32 *Value) override {
    ++RdRandAttempts;
    if (RdRandAttempts <= RdRandFailures) return false;
    *Value = 0x5EED;
    return true;
  }
};

class Hardware : public testing::Test {
 protected:
  void SetUp() override { Previous = fwlib::host::SetHardwareBackend(&Scripted); }
  void TearDown() override { fwlib::host::SetHardwareBackend(Previous); }
  ScriptedHardware Scripted;
  fwlib::host::HardwareBackend *Previous = nullptr;
};

TEST_F(Hardware, ReadsForwardToTheBackend) {
  EXPECT_EQ(MmioRead32(0xC00E0000ULL), 0xC00E0000u);
  EXPECT_EQ(MmioRead16(0xFD0012ABULL), 0x12ABu);
  EXPECT_EQ(MmioRead8(0xC0000008ULL), 0x08u);
  UINT32 Eax = 0, Ebx = 0, Edx = 0;
  EXPECT_EQ(AsmCpuidEx(7, 1, &Eax, &Ebx, nullptr, &Edx), 7u);
  EXPECT_EQ(Eax, 7u);
  EXPECT_EQ(Ebx, 1u);
  EXPECT_EQ(Edx, 0xDu);
  EXPECT_EQ(AsmCpuid(1, nullptr, &Ebx, nullptr, nullptr), 1u);
  EXPECT_EQ(Ebx, 0u);
}

TEST_F(Hardware, RdRandRetriesUpToTheLimit) {
  UINT32 Value = 0;
  Scripted.RdRandFailures = static_cast<unsigned>(fwlib::kRdRandRetryLimit) - 1;
  EXPECT_TRUE(AsmRdRand32(&Value));
  EXPECT_EQ(Value, 0x5EEDu);
  EXPECT_EQ(Scripted.RdRandAttempts, fwlib::kRdRandRetryLimit);

  Scripted.RdRandAttempts = 0;
  Scripted.RdRandFailures = 1000;
  Value = 0x1111;
  EXPECT_FALSE(AsmRdRand32(&Value));
  EXPECT_EQ(Value, 0x1111u) << "a failed draw leaves the value alone";
  EXPECT_EQ(Scripted.RdRandAttempts, fwlib::kRdRandRetryLimit);
  EXPECT_FALSE(AsmRdRand32(nullptr));
}

TEST(HardwareDeathTest, NoBackendIsALoudFailure) {
  fwlib::host::HardwareBackend *Previous = fwlib::host::SetHardwareBackend(nullptr);
  EXPECT_DEATH(MmioRead32(0xC0000000ULL), "MmioRead32\\(0xc0000000\\) with no simulated hardware");
  UINT32 Value = 0;
  EXPECT_DEATH(AsmRdRand32(&Value), "AsmRdRand32");
  fwlib::host::SetHardwareBackend(Previous);
}

}  // namespace
