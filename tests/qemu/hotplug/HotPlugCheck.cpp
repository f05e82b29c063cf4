// A test driver for OVMF: finds every hot-plug initialisation protocol
// instance, recognises ours by its private record, and calls its three
// functions, printing one line per check:
//   HOTPLUG <check>: PASS <detail>   or   HOTPLUG <check>: FAIL <detail>
#include "fwlib/Globals.h"
#include "fwlib/Print.h"
#include "hotplug/HotPlugPaddingDxe.h"
#include "hotplug/RootHpcList.h"
#include "uefi/Protocol/Acpi.h"
#include "uefi/Protocol/PciHotPlugInit.h"

namespace {

// Raised only in Report, so a check that prints its own line, as the summary does, leaves the
// count alone.
UINTN gFailures = 0;

void Report(const CHAR8 *Check, bool Pass, const CHAR16 *Detail) {
  if (!Pass) ++gFailures;
  Print(u"HOTPLUG %a: %a %s\r\n", Check, Pass ? "PASS" : "FAIL", Detail);
}

// Ours carries the "GULP" signature in the record around its interface.
bool IsOurs(const EFI_PCI_HOT_PLUG_INIT_PROTOCOL *Interface) {
  // Steps back from the HotPlugInit member to the start of the record that encloses it, where
  // Signature can be read.
  const auto *Record = reinterpret_cast<const UINT8 *>(Interface) - __builtin_offsetof(hotplug::HotPlugInitInstance, HotPlugInit);
  return reinterpret_cast<const hotplug::HotPlugInitInstance *>(Record)->Signature == hotplug::kHotPlugInitSignature;
}

// Context is the address of a local flag in CheckInitializeRootHpc, so the event must be closed
// before that function returns.
VOID EFIAPI NoteSignal(EFI_EVENT, VOID *Context) { *static_cast<BOOLEAN *>(Context) = TRUE; }

UINT64 Field64(const UINT8 *Bytes, UINTN At) {
  UINT64 Value = 0;
  // Little-endian and byte by byte, from At + 7 down to At, so the field needs no alignment: bytes
  // 20 00 00 00 00 00 00 00 give 32.
  for (UINTN I = 8; I-- > 0;) Value = (Value << 8) | Bytes[At + I];
  return Value;
}

void CheckRootHpcList(EFI_PCI_HOT_PLUG_INIT_PROTOCOL *HotPlug) {
  UINTN Count1 = 0, Count2 = 0;
  EFI_HPC_LOCATION *List1 = nullptr, *List2 = nullptr;
  // Asked twice because the answer must be stable: the pointers themselves are compared, so an
  // equal list in a fresh buffer would fail.
  const EFI_STATUS S1 = HotPlug->GetRootHpcList(HotPlug, &Count1, &List1);
  const EFI_STATUS S2 = HotPlug->GetRootHpcList(HotPlug, &Count2, &List2);
  CHAR16 Detail[80];
  UnicodeSPrint(Detail, sizeof(Detail), u"count %lu, same list %a", static_cast<UINT64>(Count1),
                List1 == List2 && Count1 == Count2 ? "yes" : "no");
  Report("GetRootHpcList", S1 == EFI_SUCCESS && S2 == EFI_SUCCESS && List1 == List2 && Count1 == Count2, Detail);
}

void CheckInitializeRootHpc(EFI_PCI_HOT_PLUG_INIT_PROTOCOL *HotPlug) {
  BOOLEAN Signalled = FALSE;
  EFI_EVENT Event = nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NoteSignal, &Signalled, &Event))) {
    Report("InitializeRootHpc", false, u"CreateEvent failed");
    return;
  }
  EFI_HPC_STATE State = 0;
  const EFI_STATUS Status = HotPlug->InitializeRootHpc(HotPlug, nullptr, 0, Event, &State);
  // A notify at TPL_CALLBACK runs during the signal itself when the caller is at application
  // level, so Signalled can be judged here without a wait.
  gBS->CloseEvent(Event);
  CHAR16 Detail[80];
  UnicodeSPrint(Detail, sizeof(Detail), u"state %u, event %a", static_cast<UINT32>(State), Signalled ? "signalled" : "not signalled");
  Report("InitializeRootHpc", Status == EFI_SUCCESS && State == EFI_HPC_STATE_INITIALIZED && Signalled, Detail);
}

