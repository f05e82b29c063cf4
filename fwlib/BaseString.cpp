/*
 * Implements the CHAR16 and CHAR8 string functions over shared templates, so both widths follow
 * the same bounds and failure rules. Copying, appending and converting first check pointers and
 * limits, then measure the source, test fit and overlap, and write last, which is why a failed
 * call leaves the destination alone. Lengths come from a scan that stops at a limit, and
 * comparisons take a null string as empty. No state is kept between calls.
 */
#include "fwlib/BaseString.h"

namespace {

// The limit is tested before the character is read, so String[MaxSize] is not touched. A result
// equal to MaxSize therefore means that no NUL was found within the limit.
template <class CharT>
UINTN BoundedLength(const CharT *String, UINTN MaxSize) {
  if (String == nullptr || MaxSize == 0) return 0;
  UINTN Length = 0;
  while (Length < MaxSize && String[Length] != 0) ++Length;
  return Length;
}

// One character is added for the NUL even when none was found: five CHAR16 without a NUL and
// MaxSize 5 give 12 bytes, two more than were looked at.
template <class CharT>
UINTN BoundedSize(const CharT *String, UINTN MaxSize) {
  if (String == nullptr || MaxSize == 0) return 0;
  return (BoundedLength(String, MaxSize) + 1) * sizeof(CharT);
}

// A NULL string compares as "", so a caller's missing string cannot crash here.
template <class CharT>
const CharT *OrEmpty(const CharT *String) {
  // Static storage keeps the returned pointer valid after this function ends.
  static constexpr CharT Empty[1] = {0};
  return String != nullptr ? String : Empty;
}

template <class CharT>
INTN Difference(CharT First, CharT Second) {
  // Characters compare as unsigned, so a byte above 0x7F sorts after ASCII.
  if constexpr (sizeof(CharT) == 1) {
    return static_cast<INTN>(static_cast<UINT8>(First)) - static_cast<INTN>(static_cast<UINT8>(Second));
  } else {
    return static_cast<INTN>(static_cast<UINT16>(First)) - static_cast<INTN>(static_cast<UINT16>(Second));
  }
}

// Index stops at Length - 1 at the latest, and the characters there decide the result. "abcd"
// against "abcx" with Length 3 stops at index 2, where 'c' equals 'c', and gives 0. When one
// string ends first, its NUL is compared with the other's character, so the shorter string sorts
// first.
template <class CharT>
INTN Compare(const CharT *First, const CharT *Second, UINTN Length) {
  if (Length == 0) return 0;
  First = OrEmpty(First);
  Second = OrEmpty(Second);
  UINTN Index = 0;
  while (First[Index] != 0 && Second[Index] != 0 && First[Index] == Second[Index] && Index + 1 < Length) ++Index;
  return Difference(First[Index], Second[Index]);
}

// Treats both regions as half-open byte ranges, so regions that merely touch do not overlap.
// Comparing the distance between the starts avoids computing end addresses, which could wrap.
bool Overlap(const VOID *First, UINTN FirstBytes, const VOID *Second, UINTN SecondBytes) {
  const UINTN A = reinterpret_cast<UINTN>(First);
  const UINTN B = reinterpret_cast<UINTN>(Second);
  return (A <= B && B - A < FirstBytes) || (B < A && A - B < SecondBytes);
}

EFI_STATUS CheckDestination(const VOID *Destination, UINTN DestMax, const VOID *Source) {
  if (Destination == nullptr || Source == nullptr) return EFI_INVALID_PARAMETER;
  if (DestMax == 0 || DestMax > kMaxStringLength) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// Copies at most Length characters of Source and a NUL, converting each
// character by keeping its low bits: the shared body of the copy functions
// and of both conversions.
template <class DestT, class SourceT>
EFI_STATUS CopyBounded(DestT *Destination, UINTN DestMax, const SourceT *Source, UINTN Length) {
  EFI_STATUS Status = CheckDestination(Destination, DestMax, Source);
  if (EFI_ERROR(Status)) return Status;
  if (Length > kMaxStringLength) return EFI_INVALID_PARAMETER;
  // The scan goes no further than the smaller limit. With DestMax 4, "abc" measures 3 and leaves
  // room for its NUL, while "abcd" measures 4 and is refused below. With Length 3, "abcd" also
  // measures 3 and is copied as "abc".
  const UINTN SourceLength = BoundedLength(Source, DestMax < Length ? DestMax : Length);
  if (DestMax <= Length && DestMax <= SourceLength) return EFI_BUFFER_TOO_SMALL;
  // The destination counts with its full capacity, not just the part to be written. Sizes are in
  // bytes because the two character types can differ in width.
  if (Overlap(Destination, DestMax * sizeof(DestT), Source, (SourceLength + 1) * sizeof(SourceT))) return EFI_ACCESS_DENIED;
  for (UINTN Index = 0; Index < SourceLength; ++Index) Destination[Index] = static_cast<DestT>(Source[Index]);
  Destination[SourceLength] = 0;
  return EFI_SUCCESS;
}

template <class CharT>
EFI_STATUS CatBounded(CharT *Destination, UINTN DestMax, const CharT *Source, UINTN Length) {
  EFI_STATUS Status = CheckDestination(Destination, DestMax, Source);
  if (EFI_ERROR(Status)) return Status;
  if (Length > kMaxStringLength) return EFI_INVALID_PARAMETER;
  const UINTN DestLength = BoundedLength(Destination, DestMax);
  // Room includes the slot for the final NUL. With DestMax 8 and "abc" in place, Room is 5: four
  // more characters fit, five do not. Room is 0 when the destination has no NUL within DestMax.
  const UINTN Room = DestMax - DestLength;
  if (Room == 0) return EFI_BAD_BUFFER_SIZE;
  const UINTN SourceLength = BoundedLength(Source, Room < Length ? Room : Length);
  if (Room <= Length && Room <= SourceLength) return EFI_BUFFER_TOO_SMALL;
  // This also refuses appending a string to itself, where the first character written would
  // replace the NUL that ends the source.
  if (Overlap(Destination, DestMax * sizeof(CharT), Source, (SourceLength + 1) * sizeof(CharT))) return EFI_ACCESS_DENIED;
  for (UINTN Index = 0; Index < SourceLength; ++Index) Destination[DestLength + Index] = Source[Index];
  Destination[DestLength + SourceLength] = 0;
  return EFI_SUCCESS;
}

template <class CharT>
EFI_STATUS DecimalToUint64(const CharT *String, CharT **EndPointer, UINT64 *Data) {
  if (String == nullptr || Data == nullptr) return EFI_INVALID_PARAMETER;
  // Scanning one character past the maximum tells a string of exactly the maximum length from a
  // longer one, which is refused.
  const UINTN Length = BoundedLength(String, kMaxStringLength + 1);
  if (Length > kMaxStringLength) return EFI_INVALID_PARAMETER;
  UINTN Index = 0;
  while (Index < Length && (String[Index] == ' ' || String[Index] == '\t')) ++Index;
  while (Index < Length && String[Index] == '0') ++Index;
  UINT64 Value = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  while (Index < Length && String[Index] >= '0' && String[Index] <= '9') {
    const UINT64 Digit = static_cast<UINT64>(String[Index] - '0');
    // Tests for overflow before multiplying, since the product itself could wrap. With Value
    // 1844674407370955161, digit 5 passes and gives exactly MAX_UINT64, while digit 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (Value > (MAX_UINT64 - Digit) / 10) {
      Value = MAX_UINT64;
      Status = EFI_UNSUPPORTED;
      break;
    }
    Value = Value * 10 + Digit;
    ++Index;
  }
  *Data = Value;
  // This is set on overflow too; Index was not advanced there, so it still points at the digit
  // that did not fit.
  if (EndPointer != nullptr) *EndPointer = const_cast<CharT *>(String + Index);
  return Status;
}

}  // namespace

