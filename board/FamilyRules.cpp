/*
 * Decides which override tables a board gets and merges them into one working table. A switch per
 * family turns the board id into an ordered list, MergeAll feeds that list to
 * MergeOverrideRecords, and the public builders then add tables that depend on silicon checks.
 * Family 4 has a single board table and skips both the list and the checks.
 */
#include "board/FamilyRules.h"

#include "board/OverrideSources.h"
#include "board/Silicon.h"

namespace board {
namespace {

// The board-specific tables of one rule, in merge order.
struct SourceList {
  // Borrowed pointers; entries past Count are null and must not be read.
  const OverrideSource *Tables[5];
  UINTN Count;
};

template <class... Sources>
constexpr SourceList List(const Sources &...Tables) {
  // Board 22 of family 2 uses all five places; a longer list needs a larger array and a new limit
  // here.
  static_assert(sizeof...(Tables) <= 5);
  return {{&Tables...}, sizeof...(Tables)};
}

VOID MergeAll(const SourceList &Sources, OverrideTable &Table) {
  // Tables are merged strictly in list order, so the order of arguments in the switches below is
  // part of the rule.
  for (UINTN I = 0; I < Sources.Count; ++I) MergeOverrideRecords(Table, *Sources.Tables[I]);
}

SourceList Family2Sources(UINT16 BoardId) {
  switch (BoardId) {
    case 5:
    case 14:
      return List(kSourceF2A, kSourceS2152, kSourceF2B);
    case 16:
      return List(kSourceF2A);
    case 18:
      return List(kSourceF2A, kSourceF2C, kSourceF2D);
    case 19:
      return List(kSourceF2A, kSourceF2E);
    case 20:
      return List(kSourceF2A, kSourceF2C, kSourceF2F, kSourceF2D);
    case 21:
      return List(kSourceF2A, kSourceF2G);
    case 22:
      return List(kSourceF2A, kSourceF2H, kSourceF2I, kSourceF2D, kSourceF2B);
    case 23:
      return List(kSourceF2A, kSourceF2C, kSourceF2D, kSourceF2B);
    case 25:
    case 26:
    case 29:
      return List(kSourceF2A, kSourceF2J);
    case 27:
      return List(kSourceF2A, kSourceF2K);
    case 28:
    case 30:
    case 31:
      // These boards put kSourceF2L ahead of the family table, while the other listed boards begin
      // with kSourceF2A.
      return List(kSourceF2L, kSourceF2A, kSourceF2J);
    default:
      // An unknown board has no tables of its own, but the silicon-dependent ones are still
      // considered.
      return List();
  }
}

SourceList Family3Sources(UINT16 BoardId) {
  switch (BoardId) {
    case 1:
    case 2:
    case 4:
      return List(kSourceF3A, kSourceS2152, kSourceS2785);
    case 3:
      return List(kSourceF3B, kSourceS2785);
    case 15:
      return List(kSourceF3A);
    default:
      return List();
  }
}

SourceList Family7Sources(UINT16 BoardId) {
  switch (BoardId) {
    case 10:
    case 11:
      return List(kSourceF7A, kSourceS2152);
    case 12:
      return List(kSourceF7B);
    default:
      return List();
  }
}

}  // namespace

void BuildFamily2Overrides(UINT16 BoardId, OverrideTable &Table) {
  MergeAll(Family2Sources(BoardId), Table);
  // Family 2 ties this table to the processor signature. Family 3 lists it per board, so board 15
  // goes without it.
  if (ProcessorSignatureMatches()) MergeOverrideRecords(Table, kSourceS2785);
  if (HostBridgeByteMatches()) MergeOverrideRecords(Table, kSourceSHost);
  if (HubRevisionAtLeast1()) MergeOverrideRecords(Table, kSourceSRev);
}

void BuildFamily3Overrides(UINT16 BoardId, OverrideTable &Table) {
  MergeAll(Family3Sources(BoardId), Table);
  if (HostBridgeByteMatches()) MergeOverrideRecords(Table, kSourceSHost);
  if (HubRevisionAtLeast1()) MergeOverrideRecords(Table, kSourceSRev);
}

void BuildFamily4Overrides(UINT16 BoardId, OverrideTable &Table) {
  // Any other board leaves the table as it was passed in.
  if (BoardId == 63) MergeOverrideRecords(Table, kSourceF4A);
}

void BuildFamily7Overrides(UINT16 BoardId, OverrideTable &Table) {
  MergeAll(Family7Sources(BoardId), Table);
  if (HostBridgeByteMatches()) MergeOverrideRecords(Table, kSourceSHost);
  if (HubRevisionAtLeast1()) MergeOverrideRecords(Table, kSourceSRev);
  // Unconditional and last, so even a family 7 board without a list of its own gets this table.
  MergeOverrideRecords(Table, kSourceS2785);
}

}  // namespace board
