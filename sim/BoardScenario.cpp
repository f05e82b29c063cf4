/*
 * Builds one board description from the options, boots a fresh platform with it and turns the
 * recorded state into a text report. RunBoardScenario drives the order: the board is described
 * before the boot, and the logs and published tables are read only after the boot has returned.
 * The report is plain text on the caller's stream, and the return value depends only on how many
 * boot steps ran.
 */
#include "sim/BoardScenario.h"

#include <iomanip>

#include "sim/Text.h"

namespace sim {

BoardDescription BoardScenarioMachine(const BoardScenarioOptions &Options) {
  BoardDescription Board;
  Board.Family = Options.Family;
  Board.BoardId = Options.BoardId;
  // With the conditions on, the silicon fields keep the defaults of BoardDescription; only the
  // negative case overwrites them.
  if (!Options.SiliconConditions) {
    Board.Silicon.CpuidLeaf1Eax = 0x000906A3;
    Board.Silicon.HostBridgeByte = 0;
    Board.Silicon.HubRevision = 0;
  }
  Board.PcdValues = {{249, 2}, {71, 1}, {70, 0x70}, {35, 0x0101}, {20, 0x0202}};
  Board.PlatformDataHob = BoardDescription::PlatformData{976, {{458, 1}}};
  return Board;
}

void PrintBoardPublications(Platform &P, std::ostream &Out) {
  Out << "Published override lists:\n";
  for (const OverrideVariable *Variable : kOverrideVariables) {
    const auto List = ReadPublishedOverrides(P, *Variable);
    Out << "  " << Utf8(Variable->Name) << " (PCDs " << Variable->AddressPcd << "/" << Variable->CountPcd
        << "): ";
    // A missing list is reported and skipped, so the remaining lists and the entry table still get
    // printed.
    if (!List) {
      Out << "not published\n";
      continue;
    }
    Out << List->Items.size() << " items\n";
    for (const auto &Item : List->Items)
      Out << "    offset " << Item.Offset << " width " << Item.Width << " value " << Item.Value << "\n";
  }

  Out << "\nBoard entry table (PCDs 495/494): ";
  if (const auto Table = ReadPublishedEntries(P)) {
    Out << Table->Records.size() << " records\n";
    for (const auto &Record : Table->Records) {
      std::vector<UINT8> Data(Record.Data, Record.Data + sizeof(Record.Data));
      Out << "    exclude " << Record.Exclude << " data " << HexBytes(Data) << "\n";
    }
  } else {
    Out << "not published\n";
  }
}

int RunBoardScenario(const BoardScenarioOptions &Options, const DriverImage &Driver, std::ostream &Out) {
  Platform P;
  DescribeBoard(P, BoardScenarioMachine(Options));
  const BootRecord Boot = P.Boot({Driver}, {PciEnumerationCompleteStep(), ReadyToBootStep(), ExitBootServicesStep()});

  // Family is a UINT8, which a stream would print as a character; the cast makes 2 appear as the
  // digit.
  Out << "board family " << unsigned(Options.Family) << ", board id " << Options.BoardId << ", silicon conditions "
      << (Options.SiliconConditions ? "true" : "false") << "\n";
  for (const ImageLoad &Image : Boot.Images) Out << "loaded " << Image.Name << ": " << StatusText(Image.Status) << "\n";

  Out << "\nPCD writes, in order:\n";
  unsigned N = 0;
  // N advances only for writes of this boot, so the numbering has no gaps.
  for (const auto &Set : P.Pcd().Log())
    if (Set.Boot == Boot.Index) Out << std::setw(4) << ++N << "  " << DescribePcdSet(P, Set) << "\n";

  Out << "\n";
  PrintBoardPublications(P, Out);

  Out << "\nVariables written:\n";
  for (const auto &Write : P.Variables().Log()) {
    // std::hex stays set on the stream, so std::dec must follow or the size would print in
    // hexadecimal.
    Out << "  " << Utf8(Write.Name) << " " << GuidText(Write.Guid) << " attributes 0x" << std::hex << Write.Attributes
        << std::dec << " size " << Write.Data.size() << ": " << StatusText(Write.Status) << "\n";
    if (Write.Data.size() <= 128) Out << "    " << HexBytes(Write.Data) << "\n";
  }
  Out << "\nsteps run:";
  for (const auto &Step : Boot.StepsRun) Out << " " << Step;
  Out << "\n";
  // Three steps were requested above; a boot that stopped early lists fewer and gives 1.
  return Boot.StepsRun.size() == 3 ? 0 : 1;
}

}  // namespace sim
