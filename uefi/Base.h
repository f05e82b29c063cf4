// Basic UEFI data types, calling convention and status codes, x64 only.
//
// These declarations are shared by the firmware images (freestanding, clang
// targeting x86_64-unknown-windows) and the host build (the simulated
// platform), so they use no standard header at all.
#pragma once

#if !defined(__x86_64__) && !defined(_M_X64)
#error "x64 only"
#endif

// Every function that crosses a firmware interface uses the Microsoft x64
// convention, also on the host, so a missing EFIAPI fails to build there too.
#define EFIAPI __attribute__((ms_abi))

#define IN
#define OUT
#define OPTIONAL
#define CONST const

typedef unsigned char UINT8;
typedef signed char INT8;
typedef unsigned short UINT16;
typedef short INT16;
typedef unsigned int UINT32;
typedef int INT32;
typedef unsigned long long UINT64;
typedef long long INT64;
typedef UINT64 UINTN;
typedef INT64 INTN;
typedef UINT8 BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_LBA;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)
#ifndef NULL
#define NULL nullptr
#endif

static_assert(sizeof(UINT8) == 1 && sizeof(UINT16) == 2 && sizeof(UINT32) == 4 && sizeof(UINT64) == 8);
static_assert(sizeof(UINTN) == sizeof(VOID *), "UINTN is pointer sized");
static_assert(sizeof(CHAR16) == 2, "CHAR16 is UCS-2");
static_assert(sizeof(BOOLEAN) == 1);

// ---------------------------------------------------------------------------
// Status codes. Errors have the top bit set; warnings are small positives.
// ---------------------------------------------------------------------------
inline constexpr EFI_STATUS kEfiErrorBit = 0x8000000000000000ULL;
constexpr EFI_STATUS EncodeError(UINTN Code) { return kEfiErrorBit | Code; }
constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & kEfiErrorBit) != 0; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EncodeError(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EncodeError(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EncodeError(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EncodeError(4);
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EncodeError(5);
inline constexpr EFI_STATUS EFI_NOT_READY = EncodeError(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EncodeError(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EncodeError(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EncodeError(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EncodeError(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EncodeError(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = EncodeError(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EncodeError(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = EncodeError(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EncodeError(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EncodeError(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = EncodeError(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = EncodeError(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = EncodeError(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EncodeError(20);
inline constexpr EFI_STATUS EFI_ABORTED = EncodeError(21);
inline constexpr EFI_STATUS EFI_ICMP_ERROR = EncodeError(22);
inline constexpr EFI_STATUS EFI_TFTP_ERROR = EncodeError(23);
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EncodeError(24);
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EncodeError(25);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EncodeError(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = EncodeError(27);
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = EncodeError(28);
inline constexpr EFI_STATUS EFI_END_OF_FILE = EncodeError(31);
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EncodeError(32);
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = EncodeError(33);
inline constexpr EFI_STATUS EFI_IP_ADDRESS_CONFLICT = EncodeError(34);
inline constexpr EFI_STATUS EFI_HTTP_ERROR = EncodeError(35);

inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
inline constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
inline constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;
inline constexpr EFI_STATUS EFI_WARN_FILE_SYSTEM = 6;
inline constexpr EFI_STATUS EFI_WARN_RESET_REQUIRED = 7;

// ---------------------------------------------------------------------------
// EFI_GUID, written in registry format and parsed at compile time:
//   inline constexpr EFI_GUID gX = EfiGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
// ---------------------------------------------------------------------------
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4);

namespace uefi_detail {
// Not constexpr: reaching it while parsing a GUID at compile time is an error.
void GuidTextIsMalformed();

constexpr UINT8 HexDigit(char C) {
  if (C >= '0' && C <= '9') return static_cast<UINT8>(C - '0');
  if (C >= 'A' && C <= 'F') return static_cast<UINT8>(C - 'A' + 10);
  if (C >= 'a' && C <= 'f') return static_cast<UINT8>(C - 'a' + 10);
  GuidTextIsMalformed();
  return 0;
}
constexpr UINT64 HexField(const char *Text, int Start, int Digits) {
  UINT64 Value = 0;
  for (int I = 0; I < Digits; ++I) Value = (Value << 4) | HexDigit(Text[Start + I]);
  return Value;
}
}  // namespace uefi_detail

// Registry format: XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX; the last eight bytes are
// in memory order. A malformed literal fails to compile.
template <UINTN N>
consteval EFI_GUID EfiGuid(const char (&Text)[N]) {
  static_assert(N == 37, "a GUID in registry format has 36 characters");
  if (Text[8] != '-' || Text[13] != '-' || Text[18] != '-' || Text[23] != '-') uefi_detail::GuidTextIsMalformed();
  using uefi_detail::HexField;
  EFI_GUID Guid{static_cast<UINT32>(HexField(Text, 0, 8)),
                static_cast<UINT16>(HexField(Text, 9, 4)),
                static_cast<UINT16>(HexField(Text, 14, 4)),
                {}};
  Guid.Data4[0] = static_cast<UINT8>(HexField(Text, 19, 2));
  Guid.Data4[1] = static_cast<UINT8>(HexField(Text, 21, 2));
  for (int I = 0; I < 6; ++I) Guid.Data4[2 + I] = static_cast<UINT8>(HexField(Text, 24 + 2 * I, 2));
  return Guid;
}

constexpr bool operator==(const EFI_GUID &A, const EFI_GUID &B) {
  if (A.Data1 != B.Data1 || A.Data2 != B.Data2 || A.Data3 != B.Data3) return false;
  for (int I = 0; I < 8; ++I)
    if (A.Data4[I] != B.Data4[I]) return false;
  return true;
}

// Binds a protocol's GUID to its interface type, so locating a protocol cannot
// pair the wrong GUID and structure. Each protocol header specialises it.
template <class Protocol>
struct ProtocolGuidOf;

template <class Protocol>
inline constexpr const EFI_GUID &kProtocolGuid = ProtocolGuidOf<Protocol>::Guid;

#define EFI_BIND_PROTOCOL_GUID(Type, GuidConstant) \
  template <>                                      \
  struct ProtocolGuidOf<Type> {                    \
    static constexpr const EFI_GUID &Guid = GuidConstant; \
  }