// A port with nothing configured for it: PciRoot(0x0)/Pci(0x3,0x0) reads no
// configuration register, and its answer has every amount 0.
void CheckGetResourcePadding(EFI_PCI_HOT_PLUG_INIT_PROTOCOL *HotPlug) {
  hotplug::HpcDevicePath Path = hotplug::HpcPathTemplate;
  Path.Pci.Device = 3;
  Path.Pci.Function = 0;
  EFI_HPC_STATE State = 0;
  VOID *Padding = nullptr;
  // Starts as the value that is not expected, so the check passes only if the call really writes
  // EfiPaddingPciBus.
  EFI_HPC_PADDING_ATTRIBUTES Attributes = EfiPaddingPciRootBridge;
  // The PCI address has the device in bits 16 to 23 and the function in bits 8 to 15, so
  // 0x00030000 is device 3, function 0, the same port as Path.
  const EFI_STATUS Status = HotPlug->GetResourcePadding(HotPlug, &Path.PciRoot.Header, 0x00030000, &State, &Padding, &Attributes);
  CHAR16 Detail[120];
  if (EFI_ERROR(Status) || Padding == nullptr) {
    UnicodeSPrint(Detail, sizeof(Detail), u"status 0x%lX", Status);
    Report("GetResourcePadding", false, Detail);
    return;
  }
  const UINT8 *Bytes = static_cast<const UINT8 *>(Padding);
  bool Form = true;
  const UINT8 Types[] = {ACPI_ADDRESS_SPACE_TYPE_BUS, ACPI_ADDRESS_SPACE_TYPE_MEM, ACPI_ADDRESS_SPACE_TYPE_MEM,
                         ACPI_ADDRESS_SPACE_TYPE_IO};
  // Each QWORD descriptor is 46 bytes, a 3-byte header plus the length 0x2B (43), so the four
  // start at 0, 46, 92 and 138. Offset 38 holds the address length, the amount of padding asked
  // for.
  for (UINTN I = 0; I < 4; ++I) {
    const UINT8 *D = Bytes + I * sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR);
    Form = Form && D[0] == ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR && D[1] == 0x2B && D[2] == 0 && D[3] == Types[I] &&
           Field64(D, 38) == 0;
  }
  // The end tag follows the fourth descriptor, at 4 * 46 = 184, with a checksum byte of 0.
  Form = Form && Bytes[184] == ACPI_END_TAG_DESCRIPTOR && Bytes[185] == 0;
  // Offset 92 is the third descriptor, the second of the two memory ones. Its type-specific flags
  // (offset 5) and granularity (offset 6) mark it as prefetchable memory with 32-bit addresses.
  Form = Form && Bytes[92 + 5] == EFI_ACPI_MEMORY_RESOURCE_SPECIFIC_FLAG_CACHEABLE_PREFETCHABLE && Field64(Bytes, 92 + 6) == 32;
  // The caller owns the padding buffer. Form already holds the verdict, and Bytes must not be read
  // after this.
  gBS->FreePool(Padding);
  UnicodeSPrint(Detail, sizeof(Detail), u"state %u, attributes %u, descriptors %a", static_cast<UINT32>(State),
                static_cast<UINT32>(Attributes), Form ? "as expected" : "wrong");
  Report("GetResourcePadding", Form && State == (EFI_HPC_STATE_INITIALIZED | EFI_HPC_STATE_ENABLED) && Attributes == EfiPaddingPciBus,
         Detail);
}

EFI_STATUS EFIAPI HotPlugCheckEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  const EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiPciHotPlugInitProtocolGuid, nullptr, &Count, &Handles);
  CHAR16 Detail[80];
  UnicodeSPrint(Detail, sizeof(Detail), u"%lu instance(s)", static_cast<UINT64>(EFI_ERROR(Status) ? 0 : Count));
  Report("instances", !EFI_ERROR(Status) && Count >= 1, Detail);

  UINTN Ours = 0;
  // A failed lookup skips the loop and leaves Ours at 0, so "instances" and "ours" both fail and
  // the summary counts 2 failures.
  for (UINTN I = 0; !EFI_ERROR(Status) && I < Count; ++I) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiPciHotPlugInitProtocolGuid, &Interface))) continue;
    auto *HotPlug = static_cast<EFI_PCI_HOT_PLUG_INIT_PROTOCOL *>(Interface);
    if (!IsOurs(HotPlug)) continue;
    ++Ours;
    CheckRootHpcList(HotPlug);
    CheckInitializeRootHpc(HotPlug);
    CheckGetResourcePadding(HotPlug);
  }
  if (Handles != nullptr) gBS->FreePool(Handles);
  // Exactly one is required: with two matching instances both are exercised above, yet this check
  // fails.
  Report("ours", Ours == 1, Ours == 1 ? u"one instance is HotPlugPaddingDxe's" : u"HotPlugPaddingDxe's instance not found once");
  UnicodeSPrint(Detail, sizeof(Detail), u"%lu failure(s)", static_cast<UINT64>(gFailures));
  Print(u"HOTPLUG summary: %a %s\r\n", gFailures == 0 ? "PASS" : "FAIL", Detail);
  // Success even when checks failed; the verdict is carried by the printed lines alone.
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return fwlib::RunImageEntry(ImageHandle, SystemTable, HotPlugCheckEntry);
}
