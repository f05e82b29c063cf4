/*
 * Plays the PCI bus driver's part towards a hot-plug initialisation protocol and records how that
 * protocol behaves. Enumerate fetches the list of root hot-plug controllers, then walks the
 * configuration space behind each populated root bridge twice, with Scan holding the state both
 * passes share. The first pass requests padding and starts the listed controllers; their events
 * must be signalled before the second pass, which requests the padding again. A failure ends the
 * work on its own root bridge and the next one still runs. Breaches of the protocol's rules are
 * collected as problem texts, and FormatPciEnumeration prints the result.
 */
#include "sim/PciBusDriver.h"

#include <cstdio>
#include <cstring>
#include <set>

#include "sim/DevicePathText.h"
#include "sim/Faults.h"
#include "sim/Text.h"
#include "uefi/Protocol/Acpi.h"
#include "uefi/Protocol/Pci.h"

namespace sim {

// Returns null for a location that has no record, such as a bridge that was not treated as a
// hot-plug bus.
const BridgePadding *PciEnumeration::Find(const PciLocation &At) const {
  for (const BridgePadding &B : Bridges) {
    if (B.At == At) return &B;
  }
  return nullptr;
}

namespace {

// Limit given to the device-path helpers, since the paths in the controller list come from the
// protocol under test and may lack an end node.
constexpr std::size_t kMaxPathBytes = 4096;
// Bounds the capability walk, so a list that points back into itself ends after 48 steps.
constexpr unsigned kMaxCapabilities = 48;

// Context points at the bool owned by Scan::Initialised, which therefore has to outlive the event.
VOID EFIAPI NoteSignalled(EFI_EVENT, VOID *Context) { *static_cast<bool *>(Context) = true; }

// The root bridge number becomes the node's UID, so R = 2 gives PciRoot(0x2). There is no end node
// yet, because PCI nodes are still to be appended.
std::vector<UINT8> RootBridgePath(unsigned R) {
  std::vector<UINT8> Path(sizeof(ACPI_HID_DEVICE_PATH));
  ACPI_HID_DEVICE_PATH Node{{ACPI_DEVICE_PATH, ACPI_DP, {sizeof(ACPI_HID_DEVICE_PATH), 0}}, kPciRootHid, R};
  std::memcpy(Path.data(), &Node, sizeof(Node));
  return Path;
}

std::vector<UINT8> WithPciNode(const std::vector<UINT8> &Parent, unsigned Device, unsigned Function) {
  std::vector<UINT8> Path = Parent;
  // The node stores the function ahead of the device: device 3, function 1 gives the bytes 01 01
  // 06 00 01 03.
  const UINT8 Node[] = {HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof(PCI_DEVICE_PATH), 0, static_cast<UINT8>(Function),
                        static_cast<UINT8>(Device)};
  Path.insert(Path.end(), Node, Node + sizeof(Node));
  return Path;
}

// Works on a copy, so the caller can go on using the unterminated nodes as the parent of deeper
// devices.
std::vector<UINT8> Terminated(const std::vector<UINT8> &Nodes) {
  std::vector<UINT8> Path = Nodes;
  const UINT8 End[] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  Path.insert(Path.end(), End, End + sizeof(End));
  return Path;
}

std::string PathText(const void *Path) {
  const auto Text = DevicePathToText(Path, kMaxPathBytes, true);
  return Text ? Utf8(*Text) : std::string("<malformed path>");
}

bool SamePath(const std::vector<UINT8> &Path, const EFI_DEVICE_PATH_PROTOCOL *Other) {
  if (Other == nullptr) return false;
  const std::size_t Size = DevicePathSize(Other, kMaxPathBytes);
  // The sizes are compared first, so memcmp stays inside both paths. Being a byte comparison, it
  // does not match two different spellings of the same device.
  return Size == Path.size() && std::memcmp(Path.data(), Other, Size) == 0;
}

}  // namespace

// State of a single Enumerate call. HotPlug must be set before ScanBus runs, as AskPadding and
// InitialiseRootHpc use it unchecked. List belongs to the protocol and is only read here.
struct PciBusDriver::Scan {
  Platform &P;
  PciEnumeration &Out;
  EFI_PCI_HOT_PLUG_INIT_PROTOCOL *HotPlug = nullptr;
  EFI_HPC_LOCATION *List = nullptr;
  UINTN ListCount = 0;
  // Root controllers initialised, with the flag their event's notify sets.
  std::map<PciLocation, std::unique_ptr<bool>> Initialised;
  std::map<PciLocation, EFI_EVENT> Events;