UINTN StrLen(const CHAR16 *String) { return BoundedLength(String, kMaxStringLength); }
UINTN StrSize(const CHAR16 *String) { return String == nullptr ? 0 : (StrLen(String) + 1) * sizeof(CHAR16); }
UINTN StrnLenS(const CHAR16 *String, UINTN MaxSize) { return BoundedLength(String, MaxSize); }
UINTN StrnSizeS(const CHAR16 *String, UINTN MaxSize) { return BoundedSize(String, MaxSize); }
INTN StrCmp(const CHAR16 *FirstString, const CHAR16 *SecondString) {
  return Compare(FirstString, SecondString, kMaxStringLength + 1);
}
INTN StrnCmp(const CHAR16 *FirstString, const CHAR16 *SecondString, UINTN Length) {
  return Compare(FirstString, SecondString, Length);
}
EFI_STATUS StrCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source) {
  return CopyBounded(Destination, DestMax, Source, kMaxStringLength);
}
EFI_STATUS StrnCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Length) {
  return CopyBounded(Destination, DestMax, Source, Length);
}
EFI_STATUS StrCatS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source) {
  return CatBounded(Destination, DestMax, Source, kMaxStringLength);
}
EFI_STATUS StrnCatS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Length) {
  return CatBounded(Destination, DestMax, Source, Length);
}

