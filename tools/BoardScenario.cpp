/*
 * Builds the simulated board that a set of scenario options describes, and prints what the board
 * driver published by reading the lists and the table back out of the platform; the two functions
 * share no state.
 */
#include "tools/BoardScenario.h"

#include "sim/Text.h"

namespace platform_sim {

sim::BoardDescription BoardScenarioMachine(const BoardScenarioOptions &Options) {
  sim::BoardDescription Board;
  Board.Family = Options.Family;
  Board.BoardId = Options.BoardId;
  // Another processor model (0x000906A0), another host bridge, hub stepping 0.
  if (!Options.ProcessorCondition) Board.Silicon.CpuidLeaf1Eax = 0x000906A3;
  // A condition left true assigns nothing and rests on the default in BoardDescription, so
  // changing a default there changes what true means here.
  if (!Options.HostBridgeCondition) Board.Silicon.HostBridgeByte = 0;
  if (!Options.HubRevisionCondition) Board.Silicon.HubRevision = 0;
  Board.PcdValues = {{249, 2}, {71, 1}, {70, 0x70}, {35, 0x0101}, {20, 0x0202}};
  Board.PlatformDataHob = sim::BoardDescription::PlatformData{976, {{458, 1}}};
  return Board;
}

void PrintBoardPublications(sim::Platform &P, std::ostream &Out) {
  Out << "Published override lists:\n";
  for (const sim::OverrideVariable *Variable : sim::kOverrideVariables) {
    // A list that was not published and a published list with 0 items are different outcomes and
    // print differently.
    const auto List = sim::ReadPublishedOverrides(P, *Variable);
    Out << "  " << sim::Utf8(Variable->Name) << " (PCDs " << Variable->AddressPcd << "/" << Variable->CountPcd
        << "): ";
    if (!List) {
      Out << "not published\n";
      continue;
    }
    Out << List->Items.size() << " items\n";
    for (const auto &Item : List->Items)
      Out << "    offset " << Item.Offset << " width " << Item.Width << " value " << Item.Value << "\n";
  }

  Out << "\nBoard entry table (PCDs 495/494): ";
  if (const auto Table = sim::ReadPublishedEntries(P)) {
    Out << Table->Records.size() << " records\n";
    for (const auto &Record : Table->Records) {
      // HexBytes is given a vector, so the record's fixed array is copied into one first.
      std::vector<UINT8> Data(Record.Data, Record.Data + sizeof(Record.Data));
      Out << "    exclude " << Record.Exclude << " data " << sim::HexBytes(Data) << "\n";
    }
  } else {
    Out << "not published\n";
  }
}

}  // namespace platform_sim
