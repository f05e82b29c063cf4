// Boot#### and BootOrder handling: number choice, insertion, refusal, undo,
// listing with clean-up, deletion.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "LibPlatform.h"
#include "LoadOptionTestData.h"
#include "fwlib/BootManagerLib.h"
#include "fwlib/DevicePathLib.h"

namespace {

using fwlibtest::kNvBsRt;
using fwlibtest::LoadOptionBytes;
using fwlibtest::SamplePath;
using Effect = sim::VariableStore::Effect;

// Fixture for tests that drive the boot manager calls against a simulated variable store. A test
// presets variables through Platform, builds options with NewOption, calls the library, then
// checks both the stored variables and the log of writes. The order of writes matters as much as
// the end state, because an interrupted or refused update must not lose the boot order.
class BootManager : public testing::Test {
 protected:
  void SetUp() override { Path = SamplePath(); }

  // A recovery-style option with an unassigned number; freed by the fixture.
  EFI_BOOT_MANAGER_LOAD_OPTION &NewOption(const char16_t *Description = u"Kelvane HTTPS") {
    // EXPECT is used below because ASSERT needs a function returning void, and this one returns a
    // reference.
    Options.emplace_back();
    EXPECT_EQ(EfiBootManagerInitializeLoadOption(&Options.back(), LoadOptionNumberUnassigned, LoadOptionTypeBoot,
                                                 LOAD_OPTION_ACTIVE, Description,
                                                 reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data()),
                                                 nullptr, 0),
              EFI_SUCCESS);
    return Options.back();
  }

  // Puts a valid option straight into the store. This does not show up in Writes(), so tests can
  // still demand an empty log afterwards. BootOrder is left alone: a test that wants the option
  // listed must call SetBootOrder as well.
  void PresetOption(UINT16 Number, const std::u16string &Description) {
    // Room for a name such as Boot002B and its terminator, nine CHAR16 in all.
    CHAR16 Name[16];
    fwlib::LoadOptionVariableName(LoadOptionTypeBoot, Number, Name, 16);
    Platform.SetVar(Name, gEfiGlobalVariableGuid, kNvBsRt, LoadOptionBytes(LOAD_OPTION_ACTIVE, Description, Path, {}));
  }

  void TearDown() override {
    // Runs for options whose add failed too, since the initialised fields belong to the option and
    // not to the stored variable.
    for (auto &Option : Options) EfiBootManagerFreeLoadOption(&Option);
  }

  // Writes() is every SetVariable call the library made, in order.
  const std::vector<sim::VariableStore::Write> &Writes() { return Platform.Variables().Log(); }

  // Declared first, so it is constructed before the other members and destroyed after them.
  fwlibtest::LibPlatform Platform;
  std::vector<UINT8> Path;
  // A deque keeps its elements in place when it grows at the end, so a reference from an earlier
  // NewOption call stays valid after the next one.
  std::deque<EFI_BOOT_MANAGER_LOAD_OPTION> Options;
};

// One row of the number-choice table: the state before the add, the insert position, and the
// number and order expected after it.
struct NumberCase {
  const char *Name;
  // Empty means that the variable is not created at all, not that it exists with no data.
  std::vector<UINT16> BootOrder;
  int BootNext;  // -1: none
  // Index in BootOrder at which the new number goes in. An index beyond the end appends.
  UINTN Position;
  UINT16 Expected;
  std::vector<UINT16> OrderAfter;
};

