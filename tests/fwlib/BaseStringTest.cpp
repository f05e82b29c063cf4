// Safe-string failures, conversions and decimal parsing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fwlib/BaseMemory.h"
#include "fwlib/BaseString.h"

namespace {

// ----- Copies and concatenations: one table for the status rules ----------
struct CopyCase {
  // Names the generated test through INSTANTIATE_TEST_SUITE_P, so it must be unique in the table
  // and hold only letters, digits and underscores.
  const char *Name;
  enum { Cpy, NCpy, Cat, NCat } Operation;
  const char16_t *Initial;  // Destination's contents before the call
  // Counted in characters, not bytes, with the terminating NUL included: "Kelva" needs 6, and 5 is
  // too small.
  UINTN DestMax;
  const char16_t *Source;
  // Counts source characters without the NUL, so a cut copy of 3 still needs a DestMax of 4. Rows
  // for the plain forms leave it 0, and the test does not pass it on.
  UINTN Length;             // for the n forms
  EFI_STATUS Status;
  // Read up to the first NUL. The rows that fail repeat Initial here, because a refused call must
  // leave the destination as it was.
  const char16_t *After;    // Destination's contents after the call
};

// The concatenation rows turn on old length plus added length plus NUL: "Kel" and "vane" need 3 +
// 4 + 1 = 8, so 8 fits and 7 does not. In CatDestinationUnterminated the NUL of "Kelv" sits at
// index 4, outside a DestMax of 4, so the function finds no end within its bound and reports a bad
// buffer rather than a small one.
const CopyCase kCopyCases[] = {
    {"CopyFits", CopyCase::Cpy, u"zz", 6, u"Kelva", 0, EFI_SUCCESS, u"Kelva"},
    {"CopyNeedsRoomForNul", CopyCase::Cpy, u"zz", 5, u"Kelva", 0, EFI_BUFFER_TOO_SMALL, u"zz"},
    {"CopyZeroDestMax", CopyCase::Cpy, u"zz", 0, u"K", 0, EFI_INVALID_PARAMETER, u"zz"},
    {"CopyDestMaxAboveLimit", CopyCase::Cpy, u"zz", kMaxStringLength + 1, u"K", 0, EFI_INVALID_PARAMETER, u"zz"},
    {"NCopyCutsAtLength", CopyCase::NCpy, u"zz", 8, u"Kelvane", 3, EFI_SUCCESS, u"Kel"},
    {"NCopyLengthBelowDestMaxAlwaysFits", CopyCase::NCpy, u"zz", 4, u"Kelvane", 3, EFI_SUCCESS, u"Kel"},
    {"NCopyTooSmall", CopyCase::NCpy, u"zz", 3, u"Kelvane", 3, EFI_BUFFER_TOO_SMALL, u"zz"},
    {"CatFits", CopyCase::Cat, u"Kel", 8, u"vane", 0, EFI_SUCCESS, u"Kelvane"},
    {"CatTooSmallLeavesDestination", CopyCase::Cat, u"Kel", 7, u"vane", 0, EFI_BUFFER_TOO_SMALL, u"Kel"},
    {"CatDestinationUnterminated", CopyCase::Cat, u"Kelv", 4, u"x", 0, EFI_BAD_BUFFER_SIZE, u"Kelv"},
    {"NCatCutsAtLength", CopyCase::NCat, u"Kel", 8, u"vane HTTPS", 4, EFI_SUCCESS, u"Kelvane"},
    {"NCatTooSmall", CopyCase::NCat, u"Kel", 6, u"vane", 4, EFI_BUFFER_TOO_SMALL, u"Kel"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CopyCase; without it a failing row is printed as raw bytes.
void PrintTo(const CopyCase &Case, std::ostream *Out) { *Out << Case.Name; }

// Carries only the parameter. The rows run as suite Table/SafeCopy, while the plain TEST(SafeCopy,
// ...) cases below run as SafeCopy without this fixture, which matters when filtering.
class SafeCopy : public testing::TestWithParam<CopyCase> {};

TEST_P(SafeCopy, StatusAndDestination) {
  const CopyCase &Case = GetParam();
  // Guard characters past DestMax show any write beyond the bound.
  std::u16string Buffer(16, u'#');
  // Copies the NUL as well, hence the + 1, at two bytes per character. Everything behind it stays
  // '#'.
  std::memcpy(Buffer.data(), Case.Initial, (std::char_traits<char16_t>::length(Case.Initial) + 1) * 2);
  const UINTN Max = Case.DestMax;
  EFI_STATUS Status = EFI_SUCCESS;
  switch (Case.Operation) {
    case CopyCase::Cpy: Status = StrCpyS(Buffer.data(), Max, Case.Source); break;
    case CopyCase::NCpy: Status = StrnCpyS(Buffer.data(), Max, Case.Source, Case.Length); break;
    case CopyCase::Cat: Status = StrCatS(Buffer.data(), Max, Case.Source); break;
    case CopyCase::NCat: Status = StrnCatS(Buffer.data(), Max, Case.Source, Case.Length); break;
  }
  EXPECT_EQ(Status, Case.Status);
  EXPECT_EQ(std::u16string(Buffer.c_str()), std::u16string(Case.After));
  const UINTN Initial = std::char_traits<char16_t>::length(Case.Initial) + 1;
  // First index that must still hold '#'. A DestMax of 16 or more says nothing about this
  // 16-character buffer, so the over-limit row uses 8 instead. The set-up itself wrote Initial and
  // its NUL, so the start never falls below that: with DestMax 0 and "zz" the check begins at 3.
  UINTN Written = Max < 16 ? Max : 8;
  if (Written < Initial) Written = Initial;
  for (UINTN I = Written; I < 16; ++I) EXPECT_EQ(Buffer[I], u'#') << "written past DestMax at " << I;
}

INSTANTIATE_TEST_SUITE_P(Table, SafeCopy, testing::ValuesIn(kCopyCases),
                         [](const testing::TestParamInfo<CopyCase> &Info) { return std::string(Info.param.Name); });

TEST(SafeCopy, NullPointersAreInvalid) {
  CHAR16 Buffer[4] = {u'x', 0};
  EXPECT_EQ(StrCpyS(nullptr, 4, u"a"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StrCpyS(Buffer, 4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StrCatS(Buffer, 4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiStrCpyS(nullptr, 4, "a"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Buffer[0], u'x');
}

// The destination counts with its whole DestMax, the source with its text. Copying to Buffer + 2
// with room for 10 covers indexes 2 to 11, which meets the source at 0 to 7; the second call meets
// it from the other side.
TEST(SafeCopy, OverlapIsAccessDeniedAndNothingWritten) {
  CHAR16 Buffer[16] = u"Kelvane";
  EXPECT_EQ(StrCpyS(Buffer + 2, 10, Buffer), EFI_ACCESS_DENIED);
  EXPECT_EQ(StrCpyS(Buffer, 10, Buffer + 2), EFI_ACCESS_DENIED);
  EXPECT_EQ(StrCatS(Buffer, 16, Buffer + 3), EFI_ACCESS_DENIED);
  EXPECT_EQ(std::u16string(Buffer), u"Kelvane");
  // Too small and overlapping: too small is found first.
  CHAR8 Ascii[8] = "abcdef";
  EXPECT_EQ(AsciiStrCpyS(Ascii + 1, 3, Ascii), EFI_BUFFER_TOO_SMALL);
  EXPECT_STREQ(Ascii, "abcdef");
}

// "Kelvane" and its NUL fill all 8 bytes, so appending even one character must fail. The later
// calls build on what the earlier ones left: "HT" plus three characters of "TPS!!" gives "HTTPS".
TEST(SafeCopy, AsciiFormsFollowTheSameRules) {
  CHAR8 Buffer[8] = "zz";
  EXPECT_EQ(AsciiStrCpyS(Buffer, 8, "Kelvane"), EFI_SUCCESS);
  EXPECT_STREQ(Buffer, "Kelvane");
  EXPECT_EQ(AsciiStrCatS(Buffer, 8, "x"), EFI_BUFFER_TOO_SMALL);
  EXPECT_STREQ(Buffer, "Kelvane");
  EXPECT_EQ(AsciiStrnCpyS(Buffer, 8, "HTTPS", 2), EFI_SUCCESS);
  EXPECT_STREQ(Buffer, "HT");
  EXPECT_EQ(AsciiStrnCatS(Buffer, 8, "TPS!!", 3), EFI_SUCCESS);
  EXPECT_STREQ(Buffer, "HTTPS");
}

// ----- Lengths and comparisons --------------------------------------------
TEST(StringLength, BoundedWalks) {
  const CHAR16 Unterminated[3] = {u'a', u'b', u'c'};
  EXPECT_EQ(StrnLenS(Unterminated, 3), 3u);
  // The size is (3 + 1) * 2 = 8 bytes, counting a NUL the array does not have. With unterminated
  // text it is therefore larger than the 6 bytes that can be read.
  EXPECT_EQ(StrnSizeS(Unterminated, 3), 8u);
  EXPECT_EQ(StrnLenS(u"ab", 10), 2u);
  EXPECT_EQ(StrnLenS(nullptr, 10), 0u);
  EXPECT_EQ(StrnLenS(u"ab", 0), 0u);
  EXPECT_EQ(StrLen(u"Kelvane"), 7u);
  EXPECT_EQ(StrSize(u"Kelvane"), 16u);
  // A null string has size 0, not the 2 bytes of an empty string's NUL.
  EXPECT_EQ(StrSize(nullptr), 0u);
  EXPECT_EQ(AsciiStrSize("abc"), 4u);
  EXPECT_EQ(AsciiStrnLenS("abcdef", 4), 4u);
}

// Only the sign of a difference is checked, so callers should not rely on its amount.
TEST(StringCompare, SignAndLength) {
  EXPECT_EQ(StrCmp(u"Kelvane", u"Kelvane"), 0);
  EXPECT_LT(StrCmp(u"Kelvan", u"Kelvane"), 0);
  EXPECT_GT(StrCmp(u"Kelvane HTTPS", u"Kelvane"), 0);
  EXPECT_EQ(StrnCmp(u"Kelvane HTTPS", u"Kelvane", 7), 0);
  // The seventh character decides: the NUL of the shorter string against 'e'. A limit of 6 would
  // make the two equal.
  EXPECT_NE(StrnCmp(u"Kelvan", u"Kelvane", 7), 0);
  EXPECT_EQ(StrnCmp(u"a", u"b", 0), 0);
  // Bytes above 0x7F compare as unsigned.
  EXPECT_GT(AsciiStrCmp("\xE9", "e"), 0);
}

// '[' and '{' differ by 0x20, just as 'A' and 'a' do, so folding by that bit without a letter
// check would wrongly make them equal.
TEST(StringCompare, CaseInsensitiveAscii) {
  EXPECT_EQ(AsciiStriCmp("content-length", "Content-Length"), 0);
  EXPECT_EQ(AsciiStriCmp("CONTENT-LENGTH", "content-length"), 0);
  EXPECT_NE(AsciiStriCmp("Content-Lengt", "Content-Length"), 0);
  // Only letters fold: '[' (0x5B) is not '{' (0x7B).
  EXPECT_NE(AsciiStriCmp("[", "{"), 0);
}

// ----- Conversions ----------------------------------------------------------
TEST(StringConversion, UnicodeToAsciiKeepsTheLowByte) {
  CHAR8 Ascii[8];
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"A\u0142\u00E9", Ascii, 8), EFI_SUCCESS);
  // The cast is needed because CHAR8 may be signed: without it the 0xE9 byte below could compare
  // as a negative number.
  EXPECT_EQ(static_cast<UINT8>(Ascii[0]), 0x41);
  EXPECT_EQ(static_cast<UINT8>(Ascii[1]), 0x42);  // U+0142 loses its high byte
  EXPECT_EQ(static_cast<UINT8>(Ascii[2]), 0xE9);
  EXPECT_EQ(Ascii[3], 0);
  // A conversion that does not fit leaves the destination as it was.
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"abcd", Ascii, 4), EFI_BUFFER_TOO_SMALL);
  // The refused source starts with a small 'a', so the capital left from the first call shows that
  // not even one character was written.
  EXPECT_EQ(Ascii[0], 'A');
}

TEST(StringConversion, AsciiToUnicodeWidensBytesUnsigned) {
  CHAR16 Wide[8];
  EXPECT_EQ(AsciiStrToUnicodeStrS("a\xE9", Wide, 8), EFI_SUCCESS);
  EXPECT_EQ(Wide[0], u'a');
  EXPECT_EQ(Wide[1], 0x00E9);
  EXPECT_EQ(Wide[2], 0);
  // Room is counted in characters here too: "xyz" needs 4 with its NUL.
  EXPECT_EQ(AsciiStrToUnicodeStrS("xyz", Wide, 3), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Wide[0], u'a');
  EXPECT_EQ(AsciiStrToUnicodeStrS(nullptr, Wide, 3), EFI_INVALID_PARAMETER);
}

// ----- Decimal parsing ("Content-Length" values) ---------------------------
struct DecimalCase {
  const char *Name;
  const char *Text;
  EFI_STATUS Status;
  UINT64 Value;
  // Offset of the first character not consumed. Text without digits succeeds with value 0, so only
  // this tells "abc" (0) from "0000" (4).
  UINTN EndOffset;
};

// On overflow the value saturates and the end stays at the digit that did not fit. For
// 18446744073709551616 the first 19 digits fit, and the final 6 would pass the maximum by one, so
// the offset is 19.
const DecimalCase kDecimalCases[] = {
    {"Plain", "1000", EFI_SUCCESS, 1000, 4},
    {"LeadingBlanksAndTabs", " \t 12", EFI_SUCCESS, 12, 5},
    {"LeadingZeros", "000123", EFI_SUCCESS, 123, 6},
    {"BlanksThenZeros", "  007", EFI_SUCCESS, 7, 5},
    {"StopsAtFirstNonDigit", "42abc", EFI_SUCCESS, 42, 2},
    {"TrailingBlankStops", "42 7", EFI_SUCCESS, 42, 2},
    {"NoDigitIsZero", "abc", EFI_SUCCESS, 0, 0},
    {"Empty", "", EFI_SUCCESS, 0, 0},
    {"OnlyZeros", "0000", EFI_SUCCESS, 0, 4},
    {"SignIsNotADigit", "-5", EFI_SUCCESS, 0, 0},
    {"ZeroBeforeBlankIsNotSkippedAsBlank", "0 5", EFI_SUCCESS, 0, 1},
    {"MaxUint64", "18446744073709551615", EFI_SUCCESS, 0xFFFFFFFFFFFFFFFFULL, 20},
    {"OverflowByOne", "18446744073709551616", EFI_UNSUPPORTED, 0xFFFFFFFFFFFFFFFFULL, 19},
    {"OverflowLong", "99999999999999999999999", EFI_UNSUPPORTED, 0xFFFFFFFFFFFFFFFFULL, 19},
    {"ZerosDoNotCountTowardsOverflow", "00000000000000000000018446744073709551615", EFI_SUCCESS,
     0xFFFFFFFFFFFFFFFFULL, 41},
};

void PrintTo(const DecimalCase &Case, std::ostream *Out) { *Out << Case.Name; }

class DecimalParse : public testing::TestWithParam<DecimalCase> {};

TEST_P(DecimalParse, ValueStatusAndEnd) {
  const DecimalCase &Case = GetParam();
  // No row expects 0x5A5A, so the rows with value 0 pass only if the call really stores a zero.
  UINT64 Value = 0x5A5A;
  CHAR8 *End = nullptr;
  EXPECT_EQ(AsciiStrDecimalToUint64S(Case.Text, &End, &Value), Case.Status);
  EXPECT_EQ(Value, Case.Value);
  // Needs End to be set on overflow as well as on success, since both kinds of row check it.
  EXPECT_EQ(static_cast<UINTN>(End - Case.Text), Case.EndOffset);

  // The CHAR16 form follows the same rules.
  std::u16string Wide(Case.Text, Case.Text + std::strlen(Case.Text));
  UINT64 WideValue = 0;
  CHAR16 *WideEnd = nullptr;
  EXPECT_EQ(StrDecimalToUint64S(Wide.c_str(), &WideEnd, &WideValue), Case.Status);
  EXPECT_EQ(WideValue, Case.Value);
  EXPECT_EQ(static_cast<UINTN>(WideEnd - Wide.c_str()), Case.EndOffset);
}

INSTANTIATE_TEST_SUITE_P(Table, DecimalParse, testing::ValuesIn(kDecimalCases),
                         [](const testing::TestParamInfo<DecimalCase> &Info) { return std::string(Info.param.Name); });

// The end pointer is optional, the text and the value pointer are not.
TEST(DecimalParse, NullArgumentsAreInvalid) {
  UINT64 Value = 0;
  EXPECT_EQ(AsciiStrDecimalToUint64S(nullptr, nullptr, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiStrDecimalToUint64S("1", nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiStrDecimalToUint64S("17", nullptr, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 17u);
}

// ----- Memory ----------------------------------------------------------------
TEST(BaseMemory, CopyMemHandlesOverlapBothWays) {
  UINT8 Forward[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  CopyMem(Forward + 2, Forward, 5);
  const UINT8 ExpectForward[8] = {1, 2, 1, 2, 3, 4, 5, 8};
  EXPECT_EQ(std::memcmp(Forward, ExpectForward, 8), 0);
  UINT8 Backward[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  CopyMem(Backward, Backward + 2, 5);
  const UINT8 ExpectBackward[8] = {3, 4, 5, 6, 7, 6, 7, 8};
  EXPECT_EQ(std::memcmp(Backward, ExpectBackward, 8), 0);
}

// Bytes are subtracted as unsigned, first buffer minus second: 0x80 - 0x10 = 0x70. A length of 1
// ends before the differing byte, and a length of 0 compares equal.
TEST(BaseMemory, CompareMemReturnsTheByteDifference) {
  const UINT8 A[3] = {1, 0x80, 3};
  const UINT8 B[3] = {1, 0x10, 3};
  EXPECT_EQ(CompareMem(A, B, 3), 0x70);
  EXPECT_EQ(CompareMem(B, A, 3), -0x70);
  EXPECT_EQ(CompareMem(A, B, 1), 0);
  EXPECT_EQ(CompareMem(A, B, 0), 0);
}

}  // namespace
