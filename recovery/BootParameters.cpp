/*
 * Fills a recovery boot target from the controller's parameter block. DecodeParameterTlvs first
 * has RecordsFit measure the whole record area, then walks it again and hands each record the boot
 * type accepts to the step for its type. TakeBlockDevicePathText and BuildUriDevicePathText write
 * the same text field, so whichever runs later decides the path. The target in gModule has to
 * exist before the walk starts, and its optional data grows record by record.
 */
#include "recovery/BootParameters.h"

#include "fwlib/BaseMemory.h"
#include "fwlib/BaseString.h"
#include "fwlib/DevicePathLib.h"
#include "fwlib/MemoryAllocation.h"
#include "recovery/ModuleState.h"
#include "recovery/NetworkDevice.h"
#include "recovery/TrustAnchors.h"

namespace recovery {

namespace {

// Optional data (10) is absent here, so such a record is skipped for HTTPS and pre-boot
// application boots, while WinRE takes nothing else.
constexpr UINT16 kHttpsAndPbaTypes[] = {1, 20, 21, 22, 23, 24, 25, 30, 40, 41};
constexpr UINT16 kWinReTypes[] = {kTlvOptionalData};

bool IsAccepted(UINT32 BootType, UINT16 Type) {
  // A boot type outside the three known ones leaves Count at 0, so none of its records is
  // accepted.
  const UINT16 *Table = nullptr;
  UINTN Count = 0;
  if (BootType == kBootTypeHttps || BootType == kBootTypePba) {
    Table = kHttpsAndPbaTypes;
    Count = sizeof(kHttpsAndPbaTypes) / sizeof(kHttpsAndPbaTypes[0]);
  } else if (BootType == kBootTypeWinRe) {
    Table = kWinReTypes;
    Count = 1;
  }
  for (UINTN I = 0; I < Count; ++I) {
    if (Table[I] == Type) return true;
  }
  return false;
}

const UINT8 *ValueOf(const TlvRecordHeader *Record) {
  return reinterpret_cast<const UINT8 *>(Record) + sizeof(TlvRecordHeader);
}

// Records start at whatever offset the previous value ended on, so the field is copied out
// bytewise rather than read through a possibly misaligned pointer.
UINT32 LengthOf(const TlvRecordHeader *Record) {
  UINT32 Length;
  CopyMem(&Length, reinterpret_cast<const UINT8 *>(Record) + 4, sizeof(Length));
  return Length;
}

UINT16 TypeOf(const TlvRecordHeader *Record) {
  UINT16 Type;
  CopyMem(&Type, reinterpret_cast<const UINT8 *>(Record) + 2, sizeof(Type));
  return Type;
}

// TRUE when Count records, headers and values, lie inside the record area.
bool RecordsFit(const UINT8 *Area, UINT32 Count) {
  UINTN Offset = 0;
  // Each round uses up at least the 8 header bytes, so a huge Count fails by the 129th record at
  // the latest.
  for (UINT32 I = 0; I < Count; ++I) {
    if (kTlvAreaSize - Offset < sizeof(TlvRecordHeader)) return false;
    const UINT32 Length = LengthOf(reinterpret_cast<const TlvRecordHeader *>(Area + Offset));
    Offset += sizeof(TlvRecordHeader);
    // Offset never exceeds the area size, so the subtraction cannot wrap, and Length is compared
    // before it is added. With a header at offset 1000, 16 bytes remain behind it: a Length of 16
    // fits, 17 does not.
    if (Length > kTlvAreaSize - Offset) return false;
    Offset += Length;
  }
  return true;
}

// The last node before the end of a path that GetDevicePathSize measured as
// Size bytes (so every node lies within them), or NULL for an empty one.
const EFI_DEVICE_PATH_PROTOCOL *LastNode(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Size) {
  const EFI_DEVICE_PATH_PROTOCOL *Last = nullptr;
  const auto *Start = reinterpret_cast<const UINT8 *>(Path);
  // The size test comes first so that no node type is read past the measured path. An end node of
  // either kind stops the walk, so only the first instance of a multi-instance path is looked at.
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path;
       static_cast<UINTN>(reinterpret_cast<const UINT8 *>(Node) - Start) < Size && !IsDevicePathEndType(Node);
       Node = NextDevicePathNode(Node)) {
    Last = Node;
  }
  return Last;
}

// The interface's text; a trailing URI node is left out of it.
EFI_STATUS InterfaceText(const EFI_DEVICE_PATH_PROTOCOL *Path, CHAR16 **Text) {
  *Text = nullptr;
  const UINTN Size = GetDevicePathSize(Path);
  if (Size == 0) return EFI_NOT_FOUND;
  const EFI_DEVICE_PATH_PROTOCOL *Last = LastNode(Path, Size);
  if (Last == nullptr || DevicePathType(Last) != MESSAGING_DEVICE_PATH || DevicePathSubType(Last) != MSG_URI_DP) {
    *Text = ConvertDevicePathToText(Path, TRUE, TRUE);
    return *Text == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
  }
  // The cut is made in a copy because the path still belongs to the interface it came from.
  EFI_DEVICE_PATH_PROTOCOL *Copy = DuplicateDevicePath(Path);
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  const UINTN Offset = static_cast<UINTN>(reinterpret_cast<const UINT8 *>(Last) - reinterpret_cast<const UINT8 *>(Path));
  // The copy has the same layout, so the URI node's offset holds there too; an end node written
  // over its header cuts the path at that point.
  SetDevicePathEndNode(reinterpret_cast<UINT8 *>(Copy) + Offset);
  *Text = ConvertDevicePathToText(Copy, TRUE, TRUE);
  FreePool(Copy);
  return *Text == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
}

bool HasHttpsScheme(const UINT8 *Value, UINT32 Length) {
  constexpr CHAR8 kScheme[] = "https://";
  // Must precede the loop, which reads eight bytes of a value that may be shorter and has no
  // terminating zero.
  if (Length < 8) return false;
  for (UINTN I = 0; I < 8; ++I) {
    UINT8 C = Value[I];
    if (C >= 'A' && C <= 'Z') C = static_cast<UINT8>(C - 'A' + 'a');
    if (C != static_cast<UINT8>(kScheme[I])) return false;
  }
  return true;
}

}  // namespace

