/*
 * Turns hand-written lists of setup field values into compact constant tables while compiling.
 * Item arrays are grouped by variable into RecordSpec arrays, Pack checks those and lays them out
 * as a PackedSource, and Source wraps each result in the OverrideSource view that the family rules
 * merge. A packed record refers to its variable by index and to its items by position, so its
 * meaning depends on the order of kOverrideVariables and of its own item run. Merge order matters
 * too: an item replaces the value of an earlier one with the same width and offset, and is
 * appended otherwise.
 */
#include "board/OverrideSources.h"

#include "board/OverrideVariables.h"

namespace board {
namespace {

// The width is part of an item's identity in a merge: U8(462, 1) would not replace U16(462, 53)
// but would be appended beside it. The value is not checked here; Packs does that for the whole
// table.
constexpr SetupOverrideItem U8(UINT64 Offset, UINT64 Value) { return {1, Offset, Value}; }
constexpr SetupOverrideItem U16(UINT64 Offset, UINT64 Value) { return {2, Offset, Value}; }
constexpr SetupOverrideItem U32(UINT64 Offset, UINT64 Value) { return {4, Offset, Value}; }
// Counts as a real item, so a list holding just this one has Count 1 and is copied, merged and
// published, unlike a record without a list.
constexpr SetupOverrideItem kEmptyItem{0, 0, 0};

// A record as the tables below spell it: its variable and its items.
struct RecordSpec {
  // Must be one of the variables in kOverrideVariables; Packs looks it up by name.
  const SetupVariable *Variable;
  const SetupOverrideItem *Items;  // null: no item list
  UINTN Count;
};

// N is deduced from the array, so the count follows the list when items are added or removed.
template <UINTN N>
constexpr RecordSpec Overrides(const SetupVariable &Variable, const SetupOverrideItem (&Items)[N]) {
  return {&Variable, Items, N};
}

// In an empty table this still creates a record for the variable, which a later source can fill
// with items. In a table that already has records it adds nothing, because the merge skips sources
// without items.
constexpr RecordSpec NoItemList(const SetupVariable &Variable) { return {&Variable, nullptr, 0}; }

// Gives the size of the packed item run. Records without a list add 0: F2-A has 6 + 1 + 3 + 11 + 0
// = 21.
template <UINTN N>
constexpr UINTN ItemCount(const RecordSpec (&Records)[N]) {
  UINTN Count = 0;
  for (const RecordSpec &Record : Records) Count += Record.Count;
  return Count;
}

// A source table in the image: its packed records, then their items.
template <UINTN RecordCount, UINTN ItemTotal>
struct PackedSource {
  PackedOverrideRecord Records[RecordCount];
  PackedOverrideItem Items[ItemTotal];
};

// Larger than any index of the list; Packs rejects it before Pack could cut it down to a byte.
inline constexpr UINTN kNotListed = ~static_cast<UINTN>(0);

// Needs the whole names to be equal. A name that is a prefix of the other stops at its terminator,
// which differs from the other's next character, so neither string is read past its end.
constexpr bool SameName(const CHAR16 *A, const CHAR16 *B) {
  for (; *A == *B; ++A, ++B) {
    if (*A == 0) return true;
  }
  return false;
}

// The variable's place in the publisher's list, found by its name (a
// constant expression may not compare the addresses of two inline
// variables), or kNotListed.
constexpr UINTN VariableIndex(const SetupVariable &Variable) {
  // The result is stored in the packed record: "Setup" variable 0, SaSetup 1, CpuSetup 2,
  // SovelSetup 3, ZentorSetup 4. The merge indexes the same array with it.
  for (UINTN I = 0; I < sizeof(kOverrideVariables) / sizeof(kOverrideVariables[0]); ++I) {
    if (SameName(kOverrideVariables[I]->Name, Variable.Name)) return I;
  }
  return kNotListed;
}

// The packed form holds every record and item of the table.
template <UINTN N>
constexpr bool Packs(const RecordSpec (&Records)[N]) {
  for (const RecordSpec &Record : Records) {
    // A count of 255 would read back as kPackedNoItemList and lose the list, so 254 is the largest
    // this check lets through.
    if (VariableIndex(*Record.Variable) == kNotListed || Record.Count >= kPackedNoItemList) return false;
    for (UINTN I = 0; I < Record.Count; ++I) {
      const SetupOverrideItem &Item = Record.Items[I];
      const bool Width = Item.Width == 0 || Item.Width == 1 || Item.Width == 2 || Item.Width == 4;
      // Pack's casts would cut larger numbers silently, a value of 300 becoming 44. The limit on
      // the value holds for 2 and 4 byte fields as well, since only the width, not the stored
      // value, tells the field's size.
      if (!Width || Item.Offset > 0xFFFF || Item.Value > 0xFF) return false;
    }
  }
  return true;
}

// The table is a template argument rather than a function parameter so that its sizes are constant
// expressions, usable as array bounds and in the assertions below.
template <const auto &Records>
constexpr auto Pack() {
  constexpr UINTN RecordCount = sizeof(Records) / sizeof(Records[0]);
  constexpr UINTN ItemTotal = ItemCount(Records);
  static_assert(Packs(Records), "a variable without overrides, or an item that does not fit four bytes");
  static_assert(RecordCount <= kMaxSourceRecords && ItemTotal <= kMaxSourceItems, "a merge expands a table on its stack");
  // The item array of PackedSource may not have length 0, so at least one record needs a list.
  static_assert(ItemTotal > 0);
  PackedSource<RecordCount, ItemTotal> Packed{};
  UINTN Next = 0;
  for (UINTN R = 0; R < RecordCount; ++R) {
    const RecordSpec &Record = Records[R];
    // The null pointer, not a count of 0, marks a missing list.
    const UINT8 Count = Record.Items == nullptr ? kPackedNoItemList : static_cast<UINT8>(Record.Count);
    // Next is the running position in the shared item run. For F2-A the records start at 0, 6, 7,
    // 10 and 21; the last is past the end but has no item list, so the merge never uses it.
    Packed.Records[R] = {static_cast<UINT8>(VariableIndex(*Record.Variable)), Count, static_cast<UINT16>(Next)};
    for (UINTN I = 0; I < Record.Count; ++I, ++Next) {
      const SetupOverrideItem &Item = Record.Items[I];
      Packed.Items[Next] = {static_cast<UINT16>(Item.Offset), static_cast<UINT8>(Item.Width), static_cast<UINT8>(Item.Value)};
    }
  }
  return Packed;
}

// Keeps pointers into Packed, which must therefore have static storage. The item total is not
// passed on; readers rely on each record's First and Count.
template <UINTN RecordCount, UINTN ItemTotal>
constexpr OverrideSource Source(const PackedSource<RecordCount, ItemTotal> &Packed) {
  return {Packed.Records, Packed.Items, RecordCount};
}

// S-2152
constexpr SetupOverrideItem kS2152Setup[] = {U8(2152, 1)};
// Merged after F2-A, F3-A or F7-A, which list offset 2152 with 0, this changes the value to 1 in
// place. Merged before them, it would be set back to 0.
constexpr RecordSpec kS2152Records[] = {Overrides(kSetupVariable, kS2152Setup)};
constexpr auto kS2152 = Pack<kS2152Records>();

// S-2785
constexpr SetupOverrideItem kS2785Setup[] = {U8(2785, 1)};
constexpr RecordSpec kS2785Records[] = {Overrides(kSetupVariable, kS2785Setup)};
constexpr auto kS2785 = Pack<kS2785Records>();

// S-Host
constexpr SetupOverrideItem kSHostSaSetup[] = {U8(248, 0), U8(998, 0)};
constexpr RecordSpec kSHostRecords[] = {Overrides(kSaSetupVariable, kSHostSaSetup)};
constexpr auto kSHost = Pack<kSHostRecords>();

// S-Rev
constexpr SetupOverrideItem kSRevSovelSetup[] = {U8(1896, 43), U8(1897, 54), kEmptyItem};
// The closing empty item is counted, so this record carries 3 items into the merge.
constexpr RecordSpec kSRevRecords[] = {Overrides(kSovelSetupVariable, kSRevSovelSetup)};
constexpr auto kSRev = Pack<kSRevRecords>();

// F2-A
constexpr SetupOverrideItem kF2ASetup[] = {U8(1489, 3), U8(2152, 0), U8(2778, 0), U8(2071, 1), U8(102, 1), U8(2950, 1)};
constexpr SetupOverrideItem kF2ASaSetup[] = {kEmptyItem};
constexpr SetupOverrideItem kF2ACpuSetup[] = {U8(441, 1), U8(442, 1), U8(443, 1)};
constexpr SetupOverrideItem kF2ASovelSetup[] = {U8(20, 0),   U8(1761, 0), U8(1783, 0), U8(1797, 1), U8(1798, 1), U8(1799, 0),
                                                U8(1800, 0), U8(1801, 0), U8(1802, 0), U8(1744, 1), U8(1847, 0)};
constexpr RecordSpec kF2ARecords[] = {
    Overrides(kSetupVariable, kF2ASetup),           Overrides(kSaSetupVariable, kF2ASaSetup),
    Overrides(kCpuSetupVariable, kF2ACpuSetup),     Overrides(kSovelSetupVariable, kF2ASovelSetup),
    NoItemList(kZentorSetupVariable),
};
constexpr auto kF2A = Pack<kF2ARecords>();

// F2-B
constexpr SetupOverrideItem kF2BSetup[] = {U8(2950, 0)};
constexpr RecordSpec kF2BRecords[] = {Overrides(kSetupVariable, kF2BSetup)};
constexpr auto kF2B = Pack<kF2BRecords>();

// F2-C
constexpr SetupOverrideItem kF2CSetup[] = {U8(2521, 0)};
constexpr RecordSpec kF2CRecords[] = {Overrides(kSetupVariable, kF2CSetup)};
constexpr auto kF2C = Pack<kF2CRecords>();

// F2-D
constexpr SetupOverrideItem kF2DSetup[] = {U8(2145, 0)};
constexpr RecordSpec kF2DRecords[] = {Overrides(kSetupVariable, kF2DSetup)};
constexpr auto kF2D = Pack<kF2DRecords>();

// F2-E
constexpr SetupOverrideItem kF2ESetup[] = {U8(2152, 1), U8(2153, 1)};
constexpr SetupOverrideItem kF2ESaSetup[] = {U8(188, 0)};
// Over F2-A, 2152 changes from 0 to 1 in place while 2153 is appended, taking the first list from
// 6 items to 7.
constexpr RecordSpec kF2ERecords[] = {Overrides(kSetupVariable, kF2ESetup), Overrides(kSaSetupVariable, kF2ESaSetup)};
constexpr auto kF2E = Pack<kF2ERecords>();

// F2-F
constexpr SetupOverrideItem kF2FSetup[] = {U8(2152, 1)};
constexpr SetupOverrideItem kF2FSaSetup[] = {U8(189, 0)};
constexpr RecordSpec kF2FRecords[] = {Overrides(kSetupVariable, kF2FSetup), Overrides(kSaSetupVariable, kF2FSaSetup)};
constexpr auto kF2F = Pack<kF2FRecords>();

// F2-G
constexpr SetupOverrideItem kF2GSetup[] = {U8(2152, 1), U8(2153, 1)};
constexpr SetupOverrideItem kF2GSaSetup[] = {U8(187, 0), U8(188, 0), U8(189, 0), U8(193, 0)};
constexpr RecordSpec kF2GRecords[] = {Overrides(kSetupVariable, kF2GSetup), Overrides(kSaSetupVariable, kF2GSaSetup)};
constexpr auto kF2G = Pack<kF2GRecords>();

// F2-H
constexpr SetupOverrideItem kF2HSetup[] = {U8(2778, 1)};
constexpr RecordSpec kF2HRecords[] = {Overrides(kSetupVariable, kF2HSetup)};
constexpr auto kF2H = Pack<kF2HRecords>();

// F2-I
constexpr SetupOverrideItem kF2ISetup[] = {U8(1991, 0), U8(1992, 0), U8(1993, 0), U8(1994, 0), U8(1997, 0),
                                           U8(1998, 0), U8(1999, 0), U8(2000, 0), U8(1947, 0)};
constexpr SetupOverrideItem kF2ISaSetup[] = {U8(186, 0), U8(187, 0), U8(188, 0), U8(189, 0), U8(192, 0), U8(193, 0)};
constexpr RecordSpec kF2IRecords[] = {Overrides(kSetupVariable, kF2ISetup), Overrides(kSaSetupVariable, kF2ISaSetup)};
constexpr auto kF2I = Pack<kF2IRecords>();

// F2-J
constexpr SetupOverrideItem kF2JSovelSetup[] = {U8(1428, 0), U8(1433, 1), U8(1434, 1), U8(1435, 1)};
constexpr RecordSpec kF2JRecords[] = {Overrides(kSovelSetupVariable, kF2JSovelSetup)};
constexpr auto kF2J = Pack<kF2JRecords>();

// F2-K
constexpr SetupOverrideItem kF2KSovelSetup[] = {U8(9, 0), U8(1304, 1), U8(1428, 0), U8(1433, 1), U8(1434, 1), U8(1435, 1)};
// The wider items cover adjoining fields: U32(128, 16) spans bytes 128 to 131, and the U16 items
// at 462 to 468 are two bytes apart.
constexpr SetupOverrideItem kF2KSetup[] = {
    U8(2156, 1), U8(2521, 0), U8(1496, 7),   U8(1497, 0),   U8(111, 0),    U8(112, 0),    U8(113, 0),   U8(114, 0),
    U8(117, 0),  U8(118, 0),  U8(691, 0),    U8(119, 0),    U8(120, 0),    U8(126, 2),    U8(127, 80),  U32(128, 16),
    U8(132, 0),  U8(137, 41), U8(134, 1),    U8(555, 0),    U8(420, 16),   U8(2706, 0),   U8(533, 80),  U8(547, 0),
    U8(461, 97), U8(548, 3),  U8(551, 1),    U16(462, 53),  U16(464, 54),  U16(466, 66),  U16(468, 54), U8(534, 1),
    U8(535, 1),  U8(537, 0),  U8(538, 0),    U8(494, 1),    U8(495, 1),    U16(496, 55),
};
// With 6 + 38 = 44 items this table stays below kMaxSourceItems, and its second record starts at
// item 6.
constexpr RecordSpec kF2KRecords[] = {Overrides(kSovelSetupVariable, kF2KSovelSetup), Overrides(kSetupVariable, kF2KSetup)};
constexpr auto kF2K = Pack<kF2KRecords>();

// F2-L
constexpr SetupOverrideItem kF2LSaSetup[] = {U8(177, 4)};
constexpr RecordSpec kF2LRecords[] = {Overrides(kSaSetupVariable, kF2LSaSetup)};
constexpr auto kF2L = Pack<kF2LRecords>();

// F3-A
constexpr SetupOverrideItem kF3ASetup[] = {U8(2778, 0), U8(1488, 3), U8(2152, 0), U8(2071, 1), U8(102, 1)};
constexpr SetupOverrideItem kF3ASaSetup[] = {kEmptyItem};
constexpr SetupOverrideItem kF3ASovelSetup[] = {U8(1761, 1), U8(1783, 0), U8(1797, 1), U8(1798, 1), U8(1799, 0), U8(1800, 0),
                                                U8(1801, 0), U8(1802, 1), U8(1744, 1), U8(20, 0),   U8(1847, 1)};
constexpr RecordSpec kF3ARecords[] = {
    Overrides(kSetupVariable, kF3ASetup),
    Overrides(kSaSetupVariable, kF3ASaSetup),
    Overrides(kSovelSetupVariable, kF3ASovelSetup),
    NoItemList(kZentorSetupVariable),
};
constexpr auto kF3A = Pack<kF3ARecords>();

// F3-B: F3-A with its own "SaSetup" list.
constexpr SetupOverrideItem kF3BSaSetup[] = {U8(59, 1)};
// The shared F3-A arrays are packed again into this table, so editing one of them changes both
// tables.
constexpr RecordSpec kF3BRecords[] = {
    Overrides(kSetupVariable, kF3ASetup),
    Overrides(kSaSetupVariable, kF3BSaSetup),
    Overrides(kSovelSetupVariable, kF3ASovelSetup),
    NoItemList(kZentorSetupVariable),
};
constexpr auto kF3B = Pack<kF3BRecords>();

// F4-A
constexpr SetupOverrideItem kF4ASaSetup[] = {U8(125, 1), U8(248, 0), U8(998, 0)};
// On an empty table the three records without lists reserve their variables; a later S-2152 then
// gives the first one its item list.
constexpr RecordSpec kF4ARecords[] = {
    NoItemList(kSetupVariable),
    Overrides(kSaSetupVariable, kF4ASaSetup),
    NoItemList(kSovelSetupVariable),
    NoItemList(kZentorSetupVariable),
};
constexpr auto kF4A = Pack<kF4ARecords>();

// F7-A
constexpr SetupOverrideItem kF7ASetup[] = {
    U8(1488, 3), U8(2152, 0), U8(2778, 0), U8(2071, 1), U8(102, 1), U8(2896, 1), U8(2521, 0), U8(547, 0),
    U8(461, 97), U8(548, 2),  U8(534, 1),  U8(495, 1),  U8(555, 0), U8(683, 1),  U8(669, 2),  U8(631, 5),
    U8(133, 2),  U8(145, 0),  U8(151, 7),  U8(146, 23), U8(152, 0), U8(158, 11), U8(182, 3),  U8(196, 14),
    U8(202, 0),  U8(208, 13), U8(2509, 3), U8(1311, 5),
};
constexpr SetupOverrideItem kF7ASaSetup[] = {kEmptyItem};
constexpr SetupOverrideItem kF7ACpuSetup[] = {U8(553, 0)};
constexpr SetupOverrideItem kF7ASovelSetup[] = {U8(20, 0),   U8(1761, 1), U8(1783, 0), U8(1797, 1), U8(1798, 1),
                                                U8(1799, 0), U8(1800, 0), U8(1801, 0), U8(1802, 1), U8(1744, 1),
                                                U8(1847, 1), U8(1434, 1), U8(1435, 1), U8(1436, 1), U8(72, 0)};
// The largest item run here: 28 + 1 + 1 + 15 = 45 of the 64 items a merge can expand.
constexpr RecordSpec kF7ARecords[] = {
    Overrides(kSetupVariable, kF7ASetup),       Overrides(kSaSetupVariable, kF7ASaSetup),
    Overrides(kCpuSetupVariable, kF7ACpuSetup), Overrides(kSovelSetupVariable, kF7ASovelSetup),
    NoItemList(kZentorSetupVariable),
};
constexpr auto kF7A = Pack<kF7ARecords>();

// F7-B
constexpr SetupOverrideItem kF7BSetup[] = {
    U8(1488, 1), U8(1489, 2), U8(2152, 0), U8(2778, 0), U8(2071, 1), U8(102, 1), U8(2896, 1), U8(683, 1), U8(669, 2),
    U8(631, 5),  U8(133, 2),  U8(145, 0),  U8(151, 7),  U8(146, 23), U8(152, 0), U8(158, 11), U8(182, 0),
};
constexpr SetupOverrideItem kF7BSovelSetup[] = {U8(20, 0),   U8(1783, 0), U8(1797, 1), U8(1798, 1), U8(1799, 0),
                                                U8(1800, 0), U8(1801, 0), U8(1802, 1), U8(1744, 1), U8(1847, 1),
                                                U8(1304, 1), U8(1434, 1), U8(1435, 1), U8(1436, 1), U8(72, 0)};
// There is no SaSetup record, so when S-Host follows this table alone, its record is appended
// whole.
constexpr RecordSpec kF7BRecords[] = {Overrides(kSetupVariable, kF7BSetup), Overrides(kSovelSetupVariable, kF7BSovelSetup)};
constexpr auto kF7B = Pack<kF7BRecords>();

}  // namespace

// A constexpr variable would normally be local to this source file; the extern declarations in the
// included header give these external linkage.
constexpr OverrideSource kSourceS2152 = Source(kS2152);
constexpr OverrideSource kSourceS2785 = Source(kS2785);
constexpr OverrideSource kSourceSHost = Source(kSHost);
constexpr OverrideSource kSourceSRev = Source(kSRev);
constexpr OverrideSource kSourceF2A = Source(kF2A);
constexpr OverrideSource kSourceF2B = Source(kF2B);
constexpr OverrideSource kSourceF2C = Source(kF2C);
constexpr OverrideSource kSourceF2D = Source(kF2D);
constexpr OverrideSource kSourceF2E = Source(kF2E);
constexpr OverrideSource kSourceF2F = Source(kF2F);
constexpr OverrideSource kSourceF2G = Source(kF2G);
constexpr OverrideSource kSourceF2H = Source(kF2H);
constexpr OverrideSource kSourceF2I = Source(kF2I);
constexpr OverrideSource kSourceF2J = Source(kF2J);
constexpr OverrideSource kSourceF2K = Source(kF2K);
constexpr OverrideSource kSourceF2L = Source(kF2L);
constexpr OverrideSource kSourceF3A = Source(kF3A);
constexpr OverrideSource kSourceF3B = Source(kF3B);
constexpr OverrideSource kSourceF4A = Source(kF4A);
constexpr OverrideSource kSourceF7A = Source(kF7A);
constexpr OverrideSource kSourceF7B = Source(kF7B);

// The lists the rules' worked results depend on.
static_assert(sizeof(kF2KSetup) / sizeof(kF2KSetup[0]) == 38);
// Adding or removing an item stops the build until this number is changed as well.
static_assert(sizeof(kF7ASetup) / sizeof(kF7ASetup[0]) == 28);

}  // namespace board