UINTN AsciiStrLen(const CHAR8 *String) { return BoundedLength(String, kMaxStringLength); }
UINTN AsciiStrSize(const CHAR8 *String) { return String == nullptr ? 0 : AsciiStrLen(String) + 1; }
UINTN AsciiStrnLenS(const CHAR8 *String, UINTN MaxSize) { return BoundedLength(String, MaxSize); }
UINTN AsciiStrnSizeS(const CHAR8 *String, UINTN MaxSize) { return BoundedSize(String, MaxSize); }
INTN AsciiStrCmp(const CHAR8 *FirstString, const CHAR8 *SecondString) {
  return Compare(FirstString, SecondString, kMaxStringLength + 1);
}
INTN AsciiStrnCmp(const CHAR8 *FirstString, const CHAR8 *SecondString, UINTN Length) {
  return Compare(FirstString, SecondString, Length);
}

// Letters are folded to upper case for the result as well as for the match, which affects
// ordering: 'a' against '_' compares 0x41 with 0x5F and gives -30, although the raw byte 0x61 is
// the larger one.
INTN AsciiStriCmp(const CHAR8 *FirstString, const CHAR8 *SecondString) {
  const CHAR8 *First = OrEmpty(FirstString);
  const CHAR8 *Second = OrEmpty(SecondString);
  auto Upper = [](CHAR8 C) -> CHAR8 { return (C >= 'a' && C <= 'z') ? static_cast<CHAR8>(C - ('a' - 'A')) : C; };
  UINTN Index = 0;
  while (First[Index] != 0 && Second[Index] != 0 && Upper(First[Index]) == Upper(Second[Index]) && Index < kMaxStringLength)
    ++Index;
  return Difference(Upper(First[Index]), Upper(Second[Index]));
}

EFI_STATUS AsciiStrCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source) {
  return CopyBounded(Destination, DestMax, Source, kMaxStringLength);
}
EFI_STATUS AsciiStrnCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source, UINTN Length) {
  return CopyBounded(Destination, DestMax, Source, Length);
}
EFI_STATUS AsciiStrCatS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source) {
  return CatBounded(Destination, DestMax, Source, kMaxStringLength);
}
EFI_STATUS AsciiStrnCatS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source, UINTN Length) {
  return CatBounded(Destination, DestMax, Source, Length);
}

EFI_STATUS AsciiStrToUnicodeStrS(const CHAR8 *Source, CHAR16 *Destination, UINTN DestMax) {
  // Through UINT8, so that bytes above 0x7F widen to U+0080..U+00FF, not to
  // sign-extended values.
  return CopyBounded(Destination, DestMax, reinterpret_cast<const UINT8 *>(Source), kMaxStringLength);
}

// The narrowing happens in the cast inside CopyBounded: U+0141 is stored as 0x41. DestMax counts
// bytes here because each destination character is one byte.
EFI_STATUS UnicodeStrToAsciiStrS(const CHAR16 *Source, CHAR8 *Destination, UINTN DestMax) {
  return CopyBounded(Destination, DestMax, Source, kMaxStringLength);
}

EFI_STATUS AsciiStrDecimalToUint64S(const CHAR8 *String, CHAR8 **EndPointer, UINT64 *Data) {
  return DecimalToUint64(String, EndPointer, Data);
}

EFI_STATUS StrDecimalToUint64S(const CHAR16 *String, CHAR16 **EndPointer, UINT64 *Data) {
  return DecimalToUint64(String, EndPointer, Data);
}