EFI_STATUS TakeBlockDevicePathText(const RemoteBootParameters *Parameters, RecoveryBootTarget *Target) {
  if (Parameters == nullptr || Target == nullptr) return EFI_INVALID_PARAMETER;
  if (Parameters->DevicePathTextLength == 0) return EFI_SUCCESS;
  // DevicePathTextLength only says that a text is present; the length used is found from the zero.
  // A result of 300 means there is none.
  const UINTN Length = AsciiStrnLenS(Parameters->DevicePathText, sizeof(Parameters->DevicePathText));
  if (Length >= sizeof(Parameters->DevicePathText)) return EFI_BUFFER_TOO_SMALL;
  for (UINTN I = 0; I < Length; ++I) {
    // Going through UINT8 keeps a byte such as 0xE9 at 0x00E9; a signed CHAR8 would widen it to
    // 0xFFE9.
    Target->DevicePathText[I] = static_cast<UINT8>(Parameters->DevicePathText[I]);
  }
  Target->DevicePathText[Length] = 0;
  return EFI_SUCCESS;
}

EFI_STATUS BuildUriDevicePathText(const TlvRecordHeader *Record, RecoveryBootTarget *Target) {
  if (Record == nullptr || Target == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 Length = LengthOf(Record);
  if (Length > kMaxUriLength) return EFI_INVALID_PARAMETER;

  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  EFI_STATUS Status = SelectNetworkDevicePath(&Path);
  if (EFI_ERROR(Status)) return Status;
  CHAR16 *Text = nullptr;
  Status = InterfaceText(Path, &Text);
  if (EFI_ERROR(Status)) return Status;

  const UINT8 *Uri = ValueOf(Record);
  // A longer text is reported as 300, which the sum below then rejects.
  const UINTN TextLength = StrnLenS(Text, kTargetPathCharacters);
  if (!HasHttpsScheme(Uri, Length)) {
    Status = EFI_UNSUPPORTED;
  } else if (TextLength + Length + 6 > kTargetPathCharacters) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    // Fits the field with its terminating zero: at most 300 characters.
    CHAR16 *Out = Target->DevicePathText;
    UINTN At = 0;
    for (UINTN I = 0; I < TextLength; ++I) Out[At++] = Text[I];
    for (const CHAR8 *C = "/Uri("; *C != 0; ++C) Out[At++] = static_cast<CHAR16>(*C);
    // A zero byte inside the value ends the URI early, so the result can be shorter than Length
    // suggests.
    for (UINTN I = 0; I < Length && Uri[I] != 0; ++I) Out[At++] = Uri[I];
    Out[At++] = L')';
    Out[At] = 0;
  }
  FreePool(Text);
  return Status;
}

