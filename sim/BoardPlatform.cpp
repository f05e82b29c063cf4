/*
 * Builds a simulated board from its description and reads back, as data or as text, what a driver
 * published through PCDs. DescribeBoard does the first half: it declares the PCDs, programs the
 * silicon, adds the HOB and variables, and leaves a boot hook for what each boot must set anew.
 * The readers start from the PCD log, take the newest successful set of the current boot and
 * follow its address straight into this process's memory. The text functions also start from a log
 * entry, but replace an address with a description of its target. Both therefore depend on the
 * platform still being in the boot that made the set.
 */
#include "sim/BoardPlatform.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "sim/Text.h"
#include "uefi/Protocol/PciEnumerationComplete.h"

namespace sim {
namespace {

// The text doubles as a key: DeclareBoardPcds stores it with the token and DescribedBoardPcd
// compares against it, so both must build it here.
std::string DeclaredName(const BoardPcdInfo &Info) { return "board PCD " + std::to_string(Info.Token) + ": " + Info.What; }

// The board PCD of that token when the board described this platform's
// token (a description may use the same number for something else).
const BoardPcdInfo *DescribedBoardPcd(Platform &P, UINTN Token) {
  const BoardPcdInfo *Info = FindBoardPcd(Token);
  if (Info == nullptr) return nullptr;
  const PcdDatabase::Token *Declared = P.Pcd().Find(Token);
  return Declared != nullptr && Declared->Name == DeclaredName(*Info) ? Info : nullptr;
}

// Lowest byte first: the bytes 34 12 with Width 2 give 0x1234. Width must not exceed 8, or the
// shift would leave the 64-bit value; FieldValue checks this, and the other callers pass 4 or 8.
UINT64 LittleEndian(const UINT8 *Bytes, UINTN Width) {
  UINT64 Value = 0;
  for (UINTN I = 0; I < Width; ++I) Value |= static_cast<UINT64>(Bytes[I]) << (8 * I);
  return Value;
}

void *AsPointer(UINT64 Address) { return reinterpret_cast<void *>(static_cast<UINTN>(Address)); }

// Whether an address lies in an image loaded into this process (the host
// stand-in for "inside a driver image"): not pool, not the heap, not a stack.
bool InLoadedImage(UINT64 Address) {
  Dl_info Info{};
  return Address != 0 && dladdr(AsPointer(Address), &Info) != 0;
}

// The name of the function that starts at Address, when the image exports
// its symbols ("board::QueryBoardId"); nullopt otherwise.
std::optional<std::string> FunctionName(UINT64 Address) {
  Dl_info Info{};
  // dladdr reports the nearest symbol at or below the address. Without the test for an exact
  // start, a function that is not exported would be shown under its neighbour's name.
  if (dladdr(AsPointer(Address), &Info) == 0 || Info.dli_sname == nullptr || Info.dli_saddr != AsPointer(Address))
    return std::nullopt;
  int Status = -1;
  char *Demangled = abi::__cxa_demangle(Info.dli_sname, nullptr, nullptr, &Status);
  std::string Name = Status == 0 && Demangled != nullptr ? Demangled : Info.dli_sname;
  // The demangled text comes from malloc and belongs to this function; Name has its own copy by
  // now. After a failed demangling the pointer is null, which free accepts.
  std::free(Demangled);
  if (const auto Parameters = Name.find('('); Parameters != std::string::npos) Name.resize(Parameters);
  return Name;
}

// The position of Set in the PCD log: the entry itself when Set refers into
// the log, else the first equal attempt.
std::optional<std::size_t> LogIndex(const std::vector<PcdDatabase::SetAttempt> &Log, const PcdDatabase::SetAttempt &Set) {
  // Going by address keeps repeated identical sets apart. A copy of an entry can only be matched
  // by its contents, which yields the earliest equal one.
  if (!Log.empty() && &Set >= Log.data() && &Set < Log.data() + Log.size()) return static_cast<std::size_t>(&Set - Log.data());
  for (std::size_t I = 0; I < Log.size(); ++I) {
    const auto &Entry = Log[I];
    if (Entry.Boot == Set.Boot && Entry.Token == Set.Token && Entry.Used == Set.Used && Entry.Value == Set.Value &&
        Entry.Status == Set.Status)
      return I;
  }
  return std::nullopt;
}

// The value of the first successful set of Token after Set in the same boot.
std::optional<UINT64> NextSetOf(Platform &P, const PcdDatabase::SetAttempt &Set, UINTN Token) {
  const auto &Log = P.Pcd().Log();
  const auto At = LogIndex(Log, Set);
  if (!At) return std::nullopt;
  // The log runs on across boots, so the search ends at the first entry of another boot; a count
  // published there belongs to another table.
  for (std::size_t I = *At + 1; I < Log.size() && Log[I].Boot == Set.Boot; ++I)
    if (Log[I].Token == Token && Log[I].Status == EFI_SUCCESS) return Log[I].Value;
  return std::nullopt;
}

std::string Hex(UINT64 Value) {
  std::ostringstream Text;
  Text << "0x" << std::uppercase << std::hex << Value;
  return Text.str();
}

// What an address held in a board PCD points at, or nullopt when it is not
// an address of that use.
std::optional<std::string> DescribeAddress(Platform &P, const BoardPcdInfo &Info, const PcdDatabase::SetAttempt &Set) {
  // These four uses must match the cases of the switch below: a use added only there would return
  // here and never reach its case.
  const bool CarriesAddress = Info.Use == BoardPcdUse::OverrideList || Info.Use == BoardPcdUse::EntryTable ||
                              Info.Use == BoardPcdUse::Function || Info.Use == BoardPcdUse::Pcd32Buffer;
  const UINT64 Address = Set.Value;
  if (!CarriesAddress || Address == 0) return std::nullopt;
  // Pool and PCD buffers are rebuilt at every boot: only the current boot's
  // addresses can be accounted for.
  if (Set.Boot != P.BootIndex()) return "<address of boot " + std::to_string(Set.Boot) + ">";
  const auto Block = P.Pool().Find(AsPointer(Address));
  switch (Info.Use) {
    case BoardPcdUse::OverrideList: {
      const std::string List = std::string("<") + Info.What;
      if (!Block) return List + ": not a live pool block>";
      // The item count comes from the block's size, not from the count PCD: 1080 bytes are 45
      // items, while 100 bytes leave 4 over and are reported as not whole items.
      if (Block->Size % OverrideItemLayout::Size != 0)
        return List + ": pool block of " + std::to_string(Block->Size) + " bytes, not whole items>";
      const std::size_t Items = Block->Size / OverrideItemLayout::Size;
      return List + ", " + std::to_string(Items) + (Items == 1 ? " item>" : " items>");
    }
    case BoardPcdUse::EntryTable: {
      if (Block) return "<pool block of " + std::to_string(Block->Size) + " bytes, not the driver's entry area>";
      if (!InLoadedImage(Address)) return std::string("<address outside every loaded image>");
      // A table inside an image has no block size to count from, so the number comes from the log.
      // Only a set of PCD 494 made after this address counts; one made before it reads as not
      // published.
      const auto Count = NextSetOf(P, Set, 494);
      if (!Count) return std::string("<board entry table, count not published>");
      return "<board entry table, " + std::to_string(*Count) + (*Count == 1 ? " record>" : " records>");
    }
    case BoardPcdUse::Function:
      if (Block) return "<pool block of " + std::to_string(Block->Size) + " bytes, not a function>";
      if (!InLoadedImage(Address)) return std::string("<address outside every loaded image>");
      if (const auto Name = FunctionName(Address)) return "<" + *Name + ">";
      return std::string("<function in BoardConfigDxe>");
    case BoardPcdUse::Pcd32Buffer: {
      // The comparison uses the token's storage as it is now, and comes before the pool test so
      // that the right buffer is recognised wherever it lies.
      const PcdDatabase::Token *Pcd32 = P.Pcd().Find(32);
      if (Pcd32 != nullptr && Pcd32->Type == PcdType::Pointer && AsPointer(Address) == Pcd32->Bytes.data())
        return std::string("<buffer of PCD 32>");
      if (Block) return "<pool block of " + std::to_string(Block->Size) + " bytes, not the buffer of PCD 32>";
      return std::string("<not the buffer of PCD 32>");
    }
    default: return std::nullopt;
  }
}

}  // namespace

// The result points into the constant table, so it stays valid for the whole run and nobody frees
// it.
const BoardPcdInfo *FindBoardPcd(UINTN Token) {
  for (const BoardPcdInfo &Info : kBoardPcdTable)
    if (Info.Token == Token) return &Info;
  return nullptr;
}

UINT64 FieldValue(const std::vector<UINT8> &Data, const VariableField &Field) {
  // A field may end exactly at the end of the data: offset 14, width 1 fits 15 bytes but faults on
  // 14. The read below relies on Fault not returning.
  if (Field.Width > 8 || Field.Offset + Field.Width > Data.size())
    Fault("field at " + std::to_string(Field.Offset) + " (" + Field.What + ") beyond " + std::to_string(Data.size()) + " bytes");
  return LittleEndian(Data.data() + Field.Offset, Field.Width);
}

void DeclareBoardPcds(PcdDatabase &Pcd, const BoardDescription &Board) {
  // Checked before anything is declared, so a mistyped token faults instead of being silently
  // ignored by the table walk below.
  for (const auto &[Token, Value] : Board.PcdValues) {
    if (FindBoardPcd(Token) == nullptr) Fault("PCD " + std::to_string(Token) + " is not a board PCD");
  }
  for (const BoardPcdInfo &Info : kBoardPcdTable) {
    // PCD 32 is the table's only pointer token. It takes its contents from Pcd32Buffer, so an
    // entry for 32 in PcdValues has no effect.
    if (Info.Type == PcdType::Pointer) {
      Pcd.DeclarePtr(Info.Token, Board.Pcd32Buffer.size(), Board.Pcd32Buffer, DeclaredName(Info));
      continue;
    }
    UINT64 Value = 0;
    if (auto It = Board.PcdValues.find(Info.Token); It != Board.PcdValues.end()) Value = It->second;
    // Family and BoardId win over entries for 279 and 31 in PcdValues, which keeps the selectors
    // in step with the description's own fields.
    if (Info.Token == 279) Value = Board.Family;
    if (Info.Token == 31) Value = Board.BoardId;
    Pcd.Declare(Info.Token, Info.Type, Value, DeclaredName(Info));
  }
}

void ApplyBoardSilicon(HardwareModel &Hardware, const BoardSilicon &Silicon) {
  ConfigSpace &Config = Hardware.PciConfig();
  // Offsets 0, 2 and 8 are the vendor id, device id and revision of the standard PCI header; 0xFC
  // and 0xE4 below lie in the device's own registers.
  Config.Set16(0, 31, 0, 0, 0x8086);
  Config.Set16(0, 31, 0, 2, Silicon.HubDeviceId);
  Config.Set8(0, 31, 0, 8, Silicon.HubRevision);
  Config.Set16(0, 0, 0, 0, 0x8086);
  Config.Set8(0, 0, 0, 0xFC, Silicon.HostBridgeByte);
  Config.Set32(0, 0, 0, 0xE4, Silicon.HostBridgeRegister);
  for (const auto &[PortId, Value] : Silicon.HubPortRegisters) Hardware.SetHubRegister(PortId, 0, Value);
  for (const BoardSilicon::RootPortFunction &Port : Silicon.RootPorts) {
    Config.Set16(0, Port.Device, Port.Function, 0, Port.VendorId);
    Config.Set16(0, Port.Device, Port.Function, 0x1A, Port.Register1A);
  }
  Hardware.SetCpuid(1, Silicon.CpuidLeaf1Eax, 0, 0, 0);
}

std::vector<UINT8> PlatformDataBytes(const BoardDescription::PlatformData &Data) {
  std::vector<UINT8> Bytes(Data.Size, 0);
  for (const auto &[Offset, Value] : Data.Bytes) {
    // Offsets count from the start of the data, so with the default size of 976 the last one
    // accepted is 975.
    if (Offset >= Bytes.size()) Fault("platform data byte " + std::to_string(Offset) + " beyond the HOB's data");
    Bytes[Offset] = Value;
  }
  return Bytes;
}

void DescribeBoard(Platform &P, const BoardDescription &Board) {
  DeclareBoardPcds(P.Pcd(), Board);
  ApplyBoardSilicon(P.Hardware(), Board.Silicon);
  if (Board.PlatformDataHob) P.Hobs().AddGuidHob(PlatformDataHobLayout::Guid, PlatformDataBytes(*Board.PlatformDataHob));
  if (Board.Setup) P.Variables().Preset(platform::kSetupVariableName, platform::gSetupVariableGuid, Board.SetupAttributes, *Board.Setup);
  // The hook runs after this call has returned, when Board may be gone, so it captures copies.
  // Later changes to Board do not reach it.
  const UINTN Sku = Board.Sku;
  const auto Volatile = Board.SetupVolatileData;
  const UINT32 VolatileAttributes = Board.SetupVolatileDataAttributes;
  P.OnBoot([Sku, Volatile, VolatileAttributes](Platform &M) {
    M.Pcd().SetSku(Sku);
    if (Volatile)
      M.Variables().Preset(platform::kSetupVolatileDataName, platform::gSetupVariableGuid, VolatileAttributes, *Volatile);
  });
}

void InstallPciEnumerationComplete(Platform &P) { P.InstallProtocol(gEfiPciEnumerationCompleteProtocolGuid, nullptr); }

Step PciEnumerationCompleteStep() { return {"pci-enumeration-complete", InstallPciEnumerationComplete}; }

std::optional<UINT64> LastPcdSet(Platform &P, UINTN Token) {
  const auto &Log = P.Pcd().Log();
  // Walking back from the newest entry lets a later success win and skips refusals: after a
  // successful 5 and a refused 7 the answer is 5.
  for (auto It = Log.rbegin(); It != Log.rend(); ++It) {
    if (It->Boot != P.BootIndex()) break;
    if (It->Token == Token && It->Status == EFI_SUCCESS) return It->Value;
  }
  return std::nullopt;
}

std::optional<PublishedOverrideList> ReadPublishedOverrides(Platform &P, const OverrideVariable &Variable) {
  const auto Address = LastPcdSet(P, Variable.AddressPcd);
  const auto Count = LastPcdSet(P, Variable.CountPcd);
  if (!Address || !Count) return std::nullopt;
  const auto Found = P.Pool().Find(AsPointer(*Address));
  const std::string Name = Utf8(Variable.Name);
  if (!Found) Fault("override list of " + Name + " is not a live pool block");
  // Dividing the block size avoids the overflow that multiplying a huge count by 24 could cause. A
  // count below the block's capacity is accepted, and only that many items are read.
  if (*Count > Found->Size / OverrideItemLayout::Size) Fault("override list of " + Name + " is shorter than its count");
  PublishedOverrideList List{*Address, {}};
  const auto *Bytes = static_cast<const UINT8 *>(AsPointer(*Address));
  for (UINT64 I = 0; I < *Count; ++I) {
    const UINT8 *Item = Bytes + I * OverrideItemLayout::Size;
    // The order must follow the members of OverrideItem; all three are UINT64, so a swap would
    // still compile.
    List.Items.push_back({LittleEndian(Item + OverrideItemLayout::Width, 8), LittleEndian(Item + OverrideItemLayout::Offset, 8),
                          LittleEndian(Item + OverrideItemLayout::Value, 8)});
  }
  return List;
}

std::optional<PublishedEntryTable> ReadPublishedEntries(Platform &P) {
  const auto Address = LastPcdSet(P, 495);
  const auto Count = LastPcdSet(P, 494);
  if (!Address || !Count) return std::nullopt;
  // No pool block bounds this table, so the count is held to one slot before any record is read: 8
  // records, or 160 bytes, pass and 9 fault.
  if (*Count > EntryRecordLayout::SlotRecords) Fault("board entry count " + std::to_string(*Count) + " above a slot");
  PublishedEntryTable Table{*Address, {}};
  const auto *Bytes = static_cast<const UINT8 *>(AsPointer(*Address));
  for (UINT64 I = 0; I < *Count; ++I) {
    const UINT8 *Record = Bytes + I * EntryRecordLayout::Size;
    EntryRecord Entry{static_cast<UINT32>(LittleEndian(Record + EntryRecordLayout::Exclude, 4)), {}};
    std::memcpy(Entry.Data, Record + EntryRecordLayout::Data, EntryRecordLayout::DataSize);
    Table.Records.push_back(Entry);
  }
  return Table;
}

std::optional<std::string> DescribeBoardPcdValue(Platform &P, const PcdDatabase::SetAttempt &Set) {
  // The table's address and name PCDs are all 64 bits wide, so sets of another width are left to
  // the caller's format.
  if (Set.Used != PcdDatabase::Width::Set64) return std::nullopt;
  const BoardPcdInfo *Info = DescribedBoardPcd(P, Set.Token);
  if (Info == nullptr) return std::nullopt;
  if (auto Text = DescribeAddress(P, *Info, Set)) return Text;
  if (Info->Use != BoardPcdUse::Name) return std::nullopt;
  std::string Characters;
  for (UINTN I = 0; I < 8; ++I) {
    // The lowest byte is the first character, and bytes outside printable ASCII become dots:
    // 0x4241 is shown as 0x4241 "AB......".
    const char C = static_cast<char>((Set.Value >> (8 * I)) & 0xFF);
    Characters += (C >= 0x20 && C < 0x7F) ? C : '.';
  }
  return Hex(Set.Value) + " \"" + Characters + "\"";
}

std::string DescribePcdValue(Platform &P, const PcdDatabase::SetAttempt &Set) {
  // A pointer set is shown from Bytes, so it must be handled before the branches that read Value.
  if (Set.Used == PcdDatabase::Width::SetPtr) return HexBytes(Set.Bytes);
  if (Set.Used == PcdDatabase::Width::SetBool) return Set.Value ? "TRUE" : "FALSE";
  if (auto Text = DescribeBoardPcdValue(P, Set)) return *Text;
  return Hex(Set.Value);
}

std::string DescribePcdSet(Platform &P, const PcdDatabase::SetAttempt &Set) {
  std::string Line = std::string(PcdWidthName(Set.Used)) + '(' + std::to_string(Set.Token) + ") = " + DescribePcdValue(P, Set);
  // The line still shows the value a refused set tried to write; only this suffix tells that it
  // did not take effect.
  if (Set.Status != EFI_SUCCESS) Line += "  refused: " + std::string(StatusText(Set.Status));
  return Line;
}

}  // namespace sim
