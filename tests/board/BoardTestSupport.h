// A board on the simulated platform in a few lines, and the driver as the
// loader sees it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "board/ModuleState.h"
#include "board/SetupOverride.h"
#include "sim/BoardPlatform.h"
#include "sim/Platform.h"
#include "sim/Text.h"

namespace boardtest {

inline sim::DriverImage BoardConfigDxeImage() { return {"BoardConfigDxe", board::BoardConfigDxeEntry, board::ResetModuleState}; }

// Silicon with every override condition false.
inline sim::BoardSilicon SiliconWithoutConditions() {
  sim::BoardSilicon Silicon;
  Silicon.CpuidLeaf1Eax = 0x000906A3;
  Silicon.HostBridgeByte = 0;
  Silicon.HubRevision = 0;
  return Silicon;
}

inline sim::BoardDescription Board(UINT8 Family, UINT16 BoardId, sim::BoardSilicon Silicon = {}) {
  sim::BoardDescription Description;
  Description.Family = Family;
  Description.BoardId = BoardId;
  Description.Silicon = Silicon;
  return Description;
}

// One PCD set as the ordered log shows it; Value nullopt matches any value
// (pool addresses).
struct PcdWrite {
  sim::PcdDatabase::Width Used;
  UINTN Token;
  std::optional<UINT64> Value;
};

inline std::string Describe(const PcdWrite &Write) {
  std::string Text = std::string(sim::PcdWidthName(Write.Used)) + "(" + std::to_string(Write.Token) + ")";
  return Write.Value ? Text + " = " + std::to_string(*Write.Value) : Text + " = <address>";
}

// A platform with the board described and the library pointed at it; the
// driver is loaded by LoadDriver, the hook run by CompleteEnumeration.
class BoardPlatformTest : public ::testing::Test {
 protected:
  void Describe(const sim::BoardDescription &Description) {
    sim::DescribeBoard(P, Description);
    board::ResetModuleState();
    fwlib::LibInitialize(P.CoreImageHandle(), P.SystemTable());
  }

  sim::ImageLoad LoadDriver() { return P.LoadImage(BoardConfigDxeImage()); }

  // Installs the enumeration-complete marker and returns the pool serial
  // from before it, so a test can tell the hook's allocations apart.
  UINT64 CompleteEnumeration() {
    const UINT64 Before = P.Pool().AllocationCount();
    sim::InstallPciEnumerationComplete(P);
    return Before;
  }

  // Loads the driver and runs its post-enumeration hook.
  UINT64 RunHook() {
    LoadDriver();
    return CompleteEnumeration();
  }

  std::vector<sim::PcdDatabase::SetAttempt> SetsThisBoot() {
    std::vector<sim::PcdDatabase::SetAttempt> Sets;
    for (const auto &Set : P.Pcd().Log())
      if (Set.Boot == P.BootIndex()) Sets.push_back(Set);
    return Sets;
  }

  // Compares the ordered set log of this boot with a table.
  void ExpectPcdWrites(const std::vector<PcdWrite> &Expected) {
    const auto Sets = SetsThisBoot();
    std::string Actual;
    for (const auto &Set : Sets) Actual += "  " + sim::DescribePcdSet(P, Set) + "\n";
    ASSERT_EQ(Sets.size(), Expected.size()) << "sets this boot:\n" << Actual;
    for (std::size_t I = 0; I < Expected.size(); ++I) {
      SCOPED_TRACE("write " + std::to_string(I) + ": expected " + boardtest::Describe(Expected[I]));
      EXPECT_EQ(Sets[I].Used, Expected[I].Used) << Actual;
      EXPECT_EQ(Sets[I].Token, Expected[I].Token) << Actual;
      EXPECT_EQ(Sets[I].Status, EFI_SUCCESS) << Actual;
      if (Expected[I].Value) {
        EXPECT_EQ(Sets[I].Value, *Expected[I].Value) << Actual;
      }
    }
  }

  // Pool blocks allocated after Serial that are still live.
  std::vector<sim::PoolStore::Block> LiveSince(UINT64 Serial) {
    std::vector<sim::PoolStore::Block> Blocks;
    for (const auto &Block : P.Pool().Outstanding())
      if (Block.Serial > Serial) Blocks.push_back(Block);
    return Blocks;
  }

  // The addresses of the override lists published this boot.
  std::set<UINT64> PublishedListAddresses() {
    std::set<UINT64> Addresses;
    for (const sim::OverrideVariable *Variable : sim::kOverrideVariables)
      if (auto List = sim::ReadPublishedOverrides(P, *Variable)) Addresses.insert(List->Address);
    return Addresses;
  }

  sim::Platform P;
};

}  // namespace boardtest

namespace boardtest {
// Driver-side items as the platform's readers see them, for comparing what a
// test handed the driver with what the driver published.
inline std::vector<sim::OverrideItem> AsPublished(const std::vector<board::SetupOverrideItem> &Items) {
  std::vector<sim::OverrideItem> Published;
  for (const auto &Item : Items) Published.push_back({Item.Width, Item.Offset, Item.Value});
  return Published;
}
}  // namespace boardtest

namespace sim {
inline void PrintTo(const OverrideItem &Item, std::ostream *Out) {
  *Out << "{w" << Item.Width << " " << Item.Offset << ":" << Item.Value << "}";
}
}  // namespace sim

// Items compare whole in expectations.
namespace board {
inline bool operator==(const SetupOverrideItem &A, const SetupOverrideItem &B) {
  return A.Width == B.Width && A.Offset == B.Offset && A.Value == B.Value;
}
inline void PrintTo(const SetupOverrideItem &Item, std::ostream *Out) {
  *Out << "{w" << Item.Width << " " << Item.Offset << ":" << Item.Value << "}";
}
}  // namespace board
