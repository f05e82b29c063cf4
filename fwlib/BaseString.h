// UCS-2 and ASCII string helpers with EDK II's safe-string rules (BaseLib).
//
// Lengths count characters without the terminating NUL; sizes count bytes with
// it; DestMax and MaxSize count characters. Every walk is bounded: no string
// is read past kMaxStringLength characters.
//
// Failures of the safe functions, in the order they are checked:
//   EFI_INVALID_PARAMETER  a NULL pointer, DestMax 0, or DestMax/Length above
//                          kMaxStringLength;
//   EFI_BAD_BUFFER_SIZE    (concatenation) Destination holds no NUL within DestMax;
//   EFI_BUFFER_TOO_SMALL   the result does not fit;
//   EFI_ACCESS_DENIED      Source and Destination overlap.
// On every failure Destination is left as it was.
#pragma once

#include "uefi/Base.h"

inline constexpr UINT8 MAX_UINT8 = 0xFF;
inline constexpr UINT16 MAX_UINT16 = 0xFFFF;
inline constexpr UINT32 MAX_UINT32 = 0xFFFFFFFFU;
inline constexpr UINT64 MAX_UINT64 = 0xFFFFFFFFFFFFFFFFULL;
inline constexpr UINTN MAX_UINTN = MAX_UINT64;
inline constexpr INT32 MAX_INT32 = 0x7FFFFFFF;
inline constexpr INT64 MAX_INT64 = 0x7FFFFFFFFFFFFFFFLL;

// EDK II's default PcdMaximumUnicodeStringLength / PcdMaximumAsciiStringLength.
inline constexpr UINTN kMaxStringLength = 1000000;

// ---------------------------------------------------------------------------
// UCS-2
// ---------------------------------------------------------------------------

// Characters before the NUL; 0 for NULL; at most kMaxStringLength.
UINTN StrLen(const CHAR16 *String);

// Bytes of the string with its NUL; 0 for NULL.
UINTN StrSize(const CHAR16 *String);

// Characters before the NUL, looking at no more than MaxSize characters:
// MaxSize when there is no NUL among them; 0 for NULL or MaxSize 0.
UINTN StrnLenS(const CHAR16 *String, UINTN MaxSize);

// Bytes with the NUL, looking at no more than MaxSize characters: MaxSize + 1
// characters' worth when there is no NUL among them; 0 for NULL or MaxSize 0.
UINTN StrnSizeS(const CHAR16 *String, UINTN MaxSize);

// Compares two NUL-terminated strings: 0 when equal, else the difference of
// the first differing characters (First minus Second).
INTN StrCmp(const CHAR16 *FirstString, const CHAR16 *SecondString);

// StrCmp over at most Length characters; 0 when Length is 0.
INTN StrnCmp(const CHAR16 *FirstString, const CHAR16 *SecondString, UINTN Length);

// Copies Source with its NUL into Destination of DestMax characters.
// Statuses: EFI_SUCCESS and the safe-string failures above.
EFI_STATUS StrCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source);

// Copies at most Length characters of Source and a NUL.
// Statuses: EFI_SUCCESS and the safe-string failures above.
EFI_STATUS StrnCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Length);

// Appends Source to the string in Destination (DestMax characters in all).
// Statuses: EFI_SUCCESS and the safe-string failures above.
EFI_STATUS StrCatS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source);

// Appends at most Length characters of Source.
// Statuses: EFI_SUCCESS and the safe-string failures above.
EFI_STATUS StrnCatS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Length);

// ---------------------------------------------------------------------------
// ASCII
// ---------------------------------------------------------------------------

UINTN AsciiStrLen(const CHAR8 *String);
UINTN AsciiStrSize(const CHAR8 *String);
UINTN AsciiStrnLenS(const CHAR8 *String, UINTN MaxSize);
UINTN AsciiStrnSizeS(const CHAR8 *String, UINTN MaxSize);

// Byte-wise comparisons as StrCmp/StrnCmp (characters taken as unsigned).
INTN AsciiStrCmp(const CHAR8 *FirstString, const CHAR8 *SecondString);
INTN AsciiStrnCmp(const CHAR8 *FirstString, const CHAR8 *SecondString, UINTN Length);

// Compares without regard to ASCII letter case ('a'-'z' taken as 'A'-'Z'):
// 0 when equal, else the difference of the first differing upper-cased bytes.
INTN AsciiStriCmp(const CHAR8 *FirstString, const CHAR8 *SecondString);

EFI_STATUS AsciiStrCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source);
EFI_STATUS AsciiStrnCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source, UINTN Length);
EFI_STATUS AsciiStrCatS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source);
EFI_STATUS AsciiStrnCatS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source, UINTN Length);

// ---------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------

// Widens each byte of Source into a CHAR16 of Destination (DestMax characters).
// Statuses: EFI_SUCCESS and the safe-string failures above.
EFI_STATUS AsciiStrToUnicodeStrS(const CHAR8 *Source, CHAR16 *Destination, UINTN DestMax);

// Narrows Source into Destination (DestMax bytes) by keeping the low byte of
// each character: this is how texts for the management controller are made
// ASCII. Characters above 0xFF are not refused, they lose their high byte.
// Statuses: EFI_SUCCESS and the safe-string failures above.
EFI_STATUS UnicodeStrToAsciiStrS(const CHAR16 *Source, CHAR8 *Destination, UINTN DestMax);

// Parses an unsigned decimal number: skips leading blanks and tabs, then
// leading zeros, then reads digits up to the first non-digit. No digit gives
// 0. *EndPointer (optional) gets the first character not used.
// Statuses: EFI_SUCCESS; EFI_INVALID_PARAMETER when String or Data is NULL;
// EFI_UNSUPPORTED (EDK II's RETURN_UNSUPPORTED) when the value does not fit
// in 64 bits, with *Data = MAX_UINT64 and *EndPointer at the digit that did
// not fit (as EDK II). Strings longer than kMaxStringLength: EFI_INVALID_PARAMETER.
EFI_STATUS AsciiStrDecimalToUint64S(const CHAR8 *String, CHAR8 **EndPointer, UINT64 *Data);

// The same rules over a CHAR16 string.
EFI_STATUS StrDecimalToUint64S(const CHAR16 *String, CHAR16 **EndPointer, UINT64 *Data);