EFI_STATUS AppendOptionalData(const TlvRecordHeader *Record, RecoveryBootTarget *Target) {
  if (Record == nullptr || Target == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 Length = LengthOf(Record);
  if (Length > kMaxOptionalDataRecord) return EFI_INVALID_PARAMETER;
  if ((Target->OptionalData == nullptr) != (Target->OptionalDataSize == 0)) return EFI_INVALID_PARAMETER;

  if (Length == 0) return EFI_SUCCESS;   // nothing to add; an empty buffer would break the size rule
  const UINT32 OldSize = Target->OptionalDataSize;
  // The old buffer is released only once the new one exists, so the target is updated after the
  // null check and stays valid on failure.
  UINT8 *Buffer = static_cast<UINT8 *>(Target->OptionalData == nullptr
                                           ? AllocatePool(Length)
                                           : ReallocatePool(OldSize, OldSize + Length, Target->OptionalData));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  CopyMem(Buffer + OldSize, ValueOf(Record), Length);
  Target->OptionalData = Buffer;
  Target->OptionalDataSize = OldSize + Length;
  return EFI_SUCCESS;
}

EFI_STATUS DecodeParameterTlvs() {
  RecoveryBootTarget *Target = gModule.RecoveryBootTarget;
  if (Target == nullptr) return EFI_INVALID_PARAMETER;
  const RemoteBootParameters &Block = gModule.RemoteBootParameters;
  // Checked before the first record is handled, so the loop below can use lengths and offsets
  // without testing them again.
  if (!RecordsFit(Block.TlvRecords, Block.TlvCount)) return EFI_INVALID_PARAMETER;

  EFI_STATUS Running = EFI_SUCCESS;
  UINTN Offset = 0;
  for (UINT32 I = 0; I < Block.TlvCount; ++I) {
    const auto *Record = reinterpret_cast<const TlvRecordHeader *>(Block.TlvRecords + Offset);
    const UINT32 Length = LengthOf(Record);
    const UINT16 Type = TypeOf(Record);
    if (IsAccepted(Block.BootType, Type)) {
      if (Type == kTlvImageUri) {
        const EFI_STATUS Status = BuildUriDevicePathText(Record, Target);
        if (EFI_ERROR(Status)) return Status;
        Running = Status;
      } else if (Type == kTlvOptionalData) {
        Running = AppendOptionalData(Record, Target);
      } else if (Type == kTlvTrustAnchors) {
        // The value acts as a switch: an empty one or a first byte of 0 provisions nothing and
        // leaves Running as it was.
        if (Length >= 1 && ValueOf(Record)[0] != 0) Running = ProvisionTlsCaCertificates();
      } else if (Type == kTlvPcdValue) {
        if (Length < 2) {
          Running = EFI_INVALID_PARAMETER;
        } else {
          UINT16 Value;
          CopyMem(&Value, ValueOf(Record), sizeof(Value));
          // Values under 500 are replaced, not raised to the limit: 499 becomes 5000, while 500
          // stays 500.
          Running = fwlib::PcdSet(kPcdRecoveryParameter, static_cast<UINT32>(Value < 500 ? 5000 : Value));
        }
      }
    }
    // Runs for skipped records too, otherwise the next header would be read from the wrong place.
    Offset += sizeof(TlvRecordHeader) + Length;
  }
  return Running;
}

}  // namespace recovery
