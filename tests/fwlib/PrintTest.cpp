// Formatting: each directive, width and flags, upper-case hex, cutting at the
// buffer end and at the console's 320 characters, NULL strings, and the
// compile-time rejection of mismatched arguments.
#include <gtest/gtest.h>

#include <string>

#include "LibPlatform.h"
#include "fwlib/Print.h"

namespace {

// Each 16-bit unit is cut to one char, which is exact for the ASCII text used in these tests but
// would garble anything beyond it.
std::string Narrow(const std::u16string &Wide) { return std::string(Wide.begin(), Wide.end()); }

template <class... Args>
std::string Format16(fwlib::UnicodeFormat<Args...> Format, const Args &...Arguments) {
  CHAR16 Buffer[128];
  // The size is in bytes, not characters: sizeof gives 256 for the 128 elements. Passing 128 would
  // halve the room.
  const UINTN Length = UnicodeSPrint(Buffer, sizeof(Buffer), Format, Arguments...);
  // Checked for each format that goes through this helper: the returned length counts the
  // characters written, without the NUL.
  EXPECT_EQ(Length, std::char_traits<char16_t>::length(Buffer));
  return Narrow(Buffer);
}

template <class... Args>
std::string Format8(fwlib::AsciiFormat<Args...> Format, const Args &...Arguments) {
  CHAR8 Buffer[128];
  const UINTN Length = AsciiSPrint(Buffer, sizeof(Buffer), Format, Arguments...);
  EXPECT_EQ(Length, std::char_traits<char>::length(Buffer));
  return Buffer;
}

// An unscoped enum converts to an integer by itself and may be printed with %d. The scoped one
// below does not, and serves for the compile-time rejection.
enum PlainEnum { PlainSeven = 7 };
enum class ScopedEnum : UINT32 { One = 1 };
constexpr EFI_GUID kGuid = EfiGuid("93598EAC-C62B-4DBB-9676-E05E8CC38444");

TEST(Print, Directives) {
  const CHAR8 Ascii[] = "host/boot.efi";
  const CHAR16 Wide[] = u"\\EFI\\BOOT";
  // Got owns its text because the helpers return temporaries. The formatting happens while the
  // table is being built; the loop after it only compares, and goes on after a mismatch so that
  // each wrong row is reported.
  const struct {
    std::string Got;
    const char *Expected;
  } Cases[] = {
      {Format16(u"%s", Wide), "\\EFI\\BOOT"},
      {Format16(u"%a", Ascii), "host/boot.efi"},
      {Format16(u"%d", -42), "-42"},
      {Format16(u"%d", static_cast<INT8>(-1)), "-1"},
      {Format16(u"%d", static_cast<UINT32>(0x80000000U)), "-2147483648"},  // taken as INT32
      {Format16(u"%u", 4000000000U), "4000000000"},
      {Format16(u"%lu", 18446744073709551615ULL), "18446744073709551615"},
      {Format16(u"%ld", static_cast<INT64>(-9000000000LL)), "-9000000000"},
      {Format16(u"%x", 0xabcdefU), "ABCDEF"},
      {Format16(u"%X", 0xabcdefU), "ABCDEF"},
      {Format16(u"%x", -1), "FFFFFFFF"},
      {Format16(u"%lx", 0x123456789abcdef0ULL), "123456789ABCDEF0"},
      {Format16(u"%lX", static_cast<UINT8>(0xfe)), "FE"},
      {Format16(u"%c", u'K'), "K"},
      {Format16(u"%g", &kGuid), "93598EAC-C62B-4DBB-9676-E05E8CC38444"},
      {Format16(u"%p", reinterpret_cast<const VOID *>(0x1234)), "1234"},
      {Format16(u"[%8p]", reinterpret_cast<const VOID *>(0x1234)), "[00001234]"},
      {Format16(u"100%%"), "100%"},
      {Format16(u"%d", PlainSeven), "7"},
      {Format16(u"%d %d", INT32(-2147483647 - 1), 2147483647), "-2147483648 2147483647"},
      {Format16(u"Boot%04X", static_cast<UINT16>(0x2a)), "Boot002A"},
      {Format16(u"Boot%04X", static_cast<UINT16>(0xFFFF)), "BootFFFF"},
      {Format16(u"[%5d]", 42), "[   42]"},
      {Format16(u"[%-5d]", 42), "[42   ]"},
      {Format16(u"[%05d]", -42), "[-0042]"},
      {Format16(u"[%08lX]", 0xBEEFULL), "[0000BEEF]"},
      // %X pads a width with zeros by itself; %x with blanks; '-' never with zeros.
      {Format16(u"[%4X]", 0xAU), "[000A]"},
      {Format16(u"[%6lX]", 0xBEEFULL), "[00BEEF]"},
      {Format16(u"[%4x]", 0xAU), "[   A]"},
      {Format16(u"[%-4X]", 0xAU), "[A   ]"},
      {Format16(u"[%2d]", 12345), "[12345]"},
      {Format16(u"[%6s]", u"ab"), "[    ab]"},
      {Format16(u"[%-6a]", "ab"), "[ab    ]"},
      {Format16(u"\r  Downloading...%d%%", 30), "\r  Downloading...30%"},
      {Format16(u"  File Size: %lu Bytes\n", 1000ULL), "  File Size: 1000 Bytes\n"},
      {Format8("%a=%s", "Kelvane", u"HTTPS"), "Kelvane=HTTPS"},
      {Format8("%04x", 0xbU), "000B"},
  };
  // Width counts the sign: -42 in "[%05d]" gives "-0042", five characters in all. A width smaller
  // than the number never cuts it, so 12345 in "%2d" stays whole.
  for (const auto &Case : Cases) EXPECT_EQ(Case.Got, Case.Expected);
}

TEST(Print, NullStringsPrintAMarker) {
  // The null pointers are typed, so that the format check accepts them as arguments for %s, %a and
  // %g. A bare nullptr is accepted for the strings too.
  const CHAR16 *NoWide = nullptr;
  const CHAR8 *NoAscii = nullptr;
  const EFI_GUID *NoGuid = nullptr;
  EXPECT_EQ(Format16(u"%s|%a", NoWide, NoAscii), "<null string>|<null string>");
  EXPECT_EQ(Format16(u"%s", nullptr), "<null string>");
  EXPECT_EQ(Format8("%a", nullptr), "<null string>");
  EXPECT_EQ(Format16(u"%g", NoGuid), "<null guid>");
}

TEST(Print, CutAtTheBufferEndAndAlwaysTerminated) {
  CHAR16 Buffer[8];
  // The filler makes it visible which elements a call wrote and which it left alone.
  for (auto &C : Buffer) C = u'#';
  // 16 bytes hold 7 characters and the NUL.
  EXPECT_EQ(UnicodeSPrint(Buffer, sizeof(Buffer), u"Boot%04X-%s", 0x1234U, u"tail"), 7u);
  // The full text would be "Boot1234-tail", 13 characters. The cut falls inside the number, so a
  // directive's output may be kept in part.
  EXPECT_EQ(std::u16string(Buffer), u"Boot123");
  // An odd byte count rounds down to whole characters.
  for (auto &C : Buffer) C = u'#';
  // Five bytes are two whole characters: one for the "a" and one for the NUL. The odd byte is not
  // used, and the third element keeps its filler.
  EXPECT_EQ(UnicodeSPrint(Buffer, 5, u"abcdef"), 1u);
  EXPECT_EQ(std::u16string(Buffer), u"a");
  EXPECT_EQ(Buffer[2], u'#');
  // Room for the NUL only, and no room at all.
  EXPECT_EQ(UnicodeSPrint(Buffer, 2, u"abc"), 0u);
  EXPECT_EQ(Buffer[0], 0);
  // The call before wrote a NUL here, so the filler is put back. With a size of zero not even the
  // terminator may be written.
  Buffer[0] = u'#';
  EXPECT_EQ(UnicodeSPrint(Buffer, 0, u"abc"), 0u);
  EXPECT_EQ(Buffer[0], u'#');
  EXPECT_EQ(UnicodeSPrint(nullptr, 16, u"abc"), 0u);

  CHAR8 Ascii[4];
  EXPECT_EQ(AsciiSPrint(Ascii, sizeof(Ascii), "%lu", 123456ULL), 3u);
  EXPECT_STREQ(Ascii, "123");
  // A zero-padded field wider than the buffer is cut, not overrun.
  EXPECT_EQ(AsciiSPrint(Ascii, sizeof(Ascii), "%0999999d", 5), 3u);
  // The zeros of the padding come before the digit. The three that fit use up the room, and the 5
  // is never reached.
  EXPECT_STREQ(Ascii, "000");
}

TEST(Print, CoreWithoutTypesIsSafeOnMismatch) {
  // What the typed front ends never pass: missing and mismatched arguments
  // print nothing for their directive, and the rest still formats.
  fwlib::PrintArg Args[2] = {};
  // Kind says which member of the argument is valid. A narrow string is given to %s, which wants a
  // wide one, so nothing is printed for it.
  Args[0].Kind = fwlib::PrintArgKind::String8;
  Args[0].String8 = "x";
  Args[1].Kind = fwlib::PrintArgKind::Unsigned;
  Args[1].Unsigned = 5;
  CHAR16 Buffer[32];
  // The mismatched argument is still used up, so the first %d gets the 5 and the second finds none
  // left. The count is 2 + 3 + 2 = 7. The 32 is the number of elements, where UnicodeSPrint takes
  // bytes.
  EXPECT_EQ(fwlib::FormatToBuffer16(Buffer, 32, u"[%s][%d][%d]", Args, 2), 7u);
  EXPECT_EQ(std::u16string(Buffer), u"[][5][]");
  // The text has ten characters, and the lone percent sign at its end is dropped, which leaves
  // nine.
  EXPECT_EQ(fwlib::FormatToBuffer16(Buffer, 32, u"trailing %", Args, 0), 9u);
  EXPECT_EQ(fwlib::FormatToBuffer16(Buffer, 32, static_cast<const CHAR16 *>(nullptr), Args, 0), 0u);
  EXPECT_EQ(Buffer[0], 0);
}

// ----- Compile-time checking -------------------------------------------------
template <class... Args>
concept BootNumberPrintable = requires { requires fwlib::FormatMatches<CHAR16, Args...>(u"Boot%04X"); };

// The inner "requires" in the concept makes the result of FormatMatches count. Without it the
// concept would merely ask whether the call compiles, and a rejected format could still pass.
static_assert(BootNumberPrintable<UINT16>);
static_assert(BootNumberPrintable<UINT32>);
static_assert(!BootNumberPrintable<const CHAR16 *>, "a string for %X is rejected");
static_assert(!BootNumberPrintable<UINT64>, "a 64-bit value needs %lX");
static_assert(!BootNumberPrintable<>, "a missing argument is rejected");
static_assert(!BootNumberPrintable<UINT16, UINT16>, "an extra argument is rejected");
// A bool is refused although the language would promote it to an integer.
static_assert(!BootNumberPrintable<bool>);
static_assert(!BootNumberPrintable<ScopedEnum>, "a scoped enum needs a cast");
// An array of characters counts as a string of its own width, so a buffer can be passed without a
// cast.
static_assert(fwlib::FormatMatches<CHAR16, CHAR16[8]>(u"%s"));
static_assert(!fwlib::FormatMatches<CHAR16, CHAR8[8]>(u"%s"), "ASCII text for %s is rejected");
static_assert(!fwlib::FormatMatches<CHAR8, const CHAR16 *>("%a"), "CHAR16 text for %a is rejected");
static_assert(!fwlib::FormatMatches<CHAR8, int *>("%d"), "a pointer for %d is rejected");
static_assert(!fwlib::FormatMatches<CHAR8, int>("%q"), "an unknown directive is rejected");
static_assert(!fwlib::FormatMatches<CHAR8>("50%"), "a lone percent sign is rejected");

// ----- The console -------------------------------------------------------------
TEST(Print, ConsoleOutputIsCutAt320Characters) {
  fwlibtest::LibPlatform Platform;
  const std::string Long(400, 'x');
  // The result is the number of characters shown, 320, not the 400 that were asked for.
  EXPECT_EQ(AsciiPrint("%a", Long.c_str()), 320u);
  EXPECT_EQ(Platform.Console().Text(), std::u16string(320, u'x'));

  const std::u16string Wide(319, u'y');
  // The text would be 319 + 2 = 321 characters, one too many, so the number loses its second digit
  // and ends as "1".
  EXPECT_EQ(Print(u"%s%d", Wide.c_str(), 12), 320u);
  // The console's text accumulates over calls, so the 320 characters of the first print are
  // skipped.
  EXPECT_EQ(Platform.Console().Text().substr(320), Wide + u"1");
}

// A console that refuses every string, as a device in error does.
EFI_STATUS EFIAPI RefuseOutput(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *) { return EFI_DEVICE_ERROR; }

TEST(Print, ConsoleRefusalOrAbsencePrintsNothing) {
  fwlibtest::LibPlatform Platform;
  Platform.Console().ConOut()->OutputString = RefuseOutput;
  // The text is formatted, but the device refuses it, so the count is 0 and not the length of the
  // string.
  EXPECT_EQ(Print(u"URI: %s\n", u"https://host/boot.efi"), 0u);
  EXPECT_EQ(Print(u""), 0u);
  // Without a console there is no protocol to call, so Print must test the pointer before using it
  // and return 0.
  Platform.SystemTable()->ConOut = nullptr;
  EXPECT_EQ(Print(u"x"), 0u);
}

}  // namespace
