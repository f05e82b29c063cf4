/*
 * Turns a format string and an array of typed arguments into text in a fixed buffer, with CHAR8
 * and CHAR16 allowed in any mix. The public overloads only choose the character types for
 * FormatCore, which parses one directive at a time, takes the next argument and hands its value to
 * a helper for numbers, strings or GUIDs. The helpers write through one Writer, and the parsing
 * loop ends once that is full. Since arguments carry their kind, one that does not suit its
 * directive prints nothing. PrintToConsole stands apart and sends finished text to the console.
 */
#include "fwlib/Print.h"

#include "fwlib/BaseString.h"
#include "fwlib/Globals.h"

namespace fwlib {
namespace {

constexpr CHAR8 kHexDigits[] = "0123456789ABCDEF";
constexpr CHAR8 kNullString[] = "<null string>";
constexpr CHAR8 kNullGuid[] = "<null guid>";

// Collects output, silently dropping what does not fit, so that a cut
// result is still NUL-terminated and every walk stops once the buffer is full.
template <class OutT>
class Writer {
 public:
  Writer(OutT *Buffer, UINTN Capacity) : Buffer_(Buffer), Capacity_(Capacity) {}
  bool Full() const { return Count_ >= Capacity_; }
  void Put(UINT32 Character) {
    if (Full()) return;
    Buffer_[Count_++] = static_cast<OutT>(Character);
  }
  void Repeat(UINT32 Character, UINTN Times) {
    for (UINTN I = 0; I < Times && !Full(); ++I) Put(Character);
  }
  UINTN Finish() {
    // The capacity must leave out one element of the buffer, so that this write stays inside it
    // even when the writer is full.
    Buffer_[Count_] = 0;
    return Count_;
  }