  const ConfigSpace &Config() { return P.Hardware().PciConfig(); }

  bool Present(unsigned R, unsigned Bus, unsigned Device, unsigned Function) {
    // A read of the vendor ID gives 0xFFFF where no function answers.
    return Config().Get16(R, Bus, Device, Function, PCI_VENDOR_ID_OFFSET) != PCI_INVALID_VENDOR_ID;
  }

  // Whether the bus driver treats the bridge as a hot-plug bus: an SHPC, a
  // root or downstream port whose implemented slot is hot-plug capable, or a
  // listed HpbDevicePath.
  bool IsHotPlugBridge(const PciLocation &At, const std::vector<UINT8> &Path) {
    const ConfigSpace &C = Config();
    const unsigned R = At.RootBridge;
    // The capability pointer means something only when this status bit is set.
    if ((C.Get16(R, At.Bus, At.Device, At.Function, PCI_PRIMARY_STATUS_OFFSET) & EFI_PCI_STATUS_CAPABILITY) != 0) {
      // The two low bits of a capability pointer are reserved and masked off, so 0x43 is followed
      // as 0x40. A pointer of 0 ends the list.
      UINT8 Pointer = C.Get8(R, At.Bus, At.Device, At.Function, PCI_CAPBILITY_POINTER_OFFSET) & 0xFC;
      for (unsigned Walked = 0; Pointer != 0 && Walked < kMaxCapabilities; ++Walked) {
        const UINT8 Id = C.Get8(R, At.Bus, At.Device, At.Function, Pointer);
        if (Id == EFI_PCI_CAPABILITY_ID_HOTPLUG) return true;
        if (Id == EFI_PCI_CAPABILITY_ID_PCIEXP) {
          const UINT16 Caps = C.Get16(R, At.Bus, At.Device, At.Function, Pointer + PCI_EXP_CAPABILITY_OFFSET);
          const unsigned Type = (Caps & PCI_EXP_CAPABILITY_DEVICE_PORT_TYPE_MASK) >> PCI_EXP_CAPABILITY_DEVICE_PORT_TYPE_SHIFT;
          const UINT32 Slot = C.Get32(R, At.Bus, At.Device, At.Function, Pointer + PCI_EXP_SLOT_CAPABILITY_OFFSET);
          // The slot's hot-plug bit counts only together with the port type and the
          // slot-implemented bit. A PCI Express capability that fails this does not end the walk,
          // as an SHPC capability may still follow.
          if ((Type == PCIE_DEVICE_PORT_TYPE_ROOT_PORT || Type == PCIE_DEVICE_PORT_TYPE_DOWNSTREAM_PORT) &&
              (Caps & PCI_EXP_CAPABILITY_SLOT_IMPLEMENTED) != 0 && (Slot & PCI_EXP_SLOT_CAPABILITY_HOT_PLUG_CAPABLE) != 0) {
            return true;
          }
        }
        // An ID of 0xFF is what an unanswered read gives, so the rest of the list is not followed.
        // The listed paths below are still tried.
        if (Id == 0xFF) break;
        Pointer = C.Get8(R, At.Bus, At.Device, At.Function, Pointer + 1u) & 0xFC;
      }
    }
    for (UINTN I = 0; I < ListCount; ++I) {
      if (SamePath(Path, List[I].HpbDevicePath)) return true;
    }
    return false;
  }

  // Matches the controller's own path, whereas IsHotPlugBridge matches the path of the bus it
  // controls; the two may differ in one entry.
  const EFI_HPC_LOCATION *ListedController(const std::vector<UINT8> &Path) {
    for (UINTN I = 0; I < ListCount; ++I) {
      if (SamePath(Path, List[I].HpcDevicePath)) return &List[I];
    }
    return nullptr;
  }

