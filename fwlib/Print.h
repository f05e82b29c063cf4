// Formatted printing into buffers and to the console (EDK II PrintLib and
// UefiLib's Print), with the format string checked against the argument
// types at compile time:
//
//   UnicodeSPrint(Name, sizeof(Name), u"Boot%04X", Number);   // compiles
//   UnicodeSPrint(Name, sizeof(Name), u"Boot%04X", u"text");  // does not
//
// Directives (the same in CHAR16 and CHAR8 formats):
//   %s   CHAR16 string            %a   CHAR8 (ASCII) string
//   %c   one CHAR16 character     %g   EFI_GUID * (registry form, upper case)
//   %d   signed decimal           %u   unsigned decimal
//   %x   hexadecimal              %X   hexadecimal, a width padded with zeros
//                                      as if '0' were given (both print
//                                      upper-case digits, as EDK II's PrintLib)
//   %ld %lu %lx %lX               the same for 64-bit values (L is accepted for l)
//   %p   pointer, as %lX          %%   a percent sign
// Flags and width: '0' pads numbers with zeros, '-' pads on the right (and
// then never with zeros), a decimal width sets the minimum field size
// (%04X, %-10s).
//
// Argument types: %d/%u/%x/%X take any integer, CHAR16 or unscoped enum of at
// most 32 bits, taken as a 32-bit value (%d as INT32, so a UINT32 above
// MAX_INT32 prints negative, as in EDK II); the %l forms take any integer or
// unscoped enum of at most 64 bits (bool and scoped enums need a cast); %s
// takes CHAR16 pointers or arrays, %a CHAR8 ones; a NULL string (or nullptr)
// prints "<null string>". %p takes any pointer.
//
// Output is always NUL-terminated and cut to the buffer; the functions return
// the characters written without the NUL.
#pragma once

#include "uefi/Base.h"

