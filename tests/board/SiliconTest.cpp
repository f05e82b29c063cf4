// Silicon identification: the root-port probe through the hub's port
// groups, the revision cache and the processor signature.
#include "board/Silicon.h"
#include "tests/board/BoardTestSupport.h"

namespace {

// Simulated silicon is described first, and the identification functions are then asked what they
// make of it. Probe cases are rows of a table that pair a hub and its port register with the
// function the probe should reach and the answer it should give. The remaining tests change
// registers between calls to show which answers are remembered, so they depend on when module
// state and read counters are reset.
struct ProbeCase {
  const char *Name;
  UINT16 HubDeviceId;
  UINT8 Index;
  UINT8 PortId;
  // Index 2 takes bits 8 to 10 of port 0x80, so 0x00000500 names function 5. Index 4 takes bits 0
  // to 2 of port 0x81, so 0x00000003 names function 3.
  UINT32 PortRegister;
  UINT8 Device;
  UINT8 Function;  // where the probe must look
  UINT16 VendorId;
  // Bit 6 decides: 0x0040 answers TRUE, while 0x00BF, with the other seven low bits set, answers
  // FALSE.
  UINT16 Register1A;
  BOOLEAN Expected;
};

void PrintTo(const ProbeCase &Case, std::ostream *Out) { *Out << Case.Name; }

class ProbeRootPortTest : public boardtest::BoardPlatformTest, public ::testing::WithParamInterface<ProbeCase> {};

// The probed function is the one the port's field names; a decoy at
// function 0 answers the opposite, so reading the wrong one shows.
TEST_P(ProbeRootPortTest, ReadsTheMappedFunction) {
  const ProbeCase &Case = GetParam();
  sim::BoardSilicon Silicon;
  Silicon.HubDeviceId = Case.HubDeviceId;
  Silicon.HubPortRegisters = {{Case.PortId, Case.PortRegister}};
  Silicon.RootPorts = {{Case.Device, Case.Function, Case.VendorId, Case.Register1A}};
  // Left out when function 0 is itself the one probed, since the decoy would then contradict it.
  if (Case.Function != 0) Silicon.RootPorts.push_back({Case.Device, 0, 0x8086, static_cast<UINT16>(Case.Expected ? 0 : 0x40)});
  Describe(boardtest::Board(2, 27, Silicon));
  EXPECT_EQ(board::ProbeRootPort(Case.Index), Case.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeRootPortTest,
    ::testing::Values(
        ProbeCase{"Index2Series5FunctionFromBits8To10", 0x5181, 2, 0x80, 0x00000500, 28, 5, 0x8086, 0x0040, TRUE},
        ProbeCase{"Index4FunctionFromBits0To2", 0x7A85, 4, 0x81, 0x00000003, 28, 3, 0x8086, 0x0040, TRUE},
        ProbeCase{"BitClearAnswersFalse", 0x7A00, 2, 0x80, 0x00000200, 28, 2, 0x8086, 0x00BF, FALSE},
        ProbeCase{"NoFunctionThere", 0x7A00, 2, 0x80, 0x00000100, 28, 1, 0xFFFF, 0x0040, FALSE},
        ProbeCase{"UnrecognisedHub", 0x7A40, 2, 0x80, 0x00000000, 28, 0, 0x8086, 0x0040, FALSE}),
    [](const ::testing::TestParamInfo<ProbeCase> &Info) { return std::string(Info.param.Name); });

using SiliconTest = boardtest::BoardPlatformTest;

TEST_F(SiliconTest, HubRevisionIsReadOnceUnlessItReads0xFF) {
  sim::BoardSilicon Silicon;
  Silicon.HubRevision = 0;
  Describe(boardtest::Board(2, 27, Silicon));
  EXPECT_EQ(board::ReadHubRevision(), 0);
  EXPECT_EQ(board::ReadHubRevision(), 0);
  EXPECT_FALSE(board::HubRevisionAtLeast1());
  // Three calls make one read, so a revision of 0 counts as a cached value and not as an empty
  // cache.
  EXPECT_EQ(P.Hardware().ReadCount(board::kHubRevisionRegister), 1u);

  // Drops the cached 0, without which the 0xFF set next would not be read at all.
  board::ResetModuleState();
  P.Hardware().PciConfig().Set8(0, 31, 0, 8, 0xFF);
  P.Hardware().ResetCounters();
  board::ReadHubRevision();
  board::ReadHubRevision();
  EXPECT_EQ(P.Hardware().ReadCount(board::kHubRevisionRegister), 2u);
}

TEST_F(SiliconTest, ProcessorSignatureKeepsFamilyAndModelOnly) {
  Describe(boardtest::Board(2, 27));
  // The F digits in bits 0 to 3, 12 to 15 and 28 to 31 must vanish, leaving B, 6 and A in place.
  P.Hardware().SetCpuid(1, 0xF00BF6AF, 0, 0, 0);
  EXPECT_EQ(board::ReadProcessorSignature(), 0x000B06A0u);
  EXPECT_TRUE(board::ProcessorSignatureMatches());
  P.Hardware().SetCpuid(1, 0x000B06B0, 0, 0, 0);
  EXPECT_FALSE(board::ProcessorSignatureMatches());
}

TEST_F(SiliconTest, HostBridgeReadsAreNotCached) {
  Describe(boardtest::Board(2, 27));
  EXPECT_TRUE(board::HostBridgeByteMatches());
  // Changed after a first successful match, so a remembered answer would still be TRUE.
  P.Hardware().PciConfig().Set8(0, 0, 0, 0xFC, 5);
  EXPECT_FALSE(board::HostBridgeByteMatches());
  EXPECT_FALSE(board::ReadHostBridgeBit());
  P.Hardware().PciConfig().Set32(0, 0, 0, 0xE4, 1u << 23);
  EXPECT_TRUE(board::ReadHostBridgeBit());
}

}  // namespace