  // Finds the bridge's record or adds it, so the repeated requests of both passes count up in one
  // place and can be compared.
  BridgePadding &Record(const PciLocation &At, const std::vector<UINT8> &Path, UINT64 Address) {
    for (BridgePadding &B : Out.Bridges) {
      if (B.At == At) return B;
    }
    BridgePadding B;
    B.At = At;
    B.Path = PathText(Path.data());
    B.PciAddress = Address;
    B.RootHpc = ListedController(Path) != nullptr;
    Out.Bridges.push_back(B);
    return Out.Bridges.back();
  }

  void Problem(const BridgePadding &B, const std::string &What) { Out.Problems.push_back(B.Path + ": " + What); }

  // Checks the answer's form, applies it as the bus driver does and frees it.
  void TakeAnswer(BridgePadding &B, VOID *Padding) {
    const auto Block = P.Pool().Find(Padding);
    // A pointer the pool does not know cannot be given to FreePool, so nothing is read or freed.
    if (!Block) {
      Problem(B, "the padding is not a pool buffer of its own");
      return;
    }
    if (Block->Type != EfiBootServicesData) Problem(B, "the padding buffer is not EfiBootServicesData");
    const UINT8 *Bytes = static_cast<const UINT8 *>(Padding);
    std::vector<UINT8> Answer;
    BridgePadding Applied;
    bool BusSeen = false;
    bool Ended = false;
    std::size_t Offset = 0;
    // Walks fixed-size descriptors up to the end tag. Four of them give 4 * 46 + 2 = 186 bytes of
    // answer. Each other way out of the loop leaves Ended false, which is reported below.
    while (Offset < Block->Size) {
      if (Bytes[Offset] == ACPI_END_TAG_DESCRIPTOR) {
        if (Offset + sizeof(EFI_ACPI_END_TAG_DESCRIPTOR) > Block->Size) break;
        Answer.assign(Bytes, Bytes + Offset + sizeof(EFI_ACPI_END_TAG_DESCRIPTOR));
        Ended = true;
        break;
      }
      if (Bytes[Offset] != ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR || Offset + sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR) > Block->Size) {
        break;
      }
      EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR D;
      std::memcpy(&D, Bytes + Offset, sizeof(D));
      // The step to the next descriptor is a fixed size, so a different length field would put the
      // walk out of line.
      if (D.Len != ACPI_QWORD_ADDRESS_SPACE_DESCRIPTOR_LENGTH) break;
      // A descriptor of length 0 asks for nothing and leaves its window as it was.
      if (D.AddrLen != 0) {
        const PaddingWindow Window{D.AddrLen, D.AddrRangeMax};
        // The first bus descriptor counts and later ones are passed over, whereas a later I/O or
        // memory window replaces an earlier one of its kind.
        if (D.ResType == ACPI_ADDRESS_SPACE_TYPE_BUS && !BusSeen) {
          Applied.BusNumbers = D.AddrLen;
          BusSeen = true;
        } else if (D.ResType == ACPI_ADDRESS_SPACE_TYPE_IO) {
          Applied.Io = Window;
        } else if (D.ResType == ACPI_ADDRESS_SPACE_TYPE_MEM) {
          // The flags are compared as whole values, so memory that is neither plain nor exactly
          // cacheable-prefetchable is not entered in any window.
          const bool Prefetchable = D.SpecificFlag == EFI_ACPI_MEMORY_RESOURCE_SPECIFIC_FLAG_CACHEABLE_PREFETCHABLE;
          const bool Plain = D.SpecificFlag == 0;
          if (D.AddrSpaceGranularity == 32 && Plain) Applied.Mem32 = Window;
          if (D.AddrSpaceGranularity == 32 && Prefetchable) Applied.PMem32 = Window;
          if (D.AddrSpaceGranularity == 64 && Plain) Applied.Mem64 = Window;
          if (D.AddrSpaceGranularity == 64 && Prefetchable) Applied.PMem64 = Window;
        }
      }
      Offset += sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR);
    }
    if (!Ended) Problem(B, "the padding is not a descriptor list ended by an end tag inside its buffer");
    // AskPadding has already counted this call, so Calls is above 1 from the second request on.
    // The comparison has to come before B.Answer is overwritten.
    if (B.Calls > 1 && Answer != B.Answer) Problem(B, "the padding changed between two requests");
    B.Answer = Answer;
    // An answer that is not kept or has no end tag leaves the figures of an earlier request in
    // place.
    if (B.Kept && Ended) {
      B.BusNumbers = Applied.BusNumbers;
      B.Io = Applied.Io;
      B.Mem32 = Applied.Mem32;
      B.Mem64 = Applied.Mem64;
      B.PMem32 = Applied.PMem32;
      B.PMem64 = Applied.PMem64;
    }
    // The protocol allocates the padding and its caller frees it, whether or not the figures were
    // applied.
    P.BootServices()->FreePool(Padding);
  }

  // One GetResourcePadding call; returns its status.
  EFI_STATUS AskPadding(BridgePadding &B, const std::vector<UINT8> &Path) {
    EFI_HPC_STATE State = 0;
    VOID *Padding = nullptr;
    EFI_HPC_PADDING_ATTRIBUTES Attributes = EfiPaddingPciBus;
    const EFI_STATUS Status = HotPlug->GetResourcePadding(HotPlug, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data()),
                                                          B.PciAddress, &State, &Padding, &Attributes);
    ++B.Calls;
    B.Status = Status;
    B.State = State;
    B.Attributes = Attributes;
    // Both state bits are required: state 3 (initialised and enabled) is kept, state 1
    // (initialised only) is not.
    B.Kept = Status == EFI_SUCCESS && (State & (EFI_HPC_STATE_INITIALIZED | EFI_HPC_STATE_ENABLED)) ==
                                          (EFI_HPC_STATE_INITIALIZED | EFI_HPC_STATE_ENABLED);
    if (Status == EFI_SUCCESS) {
      TakeAnswer(B, Padding);
    } else if (Padding != nullptr && P.Pool().IsLive(Padding)) {
      // The bus driver takes nothing from a failed call, so this buffer is lost.
      Problem(B, "a failed padding call left a buffer behind");
    }
    return Status;
  }

  void InitialiseRootHpc(const PciLocation &At, const EFI_HPC_LOCATION &Entry, UINT64 Address) {
    // A controller is initialised once per enumeration, even if the scan meets its location again.
    if (Initialised.count(At) != 0) return;
    auto Flag = std::make_unique<bool>(false);
    EFI_EVENT Event = nullptr;
    if (P.BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NoteSignalled, Flag.get(), &Event) != EFI_SUCCESS) {
      Fault("PciBusDriver: CreateEvent failed");
    }
    EFI_HPC_STATE State = 0;
    // The returned status is not used; success is judged by the event. The flag exists before this
    // call, so the event may be signalled from within it.
    HotPlug->InitializeRootHpc(HotPlug, Entry.HpcDevicePath, Address, Event, &State);
    Events[At] = Event;
    // Moving the pointer leaves the bool at its address, which the event's context still refers
    // to.
    Initialised[At] = std::move(Flag);
  }

  // Scans one bus depth-first; returns the error that ends the root bridge's
  // enumeration, or EFI_SUCCESS.
  EFI_STATUS ScanBus(unsigned R, unsigned Bus, const std::vector<UINT8> &ParentNodes, std::set<unsigned> &Seen, bool First) {
    // A bus already visited in this pass is skipped, so bridges that lead to the same bus cannot
    // cause a second scan or endless recursion.
    if (!Seen.insert(Bus).second) return EFI_SUCCESS;
    for (unsigned Device = 0; Device <= PCI_MAX_DEVICE; ++Device) {
      for (unsigned Function = 0; Function <= PCI_MAX_FUNC; ++Function) {
        if (!Present(R, Bus, Device, Function)) {
          // Without function 0 there is no device, so the other functions are not probed. Later
          // gaps are just skipped, as function numbers need not be contiguous.
          if (Function == 0) break;
          continue;
        }
        const PciLocation At{R, Bus, Device, Function};
        const bool Bridge = Config().Get8(R, Bus, Device, Function, PCI_BASECLASSCODE_OFFSET) == PCI_CLASS_BRIDGE &&
                            Config().Get8(R, Bus, Device, Function, PCI_SUBCLASSCODE_OFFSET) == PCI_CLASS_BRIDGE_P2P;
        const std::vector<UINT8> Nodes = WithPciNode(ParentNodes, Device, Function);
        const std::vector<UINT8> Path = Terminated(Nodes);
        const UINT64 Address = EFI_PCI_ADDRESS(static_cast<UINT8>(Bus), static_cast<UINT8>(Device), static_cast<UINT8>(Function));
        const bool HotPlugBus = Bridge && IsHotPlugBridge(At, Path);
        // This is the first of two requests per pass, so a hot-plug bridge gets four in an
        // enumeration that runs to its end.
        if (HotPlugBus) AskPadding(Record(At, Path, Address), Path);  // errors ignored here
        // Placed ahead of the bridge test because a listed controller need not be a bridge. For a
        // bridge that is its own controller, it falls between the two padding requests.
        if (First) {
          if (const EFI_HPC_LOCATION *Entry = ListedController(Path)) InitialiseRootHpc(At, *Entry, Address);
        }
        if (!Bridge) continue;
        if (HotPlugBus) {
          const EFI_STATUS Status = AskPadding(Record(At, Path, Address), Path);
          // Unlike the first request, an error here passes up through the recursion and ends the
          // scan of the whole root bridge.
          if (EFI_ERROR(Status)) return Status;
        }
        const unsigned Secondary = Config().Get8(R, Bus, Device, Function, PCI_BRIDGE_SECONDARY_BUS_REGISTER_OFFSET);
        // Bridges are followed downwards only. A secondary bus of 0, as on an unconfigured bridge,
        // is not entered.
        if (Secondary > Bus) {
          const EFI_STATUS Status = ScanBus(R, Secondary, Nodes, Seen, First);
          if (EFI_ERROR(Status)) return Status;
        }
      }
    }
    return EFI_SUCCESS;
  }
};