namespace fwlib {

// ---------------------------------------------------------------------------
// The formatting core: a pure function over buffers and an argument array.
// ---------------------------------------------------------------------------
enum class PrintArgKind : UINT8 {
  None,      // no argument (end of list)
  Signed,    // an integer, sign-extended into Signed
  Unsigned,  // an integer, zero-extended into Unsigned
  String16,  // const CHAR16 *
  String8,   // const CHAR8 *
  Character, // CHAR16 in Unsigned
  Guid,      // const EFI_GUID *
  Pointer,   // const VOID *
};

struct PrintArg {
  PrintArgKind Kind;
  UINT8 Bits;  // 8, 16, 32 or 64: the width of the integer passed
  union {
    INT64 Signed;
    UINT64 Unsigned;
    const CHAR16 *String16;
    const CHAR8 *String8;
    const EFI_GUID *Guid;
    const VOID *Pointer;
  };
};

// Formats Format (NUL-terminated) with Args into Buffer of BufferChars
// characters, always NUL-terminated when BufferChars > 0, and returns the
// characters written without the NUL. A directive whose argument is missing
// or of another kind prints nothing (the typed front ends rule that out).
UINTN FormatToBuffer16(CHAR16 *Buffer, UINTN BufferChars, const CHAR16 *Format, const PrintArg *Args, UINTN ArgCount);
UINTN FormatToBuffer16(CHAR16 *Buffer, UINTN BufferChars, const CHAR8 *Format, const PrintArg *Args, UINTN ArgCount);
UINTN FormatToBuffer8(CHAR8 *Buffer, UINTN BufferChars, const CHAR8 *Format, const PrintArg *Args, UINTN ArgCount);
UINTN FormatToBuffer8(CHAR8 *Buffer, UINTN BufferChars, const CHAR16 *Format, const PrintArg *Args, UINTN ArgCount);

// Characters EDK II's Print and AsciiPrint write at most (PcdUefiLibMaxPrintBufferSize).
inline constexpr UINTN kMaxPrintChars = 320;

// Writes the CHAR16 text to gST->ConOut; returns Length, or 0 when there is no
// console or it refuses the text.
UINTN PrintToConsole(const CHAR16 *Text, UINTN Length);

// ---------------------------------------------------------------------------
// Compile-time checking
// ---------------------------------------------------------------------------
namespace print_detail {

template <class T> struct TypeIdentity { using Type = T; };
template <class T> struct RemoveCv { using Type = T; };
template <class T> struct RemoveCv<const T> { using Type = T; };
template <class T> struct RemoveCv<volatile T> { using Type = T; };
template <class T> struct RemoveCv<const volatile T> { using Type = T; };
template <class T> struct RemoveRef { using Type = T; };
template <class T> struct RemoveRef<T &> { using Type = T; };
template <class T> struct RemoveRef<T &&> { using Type = T; };
// Arrays become pointers to const elements; other types lose cv and references.
template <class T> struct DecayImpl { using Type = typename RemoveCv<T>::Type; };
template <class T, UINTN N> struct DecayImpl<T[N]> { using Type = const typename RemoveCv<T>::Type *; };
template <class T> struct DecayImpl<T *> { using Type = const typename RemoveCv<T>::Type *; };
template <class T> using Decay = typename DecayImpl<typename RemoveRef<T>::Type>::Type;

// What a directive may receive.
enum class ArgClass : UINT8 { Other, Int32, Int64, String16, String8, NullPointer, Guid, Pointer, Character };

template <class T> struct IntegerInfo { static constexpr bool Is = false; static constexpr bool Signed = false; };
#define FWLIB_PRINT_INTEGER(Type, IsSigned) \
  template <> struct IntegerInfo<Type> { static constexpr bool Is = true; static constexpr bool Signed = IsSigned; }
FWLIB_PRINT_INTEGER(char, (static_cast<char>(-1) < 0));
FWLIB_PRINT_INTEGER(signed char, true);
FWLIB_PRINT_INTEGER(unsigned char, false);
FWLIB_PRINT_INTEGER(short, true);
FWLIB_PRINT_INTEGER(unsigned short, false);
FWLIB_PRINT_INTEGER(int, true);
FWLIB_PRINT_INTEGER(unsigned int, false);
FWLIB_PRINT_INTEGER(long, true);
FWLIB_PRINT_INTEGER(unsigned long, false);
FWLIB_PRINT_INTEGER(long long, true);
FWLIB_PRINT_INTEGER(unsigned long long, false);
#undef FWLIB_PRINT_INTEGER

template <class T, bool = __is_enum(T)> struct Underlying { using Type = T; };
template <class T> struct Underlying<T, true> { using Type = __underlying_type(T); };
// Scoped enums need an explicit cast; unscoped ones print as their value.
template <class T> concept UnscopedEnum = __is_enum(T) && requires(T Value) { +Value; };
template <class A, class B> struct IsSameImpl { static constexpr bool Value = false; };
template <class A> struct IsSameImpl<A, A> { static constexpr bool Value = true; };
template <class A, class B> inline constexpr bool IsSame = IsSameImpl<A, B>::Value;
template <class T> struct IsPointerImpl { static constexpr bool Value = false; };
template <class T> struct IsPointerImpl<T *> { static constexpr bool Value = true; };
template <class T> inline constexpr bool IsPointer = IsPointerImpl<T>::Value;

template <class T>
consteval ArgClass Classify() {
  if constexpr (IsSame<T, char16_t>) {
    return ArgClass::Character;
  } else if constexpr (IsSame<T, decltype(nullptr)>) {
    return ArgClass::NullPointer;
  } else if constexpr (IsSame<T, const CHAR16 *>) {
    return ArgClass::String16;
  } else if constexpr (IsSame<T, const CHAR8 *>) {
    return ArgClass::String8;
  } else if constexpr (IsSame<T, const EFI_GUID *>) {
    return ArgClass::Guid;
  } else if constexpr (IsPointer<T>) {
    return ArgClass::Pointer;
  } else if constexpr (__is_enum(T)) {
    if constexpr (UnscopedEnum<T>) return sizeof(T) <= 4 ? ArgClass::Int32 : ArgClass::Int64;
    return ArgClass::Other;
  } else if constexpr (IntegerInfo<T>::Is) {
    return sizeof(T) <= 4 ? ArgClass::Int32 : ArgClass::Int64;
  } else {
    return ArgClass::Other;
  }
}

// What the checker found; anything but Ok stops compilation.
enum class FormatError : UINT8 { Ok, UnknownDirective, TooFewArguments, TooManyArguments, ArgumentTypeMismatch, Unterminated };

// Not constexpr: reaching one of these in the consteval constructor makes the
// call ill-formed, and the compiler names the function in its message.
void PrintFormatHasAnUnknownDirective();
void PrintFormatNeedsMoreArguments();
void PrintFormatHasTooManyArguments();
void PrintFormatArgumentDoesNotMatchItsDirective();
void PrintFormatIsNotTerminated();

constexpr bool Accepts(CHAR16 Directive, bool Long, ArgClass Class) {
  switch (Directive) {
    case 'd': case 'u': case 'x': case 'X':
      return Class == ArgClass::Int32 || Class == ArgClass::Character || (Long && Class == ArgClass::Int64);
    case 's': return Class == ArgClass::String16 || Class == ArgClass::NullPointer;
    case 'a': return Class == ArgClass::String8 || Class == ArgClass::NullPointer;
    case 'c': return Class == ArgClass::Character;
    case 'g': return Class == ArgClass::Guid;
    case 'p': return Class == ArgClass::Pointer || Class == ArgClass::String16 || Class == ArgClass::String8 ||
                     Class == ArgClass::Guid || Class == ArgClass::NullPointer;
    default: return false;
  }
}

// Walks the format as the core does and checks each directive's argument.
template <class CharT>
constexpr FormatError CheckFormat(const CharT *Format, UINTN Length, const ArgClass *Classes, UINTN Count) {
  UINTN Next = 0;
  UINTN Index = 0;
  while (Index < Length && Format[Index] != 0) {
    if (Format[Index] != '%') {
      ++Index;
      continue;
    }
    ++Index;
    while (Index < Length && (Format[Index] == '0' || Format[Index] == '-')) ++Index;
    while (Index < Length && Format[Index] >= '0' && Format[Index] <= '9') ++Index;
    bool Long = false;
    if (Index < Length && (Format[Index] == 'l' || Format[Index] == 'L')) {
      Long = true;
      ++Index;
    }
    if (Index >= Length || Format[Index] == 0) return FormatError::UnknownDirective;
    const CHAR16 Directive = static_cast<CHAR16>(Format[Index]);
    ++Index;
    if (Directive == '%') continue;
    if (!Accepts(Directive, Long, ArgClass::Int32) && !Accepts(Directive, Long, ArgClass::Int64) &&
        !Accepts(Directive, Long, ArgClass::String16) && !Accepts(Directive, Long, ArgClass::String8) &&
        !Accepts(Directive, Long, ArgClass::Character) && !Accepts(Directive, Long, ArgClass::Guid) &&
        !Accepts(Directive, Long, ArgClass::Pointer))
      return FormatError::UnknownDirective;
    if (Next >= Count) return FormatError::TooFewArguments;
    if (!Accepts(Directive, Long, Classes[Next])) return FormatError::ArgumentTypeMismatch;
    ++Next;
  }
  if (Index >= Length) return FormatError::Unterminated;
  return Next == Count ? FormatError::Ok : FormatError::TooManyArguments;
}

template <class CharT, class... Args>
constexpr FormatError CheckFormatFor(const CharT *Format, UINTN Length) {
  const ArgClass Classes[sizeof...(Args) + 1] = {Classify<Args>()..., ArgClass::Other};
  return CheckFormat(Format, Length, Classes, sizeof...(Args));
}

template <class T>
PrintArg MakeArg(const T &Value) {
  using D = Decay<T>;
  PrintArg Arg{};
  if constexpr (IsSame<D, char16_t>) {
    Arg.Kind = PrintArgKind::Character;
    Arg.Bits = 16;
    Arg.Unsigned = Value;
  } else if constexpr (IsSame<D, decltype(nullptr)>) {
    Arg.Kind = PrintArgKind::Pointer;
    Arg.Bits = 64;
    Arg.Pointer = nullptr;
  } else if constexpr (IsSame<D, const CHAR16 *>) {
    Arg.Kind = PrintArgKind::String16;
    Arg.String16 = Value;
  } else if constexpr (IsSame<D, const CHAR8 *>) {
    Arg.Kind = PrintArgKind::String8;
    Arg.String8 = Value;
  } else if constexpr (IsSame<D, const EFI_GUID *>) {
    Arg.Kind = PrintArgKind::Guid;
    Arg.Guid = Value;
  } else if constexpr (IsPointer<D>) {
    Arg.Kind = PrintArgKind::Pointer;
    Arg.Pointer = Value;
  } else {
    using I = typename Underlying<D>::Type;
    Arg.Bits = static_cast<UINT8>(sizeof(I) * 8);
    if constexpr (IntegerInfo<I>::Signed) {
      Arg.Kind = PrintArgKind::Signed;
      Arg.Signed = static_cast<INT64>(static_cast<I>(Value));
    } else {
      Arg.Kind = PrintArgKind::Unsigned;
      Arg.Unsigned = static_cast<UINT64>(static_cast<I>(Value));
    }
  }
  return Arg;
}

}  // namespace print_detail

// TRUE when Format (a literal) suits arguments of the given types: what the
// format types below require at compile time, usable in static_assert and
// requires-expressions.
template <class CharT, class... Args, UINTN N>
constexpr bool FormatMatches(const CharT (&Format)[N]) {
  return print_detail::CheckFormatFor<CharT, print_detail::Decay<Args>...>(Format, N) == print_detail::FormatError::Ok;
}

// A format string literal checked against Args when the call compiles.
template <class CharT, class... Args>
class BasicFormatString {
 public:
  template <UINTN N>
  consteval BasicFormatString(const CharT (&Format)[N]) : Text_(Format) {
    using print_detail::FormatError;
    switch (print_detail::CheckFormatFor<CharT, Args...>(Format, N)) {
      case FormatError::Ok: break;
      case FormatError::UnknownDirective: print_detail::PrintFormatHasAnUnknownDirective(); break;
      case FormatError::TooFewArguments: print_detail::PrintFormatNeedsMoreArguments(); break;
      case FormatError::TooManyArguments: print_detail::PrintFormatHasTooManyArguments(); break;
      case FormatError::ArgumentTypeMismatch: print_detail::PrintFormatArgumentDoesNotMatchItsDirective(); break;
      case FormatError::Unterminated: print_detail::PrintFormatIsNotTerminated(); break;
    }
  }
  constexpr const CharT *Text() const { return Text_; }

