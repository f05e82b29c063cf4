/*
 * Reads the TLS CA certificates from a UEFI variable and reports the status and reason when its
 * data is malformed. ConfigureTlsCa walks the signature lists, collects each entry without its
 * owner GUID, and only then has ParsesAsDerCertificate check the certificates one by one. That
 * check covers the outer DER structure; names, keys and signature values are not examined. A
 * failure returns a new result from Fail, without the certificates gathered so far.
 */
#include "sim/TlsCaCheck.h"

#include <cstring>
#include <utility>

namespace sim {

namespace {

constexpr EFI_GUID kTlsCaVariableGuid = EfiGuid("FD2340D0-3DAB-4349-A6C7-3B4F12B48EAE");
constexpr EFI_GUID kCertX509 = EfiGuid("A5C059A1-94E4-4AA7-87B5-AB155C2BF072");
// A 16-byte type GUID and three 4-byte sizes: list, header and entry.
constexpr std::size_t kListHeader = 28;
constexpr std::size_t kOwnerSize = 16;

UINT32 Le32(const std::vector<UINT8> &D, std::size_t At) {
  return static_cast<UINT32>(D[At]) | static_cast<UINT32>(D[At + 1]) << 8 | static_cast<UINT32>(D[At + 2]) << 16 |
         static_cast<UINT32>(D[At + 3]) << 24;
}

TlsCaConfiguration Fail(EFI_STATUS Status, std::string Reason) {
  TlsCaConfiguration R;
  R.Status = Status;
  R.Reason = std::move(Reason);
  return R;
}

// One DER element of tag Tag at *At, its content (from *ContentStart) ending
// at or before End; *At moves past it.
bool Element(const std::vector<UINT8> &B, std::size_t End, UINT8 Tag, std::size_t *At, std::size_t *ContentStart) {
  std::size_t P = *At;
  if (P >= End || B[P++] != Tag || P >= End) return false;
  std::size_t Length = B[P++];
  if (Length & 0x80) {
    const std::size_t Count = Length & 0x7F;
    // The long form gives the number of length bytes: 82 01 0A means two, so 266. A count of 0 is
    // the indefinite form, which DER does not allow.
    if (Count == 0 || Count > 4 || End - P < Count) return false;
    Length = 0;
    for (std::size_t I = 0; I < Count; ++I) Length = Length << 8 | B[P++];
  }
  // Compared with the room left, since P + Length could wrap where size_t is narrow.
  if (Length > End - P) return false;
  *ContentStart = P;
  *At = P + Length;
  return true;
}

}  // namespace

bool ParsesAsDerCertificate(const std::vector<UINT8> &Bytes) {
  std::size_t End = 0, At = 0;
  // The outputs are swapped on purpose: End receives the position after the outer element and At
  // the start of its content. Bytes after the outer element are refused.
  if (!Element(Bytes, Bytes.size(), 0x30, &End, &At) || End != Bytes.size()) return false;
  // Inside the outer SEQUENCE: the to-be-signed part, the algorithm, the signature.
  std::size_t Unused = 0;
  return Element(Bytes, End, 0x30, &At, &Unused) && Element(Bytes, End, 0x30, &At, &Unused) &&
         Element(Bytes, End, 0x03, &At, &Unused) && At == End;
}

TlsCaConfiguration ConfigureTlsCa(const VariableStore &Store) {
  const auto Var = Store.Get(u"TlsCaCertificate", kTlsCaVariableGuid);
  if (!Var) return Fail(EFI_NOT_FOUND, "no TlsCaCertificate variable");
  const std::vector<UINT8> &D = Var->Data;
  TlsCaConfiguration R;
  std::size_t Offset = 0;
  while (Offset < D.size()) {
    const std::string Where = "list at offset " + std::to_string(Offset);
    if (D.size() - Offset < kListHeader) return Fail(EFI_INVALID_PARAMETER, Where + ": shorter than its header");
    const UINT32 ListSize = Le32(D, Offset + 16);
    const UINT32 HeaderSize = Le32(D, Offset + 20);
    const UINT32 EntrySize = Le32(D, Offset + 24);
    // A list is at least as long as its header, so Offset grows on each pass and the loop ends.
    if (ListSize < kListHeader || ListSize > D.size() - Offset)
      return Fail(EFI_INVALID_PARAMETER, Where + ": size " + std::to_string(ListSize) + " outside the data");
    EFI_GUID Type;
    std::memcpy(&Type, D.data() + Offset, sizeof(Type));
    if (!(Type == kCertX509)) return Fail(EFI_UNSUPPORTED, Where + ": not an X.509 list");
    if (HeaderSize != 0) return Fail(EFI_INVALID_PARAMETER, Where + ": header size not 0");
    // Also keeps a zero EntrySize away from the remainder below.
    if (EntrySize <= kOwnerSize) return Fail(EFI_INVALID_PARAMETER, Where + ": entry size below 17");
    if ((ListSize - kListHeader) % EntrySize != 0)
      return Fail(EFI_INVALID_PARAMETER, Where + ": not a whole number of entries");
    for (std::size_t E = Offset + kListHeader; E < Offset + ListSize; E += EntrySize)
      R.Certificates.emplace_back(D.begin() + static_cast<std::ptrdiff_t>(E + kOwnerSize),
                                  D.begin() + static_cast<std::ptrdiff_t>(E + EntrySize));
    Offset += ListSize;
  }
  // Reached by empty data and by lists of just 28 bytes, which hold no entry but pass the checks
  // above.
  if (R.Certificates.empty()) return Fail(EFI_INVALID_PARAMETER, "no certificate");
  for (std::size_t I = 0; I < R.Certificates.size(); ++I)
    if (!ParsesAsDerCertificate(R.Certificates[I]))
      return Fail(EFI_ABORTED, "certificate " + std::to_string(I) + " does not parse");
  return R;
}

}  // namespace sim