// The search goes upward from 0 and skips numbers held by BootOrder or BootNext. With order 0, 1,
// 3 the answer is 2; if BootNext already names 2, then 3 is taken as well and the answer is 4.
// With order 5, 7 nothing holds 0, so 0 is chosen.
const NumberCase kNumberCases[] = {
    {"EmptyOrderTakesZero", {}, -1, 0, 0, {0}},
    {"LowestGapAtTheHead", {0, 1, 3}, -1, 0, 2, {2, 0, 1, 3}},
    {"BootNextIsSkipped", {0, 1, 3}, 2, 0, 4, {4, 0, 1, 3}},
    {"UnreferencedNumbersAreFree", {5, 7}, -1, 0, 0, {0, 5, 7}},
    {"PositionInTheMiddle", {0, 1, 3}, -1, 1, 2, {0, 2, 1, 3}},
    {"PositionPastTheEndAppends", {0, 1}, -1, 99, 2, {0, 1, 2}},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of a raw
// byte dump.
void PrintTo(const NumberCase &Case, std::ostream *Out) { *Out << Case.Name; }

// BootManager already derives from testing::Test, so only the parameter interface is added here;
// TestWithParam would bring in a second Test base.
class BootManagerNumbers : public BootManager, public testing::WithParamInterface<NumberCase> {};

TEST_P(BootManagerNumbers, AddPicksTheLowestFreeNumber) {
  const NumberCase &Case = GetParam();
  if (!Case.BootOrder.empty()) Platform.SetBootOrder(Case.BootOrder);
  if (Case.BootNext >= 0) {
    const UINT16 Next = static_cast<UINT16>(Case.BootNext);
    // The number is stored low byte first, so 2 becomes the bytes 2, 0.
    Platform.SetVar(u"BootNext", gEfiGlobalVariableGuid, kNvBsRt, {static_cast<UINT8>(Next), static_cast<UINT8>(Next >> 8)});
  }
  // The option starts with an unassigned number, which asks the library to pick one and store it
  // back in the option.
  EFI_BOOT_MANAGER_LOAD_OPTION &Option = NewOption();
  ASSERT_EQ(EfiBootManagerAddLoadOptionVariable(&Option, Case.Position), EFI_SUCCESS);
  EXPECT_EQ(Option.OptionNumber, Case.Expected);
  EXPECT_EQ(Platform.BootOrder(), Case.OrderAfter);
  EXPECT_EQ(Platform.VarAttributes(u"BootOrder"), kNvBsRt);

  CHAR16 Name[16];
  // The name is built from the expected number, not from the option, so a wrong choice also fails
  // the variable checks below.
  fwlib::LoadOptionVariableName(LoadOptionTypeBoot, Case.Expected, Name, 16);
  EXPECT_EQ(Platform.Var(Name), LoadOptionBytes(LOAD_OPTION_ACTIVE, u"Kelvane HTTPS", Path, {}));
  EXPECT_EQ(Platform.VarAttributes(Name), kNvBsRt);
  // BootOrder first, then the option.
  EXPECT_EQ(Platform.WrittenNames(), (std::vector<std::u16string>{u"BootOrder", Name}));
}

// The row names become part of the test names, so they must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, BootManagerNumbers, testing::ValuesIn(kNumberCases),
                         [](const testing::TestParamInfo<NumberCase> &Info) { return std::string(Info.param.Name); });

// The duplicate check looks at BootOrder alone: no Boot0002 variable exists here, yet number 2 is
// refused because the order lists it.
TEST_F(BootManager, NumberAlreadyInBootOrderWritesNothing) {
  Platform.SetBootOrder({4, 2});
  EFI_BOOT_MANAGER_LOAD_OPTION &Option = NewOption();
  Option.OptionNumber = 2;
  EXPECT_EQ(EfiBootManagerAddLoadOptionVariable(&Option, 0), EFI_ALREADY_STARTED);
  EXPECT_TRUE(Writes().empty());
}

TEST_F(BootManager, AssignedNumberIsUsedAsGiven) {
  Platform.SetBootOrder({0});
  EFI_BOOT_MANAGER_LOAD_OPTION &Option = NewOption();
  // The lowest free number would be 1. A number set by the caller switches the search off, and the
  // name takes it as four upper-case hex digits.
  Option.OptionNumber = 0x1A;
  ASSERT_EQ(EfiBootManagerAddLoadOptionVariable(&Option, 0), EFI_SUCCESS);
  EXPECT_EQ(Platform.BootOrder(), (std::vector<UINT16>{0x1A, 0}));
  EXPECT_TRUE(Platform.HasVar(u"Boot001A"));
}

TEST_F(BootManager, BootNextCountsByItsFirstTwoBytes) {
  Platform.SetBootOrder({1});
  // One byte is no number: 0 stays free.
  Platform.SetVar(u"BootNext", gEfiGlobalVariableGuid, kNvBsRt, {0});
  EFI_BOOT_MANAGER_LOAD_OPTION &First = NewOption();
  ASSERT_EQ(EfiBootManagerAddLoadOptionVariable(&First, 0), EFI_SUCCESS);
  EXPECT_EQ(First.OptionNumber, 0u);
  // A longer BootNext names the number in its first two bytes.
  Platform.SetVar(u"BootNext", gEfiGlobalVariableGuid, kNvBsRt, {2, 0, 3, 0});
  // The order is now 0, 1 and BootNext reserves 2, so the search ends at 3. The trailing bytes 3,
  // 0 reserve nothing; otherwise the result would be 4.
  EFI_BOOT_MANAGER_LOAD_OPTION &Second = NewOption();
  ASSERT_EQ(EfiBootManagerAddLoadOptionVariable(&Second, 0), EFI_SUCCESS);
  EXPECT_EQ(Second.OptionNumber, 3u);
  EXPECT_EQ(Platform.BootOrder(), (std::vector<UINT16>{3, 0, 1}));
}