 private:
  const CharT *Text_;
};

// The argument types appear in a non-deduced context, so they come from the
// arguments alone and the literal converts through the checking constructor.
template <class... Args>
using UnicodeFormat = BasicFormatString<CHAR16, typename print_detail::TypeIdentity<print_detail::Decay<Args>>::Type...>;
template <class... Args>
using AsciiFormat = BasicFormatString<CHAR8, typename print_detail::TypeIdentity<print_detail::Decay<Args>>::Type...>;

}  // namespace fwlib

// ---------------------------------------------------------------------------
// EDK II's print functions. BufferSize is in bytes.
// ---------------------------------------------------------------------------

// CHAR16 format into a CHAR16 buffer; returns characters written without the NUL.
template <class... Args>
UINTN UnicodeSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, fwlib::UnicodeFormat<Args...> Format, const Args &...Arguments) {
  const fwlib::PrintArg Packed[sizeof...(Args) + 1] = {fwlib::print_detail::MakeArg(Arguments)..., fwlib::PrintArg{}};
  if (StartOfBuffer == nullptr) return 0;
  return fwlib::FormatToBuffer16(StartOfBuffer, BufferSize / sizeof(CHAR16), Format.Text(), Packed, sizeof...(Args));
}

// CHAR8 format into a CHAR16 buffer.
template <class... Args>
UINTN UnicodeSPrintAsciiFormat(CHAR16 *StartOfBuffer, UINTN BufferSize, fwlib::AsciiFormat<Args...> Format, const Args &...Arguments) {
  const fwlib::PrintArg Packed[sizeof...(Args) + 1] = {fwlib::print_detail::MakeArg(Arguments)..., fwlib::PrintArg{}};
  if (StartOfBuffer == nullptr) return 0;
  return fwlib::FormatToBuffer16(StartOfBuffer, BufferSize / sizeof(CHAR16), Format.Text(), Packed, sizeof...(Args));
}