PciEnumeration PciBusDriver::Enumerate() {
  PciEnumeration Out;
  Scan S{Platform_, Out};
  VOID *Interface = nullptr;
  if (Platform_.BootServices()->LocateProtocol(&gEfiPciHotPlugInitProtocolGuid, nullptr, &Interface) == EFI_SUCCESS &&
      Interface != nullptr) {
    Out.ProtocolFound = true;
    S.HotPlug = static_cast<EFI_PCI_HOT_PLUG_INIT_PROTOCOL *>(Interface);
    Out.RootHpcListStatus = S.HotPlug->GetRootHpcList(S.HotPlug, &S.ListCount, &S.List);
    // A failed or missing list counts as empty, so the scan still goes on and finds hot-plug
    // bridges by their capabilities.
    if (EFI_ERROR(Out.RootHpcListStatus) || S.List == nullptr) {
      S.ListCount = 0;
      S.List = nullptr;
    }
    for (UINTN I = 0; I < S.ListCount; ++I) Out.RootHpcList.push_back(PathText(S.List[I].HpcDevicePath));
  }

  for (unsigned R = 0; R < ConfigSpace::kRootBridges; ++R) {
    bool Any = false;
    // Function 0 of the devices on bus 0 is enough to tell whether the root bridge is populated.
    // An empty one gets no entry in the result.
    for (unsigned Device = 0; Device <= PCI_MAX_DEVICE && !Any; ++Device) Any = S.Present(R, 0, Device, 0);
    if (!Any) continue;
    Out.RootBridges[R] = EFI_SUCCESS;
    if (!Out.ProtocolFound) continue;  // hot-plug support is off for this boot
    const std::vector<UINT8> Root = RootBridgePath(R);
    // Bus numbers are counted per root bridge here, so each one needs a set of its own.
    std::set<unsigned> Seen;
    EFI_STATUS Status = S.ScanBus(R, 0, Root, Seen, true);
    if (!EFI_ERROR(Status)) {
      // Initialised gathers controllers across root bridges, hence the filter. One unsignalled
      // event turns the status into a timeout, and the second pass is then left out.
      for (const auto &[At, Flag] : S.Initialised) {
        if (At.RootBridge == R && !*Flag) {
          Out.Problems.push_back(ToString(At) + ": the initialisation event was never signalled");
          Status = EFI_TIMEOUT;
        }
      }
    }
    if (!EFI_ERROR(Status)) {
      // Without this, bus 0 would count as visited and the second pass would return at once.
      Seen.clear();
      Status = S.ScanBus(R, 0, Root, Seen, false);
    }
    Out.RootBridges[R] = Status;
  }
  // Closed after the last root bridge, while S still owns the flags that the notify function
  // writes.
  for (const auto &[At, Event] : S.Events) Platform_.BootServices()->CloseEvent(Event);
  return Out;
}