// A BootOrder that cannot be read just now is not taken as empty: that would
// replace the user's boot order by the new option alone.
TEST_F(BootManager, UnreadableBootOrderWritesNothing) {
  Platform.SetBootOrder({0, 1});
  // The fault is a named local so that it is still in force during the call below; a temporary
  // would end with its own statement.
  fwlibtest::GetVariableFault Unreadable(Platform, u"BootOrder", EFI_DEVICE_ERROR);
  EXPECT_EQ(EfiBootManagerAddLoadOptionVariable(&NewOption(), 0), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Writes().empty());
}

TEST_F(BootManager, AllNumbersTakenIsOutOfResources) {
  // Holds each number from 0 to LoadOptionNumberMax - 1, which leaves the search no gap. The
  // failure must come before BootOrder is touched.
  std::vector<UINT16> Full(LoadOptionNumberMax);
  for (UINTN I = 0; I < Full.size(); ++I) Full[I] = static_cast<UINT16>(I);
  Platform.SetBootOrder(Full);
  EXPECT_EQ(EfiBootManagerAddLoadOptionVariable(&NewOption(), 0), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Writes().empty());
}

// The store is nearly full: the grown BootOrder still fits, a new Boot####
// does not, and the store refuses it with EFI_OUT_OF_RESOURCES.
TEST_F(BootManager, FailedOptionWriteUndoesTheOrder) {
  Platform.SetBootOrder({0, 1});
  // The grown order has 6 bytes of data in place of 4. The option's description alone takes 28
  // bytes, 13 characters and a terminator, which is more than the 16 given here.
  Platform.LimitNonVolatileStore(16);
  EFI_BOOT_MANAGER_LOAD_OPTION &Option = NewOption();
  EXPECT_EQ(EfiBootManagerAddLoadOptionVariable(&Option, 0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Platform.BootOrder(), (std::vector<UINT16>{0, 1}));
  // The chosen number 2 is taken back, so a later add with the same option searches again instead
  // of insisting on a number that was never stored.
  EXPECT_EQ(Option.OptionNumber, LoadOptionNumberUnassigned);
  EXPECT_FALSE(Platform.HasVar(u"Boot0002"));
  // Order written, option refused, order restored, option deleted.
  ASSERT_EQ(Writes().size(), 4u);
  EXPECT_EQ(Platform.WrittenNames(), (std::vector<std::u16string>{u"BootOrder", u"Boot0002", u"BootOrder", u"Boot0002"}));
  EXPECT_EQ(Writes()[1].Result, Effect::Refused);
  EXPECT_EQ(Writes()[1].Status, EFI_OUT_OF_RESOURCES);
  // No attributes and no data is how a variable is deleted through SetVariable. The delete is sent
  // although the option write was refused.
  EXPECT_EQ(Writes()[3].Attributes, 0u);
  EXPECT_TRUE(Writes()[3].Data.empty());
}

TEST_F(BootManager, FailedOptionWriteWithNoEarlierOrderRemovesIt) {
  // Room for a BootOrder of one number and a little more: not for the option.
  Platform.SetBootOrder({0});
  // The size of a one-number order is measured in the store itself, which includes whatever the
  // store adds per variable. The variable is then removed directly, so the log still starts with
  // the library's own first write.
  const UINT64 OrderBytes = Platform.NonVolatileBytesInUse();
  Platform.Variables().Remove(u"BootOrder", gEfiGlobalVariableGuid);
  Platform.LimitNonVolatileStore(OrderBytes + 16);
  EXPECT_EQ(EfiBootManagerAddLoadOptionVariable(&NewOption(), 0), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(Writes().size(), 4u);
  EXPECT_EQ(Writes()[1].Name, u"Boot0000");
  EXPECT_EQ(Writes()[1].Result, Effect::Refused);
  // The order is emptied with its own attributes, then the option deleted.
  EXPECT_EQ(Writes()[2].Name, u"BootOrder");
  // With no earlier order to put back, the undo writes zero bytes, which removes the variable
  // instead of leaving an empty one.
  EXPECT_EQ(Writes()[2].Attributes, kNvBsRt);
  EXPECT_TRUE(Writes()[2].Data.empty());
  EXPECT_FALSE(Platform.HasVar(u"BootOrder"));
  EXPECT_FALSE(Platform.HasVar(u"Boot0000"));
}

TEST_F(BootManager, FailedOrderWriteStopsBeforeTheOption) {
  // A full store: not even BootOrder fits.
  Platform.Variables().SetCapacity(1, 0);
  EXPECT_EQ(EfiBootManagerAddLoadOptionVariable(&NewOption(), 0), EFI_OUT_OF_RESOURCES);
  // One entry: the refused write is logged, and nothing follows because there is no change to undo
  // and no option may exist outside the order.
  EXPECT_EQ(Platform.WrittenNames(), std::vector<std::u16string>{u"BootOrder"});
  EXPECT_EQ(Writes()[0].Status, EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(Platform.HasVar(u"Boot0000"));
}

TEST_F(BootManager, AddRefusesOtherTypesAndNumbers) {
  EFI_BOOT_MANAGER_LOAD_OPTION &Option = NewOption();
  Option.OptionType = LoadOptionTypePlatformRecovery;
  EXPECT_EQ(EfiBootManagerAddLoadOptionVariable(&Option, 0), EFI_INVALID_PARAMETER);
  // The type is made valid again so that the number is the only reason for the next refusal.
  Option.OptionType = LoadOptionTypeBoot;
  Option.OptionNumber = LoadOptionNumberUnassigned + 1;
  EXPECT_EQ(EfiBootManagerAddLoadOptionVariable(&Option, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(EfiBootManagerAddLoadOptionVariable(nullptr, 0), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Writes().empty());
}

TEST_F(BootManager, GetLoadOptionsDropsMissingAndInvalidEntries) {
  Platform.SetBootOrder({1, 2, 3, 4, 5});
  PresetOption(1, u"Windows Boot Manager");
  // 2 is missing; 3 has a description without terminator.
  Platform.SetVar(u"Boot0003", gEfiGlobalVariableGuid, kNvBsRt, {1, 0, 0, 0, 22, 0, 'K', 0});
  PresetOption(4, u"Kelvane HTTPS");
  // 5 cannot be read just now: kept, not deleted.
  PresetOption(5, u"UEFI Shell");
  fwlibtest::GetVariableFault Unreadable(Platform, u"Boot0005", EFI_DEVICE_ERROR);

  // A start value other than the result shows that the call sets the count itself.
  UINTN Count = 99;
  EFI_BOOT_MANAGER_LOAD_OPTION *List = EfiBootManagerGetLoadOptions(&Count, LoadOptionTypeBoot);
  ASSERT_NE(List, nullptr);
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(List[0].OptionNumber, 1u);
  EXPECT_EQ(std::u16string(List[0].Description), u"Windows Boot Manager");
  EXPECT_EQ(List[1].OptionNumber, 4u);
  EXPECT_EQ(std::u16string(List[1].Description), u"Kelvane HTTPS");
  EXPECT_EQ(EfiBootManagerFreeLoadOptions(List, Count), EFI_SUCCESS);

  // 2 and 3 leave the order because they can never be loaded. 5 is missing from the list but keeps
  // its place, since a read error says nothing about the option's content.
  EXPECT_EQ(Platform.BootOrder(), (std::vector<UINT16>{1, 4, 5}));
  EXPECT_FALSE(Platform.HasVar(u"Boot0003"));
  EXPECT_TRUE(Platform.HasVar(u"Boot0005"));
}

TEST_F(BootManager, GetLoadOptionsWithoutBootOrder) {
  // Listing follows BootOrder and does not search the store for names, so an option outside the
  // order is not returned.
  PresetOption(0, u"Unlisted");
  UINTN Count = 7;
  EXPECT_EQ(EfiBootManagerGetLoadOptions(&Count, LoadOptionTypeBoot), nullptr);
  EXPECT_EQ(Count, 0u);
  EXPECT_TRUE(Writes().empty());
}

TEST_F(BootManager, DeleteRemovesTheFirstOccurrenceAndTheVariable) {
  Platform.SetBootOrder({5, 3, 5});
  PresetOption(5, u"Kelvane");
  EXPECT_EQ(EfiBootManagerDeleteLoadOptionVariable(5, LoadOptionTypeBoot), EFI_SUCCESS);
  // Only the first 5 goes: 5, 3, 5 becomes 3, 5. The second call below then removes the other one.
  EXPECT_EQ(Platform.BootOrder(), (std::vector<UINT16>{3, 5}));
  EXPECT_FALSE(Platform.HasVar(u"Boot0005"));
  // The variable is gone now: the order still loses the number, the status
  // is the delete's.
  EXPECT_EQ(EfiBootManagerDeleteLoadOptionVariable(5, LoadOptionTypeBoot), EFI_NOT_FOUND);
  EXPECT_EQ(Platform.BootOrder(), std::vector<UINT16>{3});
  EXPECT_EQ(EfiBootManagerDeleteLoadOptionVariable(3, LoadOptionTypeBoot), EFI_NOT_FOUND);
  // Taking out the last number leaves no data to write, and the variable disappears with it.
  EXPECT_FALSE(Platform.HasVar(u"BootOrder"));
  // Every BootOrder rewrite carries NV+BS+RT, the one that empties it too.
  for (const auto &Write : Writes()) {
    if (Write.Name == u"BootOrder") {
      EXPECT_EQ(Write.Attributes, kNvBsRt);
    }
  }
  ASSERT_GE(Writes().size(), 2u);
  // The last write is the attempt to delete Boot0003; the one before it is the BootOrder write
  // that emptied the order. The order is thus updated before the option is deleted.
  EXPECT_TRUE(Writes()[Writes().size() - 2].Data.empty());
  EXPECT_EQ(EfiBootManagerDeleteLoadOptionVariable(LoadOptionNumberMax, LoadOptionTypeBoot), EFI_INVALID_PARAMETER);
}

TEST_F(BootManager, VariableToLoadOption) {
  PresetOption(0x2B, u"Kelvane PBA");
  EFI_BOOT_MANAGER_LOAD_OPTION Option;
  ASSERT_EQ(EfiBootManagerVariableToLoadOption(u"Boot002B", &Option), EFI_SUCCESS);
  EXPECT_EQ(Option.OptionNumber, 0x2Bu);
  EXPECT_EQ(std::u16string(Option.Description), u"Kelvane PBA");
  EXPECT_EQ(std::memcmp(Option.FilePath, Path.data(), Path.size()), 0);
  // This option is not in the fixture's list, so the test frees it itself before using the
  // structure again.
  EfiBootManagerFreeLoadOption(&Option);
  // The variable Boot002B exists, so the lower-case digit is the only cause: the name is checked
  // before any lookup.
  EXPECT_EQ(EfiBootManagerVariableToLoadOption(u"Boot002b", &Option), EFI_INVALID_PARAMETER);
  EXPECT_EQ(EfiBootManagerVariableToLoadOption(u"Boot0001", &Option), EFI_NOT_FOUND);
  // Only the six bytes before the description are present, with a path length of 4 and nothing
  // behind it.
  Platform.SetVar(u"Boot0009", gEfiGlobalVariableGuid, kNvBsRt, {1, 0, 0, 0, 4, 0});
  EXPECT_EQ(EfiBootManagerVariableToLoadOption(u"Boot0009", &Option), EFI_INVALID_PARAMETER);
}

TEST_F(BootManager, InitializeRefusesBadArgumentsAndCleansUpOnNoMemory) {
  EFI_BOOT_MANAGER_LOAD_OPTION Option;
  const auto *FilePath = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
  EXPECT_EQ(EfiBootManagerInitializeLoadOption(&Option, 0, LoadOptionTypeBoot, 1, nullptr, FilePath, nullptr, 0),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(EfiBootManagerInitializeLoadOption(&Option, 0, LoadOptionTypeBoot, 1, u"K", nullptr, nullptr, 0),
            EFI_INVALID_PARAMETER);
  // Optional data and its size must agree: a size without data is refused here, and data without a
  // size just below.
  EXPECT_EQ(EfiBootManagerInitializeLoadOption(&Option, 0, LoadOptionTypeBoot, 1, u"K", FilePath, nullptr, 4),
            EFI_INVALID_PARAMETER);
  const UINT8 Data[2] = {1, 2};
  EXPECT_EQ(EfiBootManagerInitializeLoadOption(&Option, 0, LoadOptionTypeBoot, 1, u"K", FilePath, Data, 0),
            EFI_INVALID_PARAMETER);
  // Each of the first three allocations fails in turn. Blocks obtained before the failing one must
  // go back to the pool, because the caller gets an error and has nothing to free.
  for (unsigned Nth = 1; Nth <= 3; ++Nth) {
    Platform.Pool().FailAllocation(Nth);
    EXPECT_EQ(EfiBootManagerInitializeLoadOption(&Option, 0, LoadOptionTypeBoot, 1, u"K", FilePath, Data, 2),
              EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(Platform.Pool().Outstanding().empty());
  }
}

}  // namespace