 private:
  OutT *Buffer_;
  UINTN Capacity_;
  UINTN Count_ = 0;
};

// How one directive pads its field: width, zero or space fill, left or right.
struct FieldPadding {
  bool ZeroPad = false;
  bool LeftJustify = false;
  UINTN Width = 0;
};

template <class OutT>
void PutPadded(Writer<OutT> &Out, const FieldPadding &Padding, const CHAR8 *Sign, const CHAR8 *Digits, UINTN DigitCount) {
  const UINTN SignLength = Sign[0] != 0 ? 1 : 0;
  const UINTN Length = SignLength + DigitCount;
  // For -42 in width 5, Pad is 2. The field becomes two spaces and -42, or -0042 with zero fill,
  // because zeros go between sign and digits. Left justification overrides zero fill and puts the
  // two spaces last.
  const UINTN Pad = Padding.Width > Length ? Padding.Width - Length : 0;
  if (!Padding.LeftJustify && !Padding.ZeroPad) Out.Repeat(' ', Pad);
  if (SignLength != 0) Out.Put(static_cast<UINT8>(Sign[0]));
  if (!Padding.LeftJustify && Padding.ZeroPad) Out.Repeat('0', Pad);
  for (UINTN I = 0; I < DigitCount; ++I) Out.Put(static_cast<UINT8>(Digits[I]));
  if (Padding.LeftJustify) Out.Repeat(' ', Pad);
}

template <class OutT>
void PutNumber(Writer<OutT> &Out, const FieldPadding &Padding, UINT64 Magnitude, bool Negative, UINT32 Base) {
  // A 64-bit value has at most 20 decimal or 16 hexadecimal digits, so 24 places are enough for
  // the bases used here.
  CHAR8 Digits[24];
  UINTN Count = 0;
  // Digits come out lowest first and are stored from the end of the array backwards. The body runs
  // once even for zero, which therefore prints as 0.
  do {
    Digits[sizeof(Digits) - 1 - Count] = kHexDigits[Magnitude % Base];
    Magnitude /= Base;
    ++Count;
  } while (Magnitude != 0);
  PutPadded(Out, Padding, Negative ? "-" : "", Digits + sizeof(Digits) - Count, Count);
}

template <class StrT>
UINTN BoundedLengthOf(const StrT *String, UINTN Max) {
  UINTN Length = 0;
  while (Length < Max && String[Length] != 0) ++Length;
  return Length;
}

template <class OutT, class StrT>
void PutString(Writer<OutT> &Out, const FieldPadding &Padding, const StrT *String) {
  // Only as much of the string is read as the field and the buffer need.
  const UINTN Length = Padding.Width != 0 ? BoundedLengthOf(String, Padding.Width) : 0;
  // Width is a minimum and does not cut the string: "hello" in width 3 is measured as 3, gets no
  // padding and prints in full.
  const UINTN Pad = Padding.Width > Length ? Padding.Width - Length : 0;
  if (!Padding.LeftJustify) Out.Repeat(' ', Pad);
  for (UINTN I = 0; I < kMaxStringLength && String[I] != 0 && !Out.Full(); ++I) {
    // Going through an unsigned type keeps a CHAR8 above 0x7F from being sign-extended into a
    // different wide character.
    Out.Put(sizeof(StrT) == 1 ? static_cast<UINT8>(String[I]) : static_cast<UINT16>(String[I]));
  }
  if (Padding.LeftJustify) Out.Repeat(' ', Pad);
}

template <class OutT>
void PutGuid(Writer<OutT> &Out, const EFI_GUID *Guid) {
  auto Hex = [&Out](UINT64 Value, UINTN Digits) {
    // Leading zeros are kept: 0x1A with 4 digits is shifted by 12, 8, 4 and 0 bits and prints as
    // 001A.
    for (UINTN I = Digits; I-- != 0;) Out.Put(static_cast<UINT8>(kHexDigits[(Value >> (4 * I)) & 0xF]));
  };
  Hex(Guid->Data1, 8);
  Out.Put('-');
  Hex(Guid->Data2, 4);
  Out.Put('-');
  Hex(Guid->Data3, 4);
  Out.Put('-');
  Hex(Guid->Data4[0], 2);
  Hex(Guid->Data4[1], 2);
  Out.Put('-');
  for (UINTN I = 2; I < 8; ++I) Hex(Guid->Data4[I], 2);
}

bool IsInteger(const PrintArg &Arg) {
  // Characters count as integers, so %d, %u and %x accept them and %c accepts numbers.
  return Arg.Kind == PrintArgKind::Signed || Arg.Kind == PrintArgKind::Unsigned || Arg.Kind == PrintArgKind::Character;
}

// The pointer held by a pointer-like argument, read through its own member.
const VOID *AnyPointer(const PrintArg &Arg) {
  switch (Arg.Kind) {
    case PrintArgKind::String16: return Arg.String16;
    case PrintArgKind::String8: return Arg.String8;
    case PrintArgKind::Guid: return Arg.Guid;
    case PrintArgKind::Pointer: return Arg.Pointer;
    default: return nullptr;
  }
}

// A NULL string of the kind a directive expects, or a bare nullptr.
bool IsNullPointer(const PrintArg &Arg, PrintArgKind StringKind) {
  return (Arg.Kind == StringKind || Arg.Kind == PrintArgKind::Pointer) && AnyPointer(Arg) == nullptr;
}

// The value as the directive sees it: 64 bits for %l forms, else the low 32
// bits, as EDK II reads an int from its argument list.
UINT64 RawValue(const PrintArg &Arg, bool Long) {
  const UINT64 Raw = Arg.Kind == PrintArgKind::Signed ? static_cast<UINT64>(Arg.Signed) : Arg.Unsigned;
  // A signed -1 gives FFFFFFFF with %x and sixteen F digits with %lx.
  return Long ? Raw : (Raw & 0xFFFFFFFFULL);
}

template <class OutT, class FmtT>
UINTN FormatCore(OutT *Buffer, UINTN BufferChars, const FmtT *Format, const PrintArg *Args, UINTN ArgCount) {
  if (Buffer == nullptr || BufferChars == 0) return 0;
  // One element is held back for the terminator: with BufferChars 4, the text abcdef is cut to abc
  // and 3 is returned.
  Writer<OutT> Out(Buffer, BufferChars - 1);
  if (Format == nullptr) return Out.Finish();
  UINTN Next = 0;
  for (UINTN Index = 0; Index < kMaxStringLength && Format[Index] != 0 && !Out.Full();) {
    const FmtT Current = Format[Index++];
    if (Current != '%') {
      Out.Put(sizeof(FmtT) == 1 ? static_cast<UINT8>(Current) : static_cast<UINT16>(Current));
      continue;
    }
    FieldPadding Padding;
    for (;; ++Index) {
      // Only zeros ahead of the width are flags. In %010d the first 0 sets zero fill, the 1 ends
      // this loop, and the digit loop then reads 10 as the width.
      if (Format[Index] == '0') {
        Padding.ZeroPad = true;
      } else if (Format[Index] == '-') {
        Padding.LeftJustify = true;
      } else {
        break;
      }
    }
    // Widths beyond the buffer are cut by the writer anyway; the cap only
    // keeps the arithmetic from overflowing.
    while (Format[Index] >= '0' && Format[Index] <= '9') {
      if (Padding.Width < kMaxStringLength) Padding.Width = Padding.Width * 10 + static_cast<UINTN>(Format[Index] - '0');
      ++Index;
    }
    bool Long = false;
    if (Format[Index] == 'l' || Format[Index] == 'L') {
      Long = true;
      ++Index;
    }
    const FmtT Directive = Format[Index];
    // A format that ends inside a directive stops here with Index still on the terminator, so
    // nothing beyond it is read.
    if (Directive == 0) break;
    ++Index;
    if (Directive == '%') {
      Out.Put('%');
      continue;
    }
    // A directive with no argument left prints nothing, but parsing goes on, so later plain text
    // still appears.
    if (Next >= ArgCount || Args == nullptr) continue;
    // The argument is used up even if the directive is unknown or the kind does not suit it, so
    // later directives keep their places.
    const PrintArg &Arg = Args[Next++];
    switch (Directive) {
      case 'd':
        if (!IsInteger(Arg)) break;
        {
          // Without the l flag, the low 32 bits are read as a signed number, so 0xFFFFFFFF becomes
          // -1.
          const INT64 Value = Long ? static_cast<INT64>(RawValue(Arg, true))
                                   : static_cast<INT64>(static_cast<INT32>(static_cast<UINT32>(RawValue(Arg, false))));
          // Negating in unsigned arithmetic also works for the smallest INT64, giving 2^63;
          // negating the signed value would overflow.
          const UINT64 Magnitude = Value < 0 ? 0 - static_cast<UINT64>(Value) : static_cast<UINT64>(Value);
          PutNumber(Out, Padding, Magnitude, Value < 0, 10);
        }
        break;
      case 'u':
        if (IsInteger(Arg)) PutNumber(Out, Padding, RawValue(Arg, Long), false, 10);
        break;
      case 'X':
        // %X pads a width with zeros even without the '0' flag, as EDK II's.
        Padding.ZeroPad = true;
        [[fallthrough]];
      case 'x':
        if (IsInteger(Arg)) PutNumber(Out, Padding, RawValue(Arg, Long), false, 16);
        break;
      case 'c':
        if (IsInteger(Arg)) {
          // The character itself takes one place, so a width of 4 adds three spaces.
          const UINTN Pad = Padding.Width > 1 ? Padding.Width - 1 : 0;
          if (!Padding.LeftJustify) Out.Repeat(' ', Pad);
          Out.Put(static_cast<UINT32>(Arg.Unsigned & 0xFFFF));
          if (Padding.LeftJustify) Out.Repeat(' ', Pad);
        }
        break;
      case 's':
        if (Arg.Kind == PrintArgKind::String16 && Arg.String16 != nullptr) {
          PutString(Out, Padding, Arg.String16);
        } else if (IsNullPointer(Arg, PrintArgKind::String16)) {
          PutString(Out, Padding, kNullString);
        }
        break;
      case 'a':
        if (Arg.Kind == PrintArgKind::String8 && Arg.String8 != nullptr) {
          PutString(Out, Padding, Arg.String8);
        } else if (IsNullPointer(Arg, PrintArgKind::String8)) {
          PutString(Out, Padding, kNullString);
        }
        break;
      case 'g':
        if (Arg.Kind == PrintArgKind::Guid) {
          if (Arg.Guid != nullptr) {
            PutGuid(Out, Arg.Guid);
          } else {
            PutString(Out, Padding, kNullGuid);
          }
        }
        break;
      case 'p':
        // The pointer's value as %lX prints it: no fixed width of its own.
        if (!IsInteger(Arg) && Arg.Kind != PrintArgKind::None) {
          // A null pointer prints as 0, or as 00000000 with a width of 8.
          Padding.ZeroPad = true;
          PutNumber(Out, Padding, reinterpret_cast<UINTN>(AnyPointer(Arg)), false, 16);
        }
        break;
      default:
        break;
    }
  }
  return Out.Finish();
}

}  // namespace

UINTN FormatToBuffer16(CHAR16 *Buffer, UINTN BufferChars, const CHAR16 *Format, const PrintArg *Args, UINTN ArgCount) {
  return FormatCore(Buffer, BufferChars, Format, Args, ArgCount);
}
UINTN FormatToBuffer16(CHAR16 *Buffer, UINTN BufferChars, const CHAR8 *Format, const PrintArg *Args, UINTN ArgCount) {
  return FormatCore(Buffer, BufferChars, Format, Args, ArgCount);
}
UINTN FormatToBuffer8(CHAR8 *Buffer, UINTN BufferChars, const CHAR8 *Format, const PrintArg *Args, UINTN ArgCount) {
  return FormatCore(Buffer, BufferChars, Format, Args, ArgCount);
}
UINTN FormatToBuffer8(CHAR8 *Buffer, UINTN BufferChars, const CHAR16 *Format, const PrintArg *Args, UINTN ArgCount) {
  return FormatCore(Buffer, BufferChars, Format, Args, ArgCount);
}

UINTN PrintToConsole(const CHAR16 *Text, UINTN Length) {
  if (Text == nullptr || Length == 0 || gST == nullptr || gST->ConOut == nullptr) return 0;
  // Length is not passed on, so Text must be NUL-terminated; Length only becomes the return value
  // on success.
  if (EFI_ERROR(gST->ConOut->OutputString(gST->ConOut, Text))) return 0;
  return Length;
}

}  // namespace fwlib