Step PciBusDriver::EnumerationStep() {
  // The step captures this driver by pointer, so the driver must still exist when the step runs.
  // Each run replaces Last_.
  return Step{"pci-enumeration", [this](Platform &) { Last_ = Enumerate(); }};
}

namespace {

// Uses the largest unit that divides evenly, so nothing is rounded: 2097152 gives "2 MiB", 1572864
// gives "1536 KiB" and 1000 gives "1000 bytes".
std::string Amount(UINT64 Bytes) {
  char Text[48];
  if (Bytes != 0 && Bytes % (1ULL << 20) == 0) {
    std::snprintf(Text, sizeof(Text), "%llu MiB", (unsigned long long)(Bytes >> 20));
  } else if (Bytes != 0 && Bytes % (1ULL << 10) == 0) {
    std::snprintf(Text, sizeof(Text), "%llu KiB", (unsigned long long)(Bytes >> 10));
  } else {
    std::snprintf(Text, sizeof(Text), "%llu bytes", (unsigned long long)Bytes);
  }
  return Text;
}

// A length of 0x200000 with mask 0x1FFFFF and width "64-bit" gives "2 MiB (64-bit, alignment mask
// 0x1FFFFF)". An empty Width leaves its part out.
std::string Window(const PaddingWindow &W, const char *Width) {
  if (W.Length == 0) return "none";
  char Mask[40];
  std::snprintf(Mask, sizeof(Mask), "alignment mask 0x%llX", (unsigned long long)W.AlignmentMask);
  return Amount(W.Length) + " (" + (Width[0] != 0 ? std::string(Width) + ", " : std::string()) + Mask + ")";
}

}  // namespace

