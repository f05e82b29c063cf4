// The variable rules drivers rely on: sizes reported back, deletion, append,
// attribute mismatches refused, invalid attribute sets, persistence.
#include <gtest/gtest.h>

#include "sim/Platform.h"
#include "sim/Text.h"

namespace {

// OtherVendorsAreNotChecked relies on this GUID being outside the global namespace, where the
// checks on names and contents do not apply.
constexpr EFI_GUID kVendor = EfiGuid("11111111-2222-3333-4444-555555555555");
constexpr UINT32 NV = EFI_VARIABLE_NON_VOLATILE;
constexpr UINT32 BS = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 RT = EFI_VARIABLE_RUNTIME_ACCESS;
// A way of writing and not a property of the variable: AppendCreates writes BS | APPEND and
// expects BS alone to be stored.
constexpr UINT32 APPEND = EFI_VARIABLE_APPEND_WRITE;

using Bytes = std::vector<UINT8>;

// One row: what is stored beforehand, one SetVariable call on "Var", and the status and stored
// state it must end in. The boot-time suite and the one after ExitBootServices share it, so only
// the phase differs between them.
struct SetCase {
  // Becomes the last part of the test's name, so it must be unique within its table and made of
  // letters, digits and underscores.
  const char *Name;
  std::optional<std::pair<UINT32, Bytes>> Existing;
  UINT32 Attributes;
  Bytes Data;
  EFI_STATUS Expected;
  std::optional<std::pair<UINT32, Bytes>> After;  // nullopt: the variable is absent
};

// The fixture class ties a TEST_P body to its tables, which is why the runtime rules, with the
// same row type, have a class of their own.
class SetVariableRules : public ::testing::TestWithParam<SetCase> {};

// Writes "Var" as the case says and checks the status and what is stored.
void WriteAndExpect(sim::Platform &P, const SetCase &C) {
  // Empty Data goes out as size 0 with a null pointer, the form a delete takes; with APPEND set,
  // the same arguments mean that nothing is added.
  EFI_STATUS Status = P.RuntimeServices()->SetVariable(u"Var", &kVendor, C.Attributes, C.Data.size(),
                                                       C.Data.empty() ? nullptr : C.Data.data());
  EXPECT_EQ(Status, C.Expected) << sim::StatusText(Status);
  // The store is read directly and not through GetVariable, which after ExitBootServices answers
  // EFI_NOT_FOUND for a boot-only variable that is still stored. The write-protected rows need to
  // see it.
  auto Stored = P.Variables().Get(u"Var", kVendor);
  // Has to be fatal: once both sides agree on presence, After can be dereferenced whenever Stored
  // holds a value. A failure returns from this helper only, not from the calling test.
  ASSERT_EQ(Stored.has_value(), C.After.has_value());
  if (Stored) {
    EXPECT_EQ(Stored->Attributes, C.After->first);
    EXPECT_EQ(Stored->Data, C.After->second);
  }
}

TEST_P(SetVariableRules, StatusAndStoredState) {
  const SetCase &C = GetParam();
  sim::Platform P;
  // Preset must leave no entry in the log, since the single entry expected below is the write
  // under test.
  if (C.Existing) P.Variables().Preset(u"Var", kVendor, C.Existing->first, C.Existing->second);
  WriteAndExpect(P, C);
  // Fatal, because the next line indexes entry 0. Refused writes are logged too, with the status
  // the caller got.
  ASSERT_EQ(P.Variables().Log().size(), 1u);
  EXPECT_EQ(P.Variables().Log()[0].Status, C.Expected);
}

// Two bytes tell the outcomes apart: replacing with {9} leaves {9}, appending {3} leaves {1, 2,
// 3}, and a refused write leaves {1, 2}.
const std::pair<UINT32, Bytes> kOld{NV | BS | RT, {1, 2}};

// Attributes of 0 delete whatever the stored attributes are, but size 0 with other nonzero
// attributes (BS against NV | BS | RT) is a mismatch and keeps the variable. Size 0 with APPEND is
// no delete: it succeeds and creates nothing, where a plain delete of a missing variable gives
// EFI_NOT_FOUND. Runtime access needs boot access beside it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetVariableRules,
    ::testing::Values(
        SetCase{"Create", std::nullopt, BS, {7}, EFI_SUCCESS, std::pair<UINT32, Bytes>{BS, {7}}},
        SetCase{"Replace", kOld, NV | BS | RT, {9}, EFI_SUCCESS, std::pair<UINT32, Bytes>{NV | BS | RT, {9}}},
        SetCase{"DeleteBySizeZero", kOld, NV | BS | RT, {}, EFI_SUCCESS, std::nullopt},
        SetCase{"DeleteByAttributesZero", kOld, 0, {5}, EFI_SUCCESS, std::nullopt},
        SetCase{"DeleteMissing", std::nullopt, BS, {}, EFI_NOT_FOUND, std::nullopt},
        SetCase{"AppendAddsBytes", kOld, NV | BS | RT | APPEND, {3}, EFI_SUCCESS, std::pair<UINT32, Bytes>{NV | BS | RT, {1, 2, 3}}},
        SetCase{"AppendNothingKeeps", kOld, NV | BS | RT | APPEND, {}, EFI_SUCCESS, kOld},
        SetCase{"AppendCreates", std::nullopt, BS | APPEND, {4}, EFI_SUCCESS, std::pair<UINT32, Bytes>{BS, {4}}},
        SetCase{"AppendEmptyCreatesNothing", std::nullopt, BS | APPEND, {}, EFI_SUCCESS, std::nullopt},
        SetCase{"RewriteOtherAttributesRefused", kOld, BS | RT, {9}, EFI_INVALID_PARAMETER, kOld},
        SetCase{"DeleteOtherAttributesRefused", kOld, BS, {}, EFI_INVALID_PARAMETER, kOld},
        SetCase{"RuntimeWithoutBootRefused", std::nullopt, NV | RT, {1}, EFI_INVALID_PARAMETER, std::nullopt},
        SetCase{"NonVolatileAloneRefused", std::nullopt, NV, {1}, EFI_INVALID_PARAMETER, std::nullopt},
        SetCase{"ReservedBitRefused", std::nullopt, BS | 0x80, {1}, EFI_INVALID_PARAMETER, std::nullopt},
        SetCase{"HardwareErrorRecordRefused", std::nullopt, NV | BS | RT | EFI_VARIABLE_HARDWARE_ERROR_RECORD, {1},
                EFI_INVALID_PARAMETER, std::nullopt}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Writes in the EFI_GLOBAL_VARIABLE namespace after EndOfDxe, each status as OVMF (EDK II
// 202211) answers it from its UEFI shell.
struct GlobalCase {
  const char *Name;
  std::u16string Variable;
  // A pointer, as SetVariable takes it; the rows point at GUIDs of namespace scope, which outlive
  // the copies gtest makes of a row.
  const EFI_GUID *Vendor;
  UINT32 Attributes;
  Bytes Data;
  EFI_STATUS Expected;
};

// Four attribute bytes (1), a two-byte path list length (4), the two-byte terminator of an empty
// description, then the 4-byte end node: 12 bytes. The refused load options below are variations
// of this layout.
const Bytes kLoadOption = {1, 0, 0, 0, 4, 0, 0, 0, 0x7F, 0xFF, 4, 0};  // active, "", end node only

class GlobalVariableChecks : public ::testing::TestWithParam<GlobalCase> {};

TEST_P(GlobalVariableChecks, AfterEndOfDxe) {
  const GlobalCase &C = GetParam();
  sim::Platform P;
  auto Write = [&] {
    return P.RuntimeServices()->SetVariable(C.Variable.c_str(), C.Vendor, C.Attributes, C.Data.size(),
                                            C.Data.empty() ? nullptr : C.Data.data());
  };
  // The signal has to come before the write: until this event even a malformed BootOrder is
  // accepted, as StartAtEndOfDxeAndEndWithTheBoot shows.
  P.SignalEventGroup(gEfiEndOfDxeEventGroupGuid);
  // Fatal, since without the checks in force the rows that expect EFI_SUCCESS would pass for the
  // wrong reason.
  ASSERT_TRUE(P.Variables().AfterEndOfDxe());
  EFI_STATUS Status = Write();
  EXPECT_EQ(Status, C.Expected) << sim::StatusText(Status);
  // Nothing was preset, so a variable found here comes from the row's own write. It must exist
  // exactly when that write succeeded and carried data.
  EXPECT_EQ(P.Variables().Get(C.Variable, *C.Vendor).has_value(), Status == EFI_SUCCESS && !C.Data.empty());
}

const EFI_GUID *const kGlobal = &gEfiGlobalVariableGuid;

// The path list length is tested from both sides: 2 is less than the 4-byte node header, and 8
// runs past the 4 bytes left after the description. BootOrder holds two-byte entries, so 3 bytes
// are refused. BootOrderCopy gives EFI_INVALID_PARAMETER with data but EFI_NOT_FOUND as a delete,
// which shows that a delete skips the name check.
INSTANTIATE_TEST_SUITE_P(
    Cases, GlobalVariableChecks,
    ::testing::Values(
        GlobalCase{"LoadOption", u"Boot7777", kGlobal, NV | BS | RT, kLoadOption, EFI_SUCCESS},
        GlobalCase{"LoadOptionWithOptionalData", u"Boot7777", kGlobal, NV | BS | RT,
                   Bytes{1, 0, 0, 0, 4, 0, 0, 0, 0x7F, 0xFF, 4, 0, 9, 9}, EFI_SUCCESS},
        GlobalCase{"LoadOptionVolatile", u"Boot7777", kGlobal, BS | RT, kLoadOption, EFI_INVALID_PARAMETER},
        GlobalCase{"LowerCaseHexIsNoLoadOption", u"Boot777a", kGlobal, NV | BS | RT, kLoadOption, EFI_INVALID_PARAMETER},
        GlobalCase{"FiveDigitsIsNoLoadOption", u"Boot77777", kGlobal, NV | BS | RT, kLoadOption, EFI_INVALID_PARAMETER},
        GlobalCase{"LoadOptionPathWithoutEnd", u"Boot7777", kGlobal, NV | BS | RT, Bytes{1, 0, 0, 0, 4, 0, 0, 0, 4, 4, 4, 0},
                   EFI_INVALID_PARAMETER},
        GlobalCase{"LoadOptionPathListShorterThanANode", u"Boot7777", kGlobal, NV | BS | RT,
                   Bytes{1, 0, 0, 0, 2, 0, 0, 0, 0x7F, 0xFF, 4, 0}, EFI_INVALID_PARAMETER},
        GlobalCase{"LoadOptionPathListPastTheData", u"Boot7777", kGlobal, NV | BS | RT,
                   Bytes{1, 0, 0, 0, 8, 0, 0, 0, 0x7F, 0xFF, 4, 0}, EFI_INVALID_PARAMETER},
        GlobalCase{"LoadOptionDescriptionNotTerminated", u"Boot7777", kGlobal, NV | BS | RT, Bytes{1, 0, 0, 0, 4, 0, 'A', 0},
                   EFI_INVALID_PARAMETER},
        GlobalCase{"LoadOptionBelowItsHeader", u"Boot7777", kGlobal, NV | BS | RT, Bytes{1, 0, 0, 0, 4}, EFI_INVALID_PARAMETER},
        GlobalCase{"BootOrder", u"BootOrder", kGlobal, NV | BS | RT, Bytes{1, 0, 2, 0}, EFI_SUCCESS},
        GlobalCase{"BootOrderOddSize", u"BootOrder", kGlobal, NV | BS | RT, Bytes{1, 0, 2}, EFI_INVALID_PARAMETER},
        GlobalCase{"BootOrderWithoutRuntime", u"BootOrder", kGlobal, NV | BS, Bytes{1, 0}, EFI_INVALID_PARAMETER},
        GlobalCase{"BootOrderAppendOfOneByte", u"BootOrder", kGlobal, NV | BS | RT | APPEND, Bytes{1}, EFI_INVALID_PARAMETER},
        GlobalCase{"BootNextVolatile", u"BootNext", kGlobal, BS | RT, Bytes{1, 0}, EFI_INVALID_PARAMETER},
        GlobalCase{"BootNextOfThreeBytes", u"BootNext", kGlobal, NV | BS | RT, Bytes{1, 0, 0}, EFI_INVALID_PARAMETER},
        GlobalCase{"BootCurrent", u"BootCurrent", kGlobal, BS | RT, Bytes{1, 0}, EFI_SUCCESS},
        GlobalCase{"BootOptionSupportReadOnly", u"BootOptionSupport", kGlobal, BS | RT, Bytes{1, 0, 0, 0}, EFI_WRITE_PROTECTED},
        GlobalCase{"SecureBootReadOnly", u"SecureBoot", kGlobal, BS | RT, Bytes{1}, EFI_WRITE_PROTECTED},
        GlobalCase{"NameTheSpecificationDoesNotDefine", u"BootOrderCopy", kGlobal, NV | BS | RT, Bytes{1, 0}, EFI_INVALID_PARAMETER},
        GlobalCase{"DeletesAreNotChecked", u"BootOrderCopy", kGlobal, NV | BS | RT, Bytes{}, EFI_NOT_FOUND},
        GlobalCase{"OtherVendorsAreNotChecked", u"BootOrder", &kVendor, NV | BS, Bytes{1, 0, 2}, EFI_SUCCESS}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A plain TEST can share the fixture's name, because the parameterised tests are registered under
// "Cases/GlobalVariableChecks".
TEST(GlobalVariableChecks, StartAtEndOfDxeAndEndWithTheBoot) {
  sim::Platform P;
  // Three bytes, and no RT in the writes below, make this wrong for BootOrder in two ways, so its
  // first acceptance shows that no check was active.
  const Bytes Odd = {1, 0, 2};
  EXPECT_EQ(P.RuntimeServices()->SetVariable(u"BootOrder", &gEfiGlobalVariableGuid, NV | BS, Odd.size(), Odd.data()), EFI_SUCCESS);
  // The step raises the event inside a boot, and the phase is still in force when Boot returns, so
  // the identical second write is refused.
  P.Boot({}, {sim::EndOfDxeStep()});
  EXPECT_EQ(P.RuntimeServices()->SetVariable(u"BootOrder", &gEfiGlobalVariableGuid, NV | BS, Odd.size(), Odd.data()),
            EFI_INVALID_PARAMETER);
  // A new boot starts ahead of its own EndOfDxe, so the flag must not carry over.
  P.StartBoot();
  EXPECT_FALSE(P.Variables().AfterEndOfDxe());
}

TEST(GetVariable, TooSmallReportsSizeAndAttributesAndLeavesDataAlone) {
  sim::Platform P;
  P.Variables().Preset(u"Var", kVendor, BS | RT, {1, 2, 3, 4});
  // The fill value shows whether a refused read touched the buffer.
  UINT8 Buffer[2] = {0xEE, 0xEE};
  UINTN Size = sizeof(Buffer);
  UINT32 Attributes = 0;
  EXPECT_EQ(P.RuntimeServices()->GetVariable(u"Var", &kVendor, &Attributes, &Size, Buffer), EFI_BUFFER_TOO_SMALL);
  // Size now holds the stored length, and the call with the null buffer below depends on that:
  // with a smaller size it could be refused for the size instead.
  EXPECT_EQ(Size, 4u);
  EXPECT_EQ(Attributes, BS | RT);
  EXPECT_EQ(Buffer[0], 0xEE);
  // A big enough size with no buffer is refused rather than written through NULL.
  EXPECT_EQ(P.RuntimeServices()->GetVariable(u"Var", &kVendor, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  UINT8 Full[8] = {};
  // Size is input and output: the buffer's 8 bytes go in, and the 4 stored bytes come back.
  Size = sizeof(Full);
  EXPECT_EQ(P.RuntimeServices()->GetVariable(u"Var", &kVendor, nullptr, &Size, Full), EFI_SUCCESS);
  EXPECT_EQ(Size, 4u);
  EXPECT_EQ(Full[3], 4);
  Size = 8;
  // Names compare by case, so "var" does not find "Var".
  EXPECT_EQ(P.RuntimeServices()->GetVariable(u"var", &kVendor, nullptr, &Size, Full), EFI_NOT_FOUND);
}

TEST(GetNextVariableName, WalksEveryVariableAndReportsTheNeededSize) {
  sim::Platform P;
  P.Variables().Preset(u"NvVariable", kVendor, NV | BS, {1});
  P.Variables().Preset(u"V", kVendor, BS, {1});
  // Four characters take 8 bytes: room for "V" and its terminator, but not for the 22 bytes of
  // "NvVariable". The empty name starts the walk.
  CHAR16 Name[4] = {0};
  UINTN Size = sizeof(Name);
  EFI_GUID Guid{};
  EXPECT_EQ(P.RuntimeServices()->GetNextVariableName(&Size, Name, &Guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Name), u"V");  // the volatile store comes first
  // Size is input and output, so the buffer's full size is set again before each call.
  Size = sizeof(Name);
  EXPECT_EQ(P.RuntimeServices()->GetNextVariableName(&Size, Name, &Guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof(u"NvVariable"));
  // The name passed in must survive the refusal, since it is the position from which the caller
  // repeats the call.
  EXPECT_EQ(std::u16string(Name), u"V");
  // The walk goes on from "V" with a larger buffer. Guid still holds the vendor returned by the
  // first call; name and GUID together give the position.
  CHAR16 Big[32] = u"V";
  Size = sizeof(Big);
  EXPECT_EQ(P.RuntimeServices()->GetNextVariableName(&Size, Big, &Guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Big), u"NvVariable");
  Size = sizeof(Big);
  // EFI_NOT_FOUND after the last variable is the normal end of a walk.
  EXPECT_EQ(P.RuntimeServices()->GetNextVariableName(&Size, Big, &Guid), EFI_NOT_FOUND);
  // A name that does not exist is an invalid starting point.
  CHAR16 Unknown[8] = u"Nope";
  Size = sizeof(Unknown);
  EXPECT_EQ(P.RuntimeServices()->GetNextVariableName(&Size, Unknown, &Guid), EFI_INVALID_PARAMETER);
}

TEST(VariablePersistence, NonVolatileSurvivesAResetAndVolatileDoesNot) {
  sim::Platform P;
  // Size 1 passes the literal's first byte without its terminator.
  EXPECT_EQ(P.RuntimeServices()->SetVariable(u"Kept", &kVendor, NV | BS, 1, "\x01"), EFI_SUCCESS);
  EXPECT_EQ(P.RuntimeServices()->SetVariable(u"Lost", &kVendor, BS, 1, "\x02"), EFI_SUCCESS);
  P.Boot({}, {sim::Step{"reset", [](sim::Platform &M) { M.RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr); }}});
  P.Boot({});
  // With the index at 2, the reads below look at the machine after the reset.
  EXPECT_EQ(P.BootIndex(), 2u);
  EXPECT_TRUE(P.Variables().Get(u"Kept", kVendor).has_value());
  EXPECT_FALSE(P.Variables().Get(u"Lost", kVendor).has_value());
}

// After ExitBootServices, as OVMF's variable driver answers.
class RuntimeSetVariableRules : public ::testing::TestWithParam<SetCase> {};

TEST_P(RuntimeSetVariableRules, StatusAndStoredState) {
  const SetCase &C = GetParam();
  sim::Platform P;
  if (C.Existing) P.Variables().Preset(u"Var", kVendor, C.Existing->first, C.Existing->second);
  // Existing is stored while boot services still run; the write comes after they end. Fatal, since
  // otherwise the row would test the boot-time rules.
  ASSERT_EQ(P.ExitBootServices(), EFI_SUCCESS);
  WriteAndExpect(P, C);
}

// Three kinds of stored variable: without runtime access, without non-volatile storage, and with
// both, the one kind the rows below manage to change.
const std::pair<UINT32, Bytes> kBootOnly{NV | BS, {1}};
const std::pair<UINT32, Bytes> kVolatile{BS | RT, {1}};
const std::pair<UINT32, Bytes> kRuntime{NV | BS | RT, {1}};

// The outcome depends on what is stored: {2} with NV | BS gives EFI_INVALID_PARAMETER when nothing
// is there, EFI_WRITE_PROTECTED over kBootOnly, and EFI_INVALID_PARAMETER over kRuntime, where the
// attributes differ. Attributes of 0 do not lift the protection.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeSetVariableRules,
    ::testing::Values(
        SetCase{"CreateVolatileInvalid", std::nullopt, BS | RT, {2}, EFI_INVALID_PARAMETER, std::nullopt},
        SetCase{"CreateBootOnlyInvalid", std::nullopt, NV | BS, {2}, EFI_INVALID_PARAMETER, std::nullopt},
        SetCase{"CreateNonVolatileRuntime", std::nullopt, NV | BS | RT, {2}, EFI_SUCCESS, std::pair<UINT32, Bytes>{NV | BS | RT, {2}}},
        SetCase{"RewriteBootOnlyProtected", kBootOnly, NV | BS, {2}, EFI_WRITE_PROTECTED, kBootOnly},
        SetCase{"DeleteBootOnlyProtected", kBootOnly, 0, {}, EFI_WRITE_PROTECTED, kBootOnly},
        SetCase{"RewriteVolatileProtected", kVolatile, BS | RT, {2}, EFI_WRITE_PROTECTED, kVolatile},
        SetCase{"RewriteRuntimeOtherAttributesInvalid", kRuntime, NV | BS, {2}, EFI_INVALID_PARAMETER, kRuntime},
        SetCase{"ReplaceRuntime", kRuntime, NV | BS | RT, {2}, EFI_SUCCESS, std::pair<UINT32, Bytes>{NV | BS | RT, {2}}},
        SetCase{"DeleteRuntime", kRuntime, NV | BS | RT, {}, EFI_SUCCESS, std::nullopt},
        SetCase{"DeleteMissing", std::nullopt, NV | BS | RT, {}, EFI_NOT_FOUND, std::nullopt}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// The largest variable of OVMF's 4 MiB build: 0x8400 bytes with the 60-byte
// header, so a name of 8 bytes ("Var" and its terminator) leaves 0x8400 - 68
// bytes of data.
TEST(VariableSize, TheLargestVariableIsThatOfOvmfs4MiBBuild) {
  // 33792 - 60 - 8 = 33724 bytes; each further character in the name would take two more.
  constexpr UINTN kLargestData = 0x8400 - 60 - 8;
  sim::Platform P;
  // One byte above the limit, so that the refused call also has real data behind its whole size.
  Bytes Data(kLargestData + 1, 0x5A);
  EXPECT_EQ(P.RuntimeServices()->SetVariable(u"Var", &kVendor, NV | BS, kLargestData + 1, Data.data()), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(P.Variables().Get(u"Var", kVendor).has_value());
  EXPECT_EQ(P.RuntimeServices()->SetVariable(u"Var", &kVendor, NV | BS, kLargestData, Data.data()), EFI_SUCCESS);
  // An append is held to the same limit, counting what is stored.
  EXPECT_EQ(P.RuntimeServices()->SetVariable(u"Var", &kVendor, NV | BS | APPEND, 1, Data.data()), EFI_INVALID_PARAMETER);
  // The refused append must leave the stored bytes as they were, neither cut nor extended.
  EXPECT_EQ(P.Variables().Get(u"Var", kVendor)->Data.size(), kLargestData);
  UINT64 Storage = 0, Remaining = 0, Largest = 0;
  ASSERT_EQ(P.RuntimeServices()->QueryVariableInfo(NV | BS, &Storage, &Remaining, &Largest), EFI_SUCCESS);
  // The reported maximum counts name and data together: 33732, which is kLargestData plus the 8
  // bytes of the name.
  EXPECT_EQ(Largest, 0x8400u - 60u);
}

// The attributes choose the store: without NV the same name may carry 262144 - 68 = 262076 bytes.
// The steps are again one byte over, an exact fit, and an append to a full variable.
TEST(VariableSize, AVolatileVariableHasTheLargerLimitOfItsOwnStore) {
  // OVMF's 4 MiB build: name + data up to 0x40000 - 60 bytes for a volatile variable.
  constexpr UINTN kLargestData = 0x40000 - 60 - 8;
  sim::Platform P;
  Bytes Data(kLargestData + 1, 0x5A);
  EXPECT_EQ(P.RuntimeServices()->SetVariable(u"Var", &kVendor, BS, kLargestData + 1, Data.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P.RuntimeServices()->SetVariable(u"Var", &kVendor, BS, kLargestData, Data.data()), EFI_SUCCESS);
  EXPECT_EQ(P.RuntimeServices()->SetVariable(u"Var", &kVendor, BS | APPEND, 1, Data.data()), EFI_INVALID_PARAMETER);
  UINT64 Storage = 0, Remaining = 0, Largest = 0;
  ASSERT_EQ(P.RuntimeServices()->QueryVariableInfo(BS, &Storage, &Remaining, &Largest), EFI_SUCCESS);
  // With BS alone the query answers for the volatile store: 262084 bytes for name and data.
  EXPECT_EQ(Largest, 0x40000u - 60u);
}

TEST(VariablePersistence, AfterExitBootServicesOnlyRuntimeVariablesAreVisibleAndWritable) {
  sim::Platform P;
  P.Variables().Preset(u"BootOnly", kVendor, NV | BS, {1});
  P.Variables().Preset(u"Runtime", kVendor, NV | BS | RT, {1});
  ASSERT_EQ(P.ExitBootServices(), EFI_SUCCESS);
  UINT8 Byte;
  // One byte is enough for the stored data, so the EFI_NOT_FOUND below comes from visibility and
  // not from the size.
  UINTN Size = 1;
  EXPECT_EQ(P.RuntimeServices()->GetVariable(u"BootOnly", &kVendor, nullptr, &Size, &Byte), EFI_NOT_FOUND);
  // The hidden variable still counts as existing: creating a new one with NV | BS would give
  // EFI_INVALID_PARAMETER instead.
  EXPECT_EQ(P.RuntimeServices()->SetVariable(u"BootOnly", &kVendor, NV | BS, 1, "\x05"), EFI_WRITE_PROTECTED);
  EXPECT_EQ(P.RuntimeServices()->SetVariable(u"Runtime", &kVendor, NV | BS | RT, 1, "\x05"), EFI_SUCCESS);
}

}  // namespace