// CHAR8 format into a CHAR8 buffer; %s strings keep the low byte of each character.
template <class... Args>
UINTN AsciiSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, fwlib::AsciiFormat<Args...> Format, const Args &...Arguments) {
  const fwlib::PrintArg Packed[sizeof...(Args) + 1] = {fwlib::print_detail::MakeArg(Arguments)..., fwlib::PrintArg{}};
  if (StartOfBuffer == nullptr) return 0;
  return fwlib::FormatToBuffer8(StartOfBuffer, BufferSize, Format.Text(), Packed, sizeof...(Args));
}

// CHAR16 format into a CHAR8 buffer.
template <class... Args>
UINTN AsciiSPrintUnicodeFormat(CHAR8 *StartOfBuffer, UINTN BufferSize, fwlib::UnicodeFormat<Args...> Format, const Args &...Arguments) {
  const fwlib::PrintArg Packed[sizeof...(Args) + 1] = {fwlib::print_detail::MakeArg(Arguments)..., fwlib::PrintArg{}};
  if (StartOfBuffer == nullptr) return 0;
  return fwlib::FormatToBuffer8(StartOfBuffer, BufferSize, Format.Text(), Packed, sizeof...(Args));
}

// Prints to gST->ConOut, cut at kMaxPrintChars (320) characters; returns the
// characters printed, 0 when there is no console or it refuses the text.
template <class... Args>
UINTN Print(fwlib::UnicodeFormat<Args...> Format, const Args &...Arguments) {
  CHAR16 Buffer[fwlib::kMaxPrintChars + 1];
  const UINTN Length = UnicodeSPrint(Buffer, sizeof(Buffer), Format, Arguments...);
  return fwlib::PrintToConsole(Buffer, Length);
}

// CHAR8 format printed to gST->ConOut as Print does.
template <class... Args>
UINTN AsciiPrint(fwlib::AsciiFormat<Args...> Format, const Args &...Arguments) {
  CHAR16 Buffer[fwlib::kMaxPrintChars + 1];
  const UINTN Length = UnicodeSPrintAsciiFormat(Buffer, sizeof(Buffer), Format, Arguments...);
  return fwlib::PrintToConsole(Buffer, Length);
}
