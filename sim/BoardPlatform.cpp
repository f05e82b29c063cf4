#include "sim/BoardPlatform.h"

#include <cstring>
#include <sstream>

#include "board/BoardPcds.h"
#include "sim/Text.h"
#include "uefi/Protocol/PciEnumerationComplete.h"

namespace sim {
namespace {

PcdType TypeOf(board::BoardPcdKind Kind) {
  switch (Kind) {
    case board::BoardPcdKind::Uint8: return PcdType::Uint8;
    case board::BoardPcdKind::Uint16: return PcdType::Uint16;
    case board::BoardPcdKind::Uint32: return PcdType::Uint32;
    case board::BoardPcdKind::Uint64: return PcdType::Uint64;
    case board::BoardPcdKind::Bool: return PcdType::Bool;
    case board::BoardPcdKind::Pointer: return PcdType::Pointer;
  }
  Fault("unknown board PCD kind");
}

const board::BoardPcd *FindBoardPcd(UINTN Token) {
  for (const board::BoardPcd &Pcd : board::kBoardPcds)
    if (Pcd.Number == Token) return &Pcd;
  return nullptr;
}

}  // namespace

void DeclareBoardPcds(PcdDatabase &Pcd, const BoardDescription &Board) {
  for (const auto &[Token, Value] : Board.PcdValues) {
    if (FindBoardPcd(Token) == nullptr) Fault("PCD " + std::to_string(Token) + " is not a board PCD");
  }
  for (const board::BoardPcd &Token : board::kBoardPcds) {
    const std::string Name = "board PCD " + std::to_string(Token.Number);
    if (Token.Kind == board::BoardPcdKind::Pointer) {
      Pcd.DeclarePtr(Token.Number, Board.Pcd32Buffer.size(), Board.Pcd32Buffer, Name);
      continue;
    }
    UINT64 Value = 0;
    if (auto It = Board.PcdValues.find(Token.Number); It != Board.PcdValues.end()) Value = It->second;
    if (Token.Number == board::kPcdBoardFamily.Number) Value = Board.Family;
    if (Token.Number == board::kPcdBoardId.Number) Value = Board.BoardId;
    Pcd.Declare(Token.Number, TypeOf(Token.Kind), Value, Name);
  }
}

void ApplyBoardSilicon(HardwareModel &Hardware, const BoardSilicon &Silicon) {
  ConfigSpace &Config = Hardware.PciConfig();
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
    if (Offset >= Bytes.size()) Fault("platform data byte " + std::to_string(Offset) + " beyond the HOB's data");
    Bytes[Offset] = Value;
  }
  return Bytes;
}

void DescribeBoard(Platform &P, const BoardDescription &Board) {
  DeclareBoardPcds(P.Pcd(), Board);
  ApplyBoardSilicon(P.Hardware(), Board.Silicon);
  if (Board.PlatformDataHob) P.Hobs().AddGuidHob(board::gPlatformDataHobGuid, PlatformDataBytes(*Board.PlatformDataHob));
  if (Board.Setup) P.Variables().Preset(u"Setup", board::gSetupVariableGuid, Board.SetupAttributes, *Board.Setup);
  const UINTN Sku = Board.Sku;
  const auto Volatile = Board.SetupVolatileData;
  const UINT32 VolatileAttributes = Board.SetupVolatileDataAttributes;
  P.OnBoot([Sku, Volatile, VolatileAttributes](Platform &M) {
    M.Pcd().SetSku(Sku);
    if (Volatile) M.Variables().Preset(board::kSetupVolatileDataName, board::gSetupVariableGuid, VolatileAttributes, *Volatile);
  });
}

void InstallPciEnumerationComplete(Platform &P) { P.InstallProtocol(gEfiPciEnumerationCompleteProtocolGuid, nullptr); }

Step PciEnumerationCompleteStep() { return {"pci-enumeration-complete", InstallPciEnumerationComplete}; }

std::optional<UINT64> LastPcdSet(Platform &P, UINTN Token) {
  const auto &Log = P.Pcd().Log();
  for (auto It = Log.rbegin(); It != Log.rend(); ++It) {
    if (It->Boot != P.BootIndex()) break;
    if (It->Token == Token && It->Status == EFI_SUCCESS) return It->Value;
  }
  return std::nullopt;
}

std::optional<PublishedOverrideList> ReadPublishedOverrides(Platform &P, const board::SetupVariable &Variable) {
  const auto Address = LastPcdSet(P, Variable.AddressPcd.Number);
  const auto Count = LastPcdSet(P, Variable.CountPcd.Number);
  if (!Address || !Count) return std::nullopt;
  void *Block = reinterpret_cast<void *>(static_cast<UINTN>(*Address));
  const auto Found = P.Pool().Find(Block);
  const std::string Name = Utf8(Variable.Name);
  if (!Found) Fault("override list of " + Name + " is not a live pool block");
  if (*Count > Found->Size / sizeof(board::SetupOverrideItem)) Fault("override list of " + Name + " is shorter than its count");
  PublishedOverrideList List{*Address, std::vector<board::SetupOverrideItem>(static_cast<std::size_t>(*Count))};
  if (*Count != 0) std::memcpy(List.Items.data(), Block, List.Items.size() * sizeof(board::SetupOverrideItem));
  return List;
}

std::optional<PublishedEntryTable> ReadPublishedEntries(Platform &P) {
  const auto Address = LastPcdSet(P, board::kPcdBoardEntryAddress.Number);
  const auto Count = LastPcdSet(P, board::kPcdBoardEntryCount.Number);
  if (!Address || !Count) return std::nullopt;
  if (*Count > board::kBoardEntriesPerSlot) Fault("board entry count " + std::to_string(*Count) + " above a slot");
  PublishedEntryTable Table{*Address, std::vector<board::BoardEntryRecord>(static_cast<std::size_t>(*Count))};
  if (*Count != 0) {
    std::memcpy(Table.Records.data(), reinterpret_cast<const void *>(static_cast<UINTN>(*Address)),
                Table.Records.size() * sizeof(board::BoardEntryRecord));
  }
  return Table;
}

std::string DescribePcdSet(const PcdDatabase::SetAttempt &Set) {
  std::ostringstream Line;
  Line << PcdWidthName(Set.Used) << '(' << Set.Token << ") = ";
  switch (Set.Used) {
    case PcdDatabase::Width::SetBool: Line << (Set.Value ? "TRUE" : "FALSE"); break;
    case PcdDatabase::Width::SetPtr: Line << HexBytes(Set.Bytes); break;
    default: Line << "0x" << std::uppercase << std::hex << Set.Value << std::dec; break;
  }
  if (Set.Status != EFI_SUCCESS) Line << "  refused: " << StatusText(Set.Status);
  return Line.str();
}

}  // namespace sim