std::string FormatPciEnumeration(const PciEnumeration &E) {
  if (!E.ProtocolFound) return "PCI enumeration: no hot-plug initialisation protocol, hot-plug support off\n";
  std::string Text = "PCI enumeration: root hot-plug controllers (" + std::to_string(E.RootHpcList.size()) + ")\n";
  for (const std::string &Path : E.RootHpcList) Text += "  " + Path + "\n";
  Text += "PCI enumeration: padding reserved behind each hot-plug bridge\n";
  for (const BridgePadding &B : E.Bridges) {
    Text += "  " + B.Path + (B.RootHpc ? " (root controller)" : "") + "\n      ";
    // Covers failed calls and successful ones whose state lacked a bit, so the status alone may
    // read as success.
    if (!B.Kept) {
      Text += "not kept: " + StatusText(B.Status) + ", state " + std::to_string(B.State) + "\n";
      continue;
    }
    // One memory and one prefetchable window are printed per bridge; the 64-bit one is chosen when
    // it has a length.
    const bool Mem64 = B.Mem64.Length != 0;
    const bool PMem64 = B.PMem64.Length != 0;
    Text += "bus numbers " + std::to_string(B.BusNumbers) + ", memory " + Window(Mem64 ? B.Mem64 : B.Mem32, Mem64 ? "64-bit" : "") +
            ", prefetchable " + Window(PMem64 ? B.PMem64 : B.PMem32, PMem64 ? "64-bit" : "32-bit") + ", I/O " + Window(B.Io, "") +
            "\n";
  }
  for (const auto &[R, Status] : E.RootBridges) {
    // Root bridges that succeeded are not mentioned, so a clean run adds no lines here.
    if (EFI_ERROR(Status)) Text += "PCI enumeration: root bridge " + std::to_string(R) + " failed: " + StatusText(Status) + "\n";
  }
  for (const std::string &P : E.Problems) Text += "PCI enumeration: problem: " + P + "\n";
  return Text;
}

}  // namespace sim
