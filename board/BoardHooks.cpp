/*
 * Holds the hook tables of the board families and the functions they point to. A post-enumeration
 * hook first publishes setup overrides and the entry table, then writes its probe result and
 * identifiers to PCDs, and ends with the query address and the board information. The hooks take
 * no arguments: the board id and other choices come from PCDs, which must be set before
 * enumeration completes. InstallBoardHooks puts one table in the protocol database, where the
 * notifications look it up.
 */
#include "board/BoardHooks.h"

#include "board/BoardEntries.h"
#include "board/BoardInfo.h"
#include "board/BoardPcds.h"
#include "board/FamilyRules.h"
#include "board/SetupOverride.h"
#include "board/Silicon.h"
#include "fwlib/Globals.h"
#include "fwlib/HobLib.h"

namespace board {
namespace {

// The 32-bit identifiers the hooks write: 0x09 in the top byte, then a group
// number and a 16-bit number.
constexpr UINT32 Identifier(UINT8 Group, UINT16 Number) { return 0x09000000U | (UINT32{Group} << 16) | Number; }

// Group 14, number 3 gives 0x09000000 | 0x000E0000 | 3 = 0x090E0003, which is 151912451.
constexpr UINT32 kId14_3 = Identifier(14, 3);
constexpr UINT32 kId14_7 = Identifier(14, 7);
constexpr UINT32 kId14_8 = Identifier(14, 8);
constexpr UINT32 kId14_17 = Identifier(14, 17);
constexpr UINT32 kId12_9 = Identifier(12, 9);
constexpr UINT32 kId11_2 = Identifier(11, 2);
constexpr UINT32 kId11_8 = Identifier(11, 8);
constexpr UINT32 kId11_10 = Identifier(11, 10);
constexpr UINT32 kId11_12 = Identifier(11, 12);
constexpr UINT32 kId8_14 = Identifier(8, 14);
constexpr UINT32 kId7_19 = Identifier(7, 19);
constexpr UINT32 kId5_3 = Identifier(5, 3);
constexpr UINT32 kId2_7 = Identifier(2, 7);
constexpr UINT32 kId2_13 = Identifier(2, 13);
// These checks pin the identifiers to their decimal values, so a change to the packing in
// Identifier stops the build.
static_assert(kId14_7 == 151912455 && kId12_9 == 151781385 && kId2_7 == 151126023 && kId11_2 == 151715842);
static_assert(kId14_3 == 151912451 && kId14_17 == 151912465 && kId11_8 == 151715848 && kId11_12 == 151715852);
static_assert(kId11_10 == 151715850 && kId2_13 == 151126029 && kId7_19 == 151453715 && kId14_8 == 151912456);
static_assert(kId5_3 == 151322627 && kId8_14 == 151519246);

constexpr UINT64 kName355 = AsciiName8("xh_pvm07");
constexpr UINT64 kName36 = AsciiName8("Qrn7_Mvx");

// BuildFamily4Overrides tests for the same number as a literal, so the two must change together.
constexpr UINT16 kFamily4SpecialBoard = 63;

// The signature shared by the four BuildFamilyNOverrides functions, which lets one routine serve
// every family.
typedef void (*OverrideRule)(UINT16 BoardId, OverrideTable &Table);

// Builds the board's override table by the family rule, publishes it and
// frees the working copy (the published blocks stay with their readers).
VOID ProgramOverrides(OverrideRule Rule) {
  OverrideTable Table;
  Rule(PcdGet(kPcdBoardId), Table);
  // Publishing has to come before the free, because it reads the records of the working copy.
  PublishOverrideTable(Table.Records, Table.Count);
  FreeOverrideTable(Table);
}

// The writes every family shares before its board-specific ones.
VOID ProgramCommonIdentifiers() {
  PcdSet(kPcd259, TRUE);
  PcdSet(kPcd258, 110);
  PcdSet(kPcd257, 5);
  PcdSet(kPcd283, FALSE);
}

// The last steps of every post-enumeration hook.
VOID ProgramBoardQueryAndInfo() {
  // The function address travels as a 64-bit integer, so this image must stay loaded for as long
  // as callers may use it.
  PcdSet(kPcdQueryBoardId, static_cast<UINT64>(reinterpret_cast<UINTN>(&QueryBoardId)));
  // PCD 32 is a pointer PCD; what is stored in PCD 534 is the address it yields, not the data
  // behind it.
  PcdSet(kPcd534, static_cast<UINT64>(reinterpret_cast<UINTN>(PcdGet(kPcd32))));
  PublishBoardInfo();
}

// Written for every family 4 board, whatever its id. It includes the common identifiers, so the
// family 4 hook doesn't call ProgramCommonIdentifiers itself.
VOID ProgramFamily4CommonBlock() {
  PcdSet(kPcd72, kId14_7);
  PcdSet(kPcd67, kId14_8);
  ProgramCommonIdentifiers();
  PcdSet(kPcd17, 3);
  PcdSet(kPcd260, 1);
  PcdSet(kPcd261, 2);
  // FALSE and 0 are written out as well, so the result doesn't depend on what these PCDs held
  // before.
  PcdSet(kPcd93, FALSE);
  PcdSet(kPcd79, FALSE);
  PcdSet(kPcd130, FALSE);
  PcdSet(kPcd132, FALSE);
  PcdSet(kPcd131, FALSE);
  PcdSet(kPcd356, 0);
  PcdSet(kPcd282, 0);
  PcdSet(kPcd45, TRUE);
  PcdSet(kPcd61, 1);
  PcdSet(kPcd62, 1);
  PcdSet(kPcd63, 1);
  PcdSet(kPcd64, 1);
  PcdSet(kPcd65, 1);
  PcdSet(kPcd66, 1);
  PcdSet(kPcd337, TRUE);
  PcdSet(kPcd336, TRUE);
  PcdSet(kPcd334, TRUE);
  PcdSet(kPcd335, TRUE);
  PcdSet(kPcd280, TRUE);
  PcdSet(kPcd338, TRUE);
  PcdSet(kPcd14, TRUE);
  PcdSet(kPcd252, kId5_3);
  PcdSet(kPcd15, TRUE);
  PcdSet(kPcd16, TRUE);
}

}  // namespace

// The three members have the same function type, so the compiler would accept them in the wrong
// order; keep enumeration, ready to boot, exit boot services.
constexpr BoardHooksProtocol kFamily2Hooks{Family2PciEnumerationComplete, BoardReadyToBoot, BoardExitBootServices};
constexpr BoardHooksProtocol kFamily3Hooks{Family3PciEnumerationComplete, BoardReadyToBoot, BoardExitBootServices};
constexpr BoardHooksProtocol kFamily4Hooks{Family4PciEnumerationComplete, BoardReadyToBoot, BoardExitBootServices};
constexpr BoardHooksProtocol kFamily7Hooks{Family7PciEnumerationComplete, BoardReadyToBoot, BoardExitBootServices};

EFI_STATUS EFIAPI Family2PciEnumerationComplete() {
  ProgramOverrides(BuildFamily2Overrides);
  // Board 27 publishes two records and the other boards of the family four, all into the same
  // slot.
  PublishBoardEntries(kFamily2EntrySlot, PcdGet(kPcdBoardId) == 27 ? kFamily2Board27Entries : kFamily2Entries);
  PcdSet(kPcdRootPortProbe, ProbeRootPort(2));
  PcdSet(kPcd72, kId14_7);
  PcdSet(kPcd67, kId12_9);
  ProgramCommonIdentifiers();
  ProgramBoardQueryAndInfo();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Family3PciEnumerationComplete() {
  ProgramOverrides(BuildFamily3Overrides);
  PublishBoardEntries(kFamily3EntrySlot, kFamily3Entries);
  PcdSet(kPcdRootPortProbe, ProbeRootPort(2));
  PcdSet(kPcd72, kId14_7);
  ProgramCommonIdentifiers();
  // Boards other than 1 to 4 match neither branch below and keep whatever PCD 67 already holds.
  const UINT16 BoardId = PcdGet(kPcdBoardId);
  if (BoardId == 1) {
    PcdSet(kPcd67, kId2_7);
  } else if (BoardId == 2 || BoardId == 3 || BoardId == 4) {
    PcdSet(kPcd67, kId11_2);
  }
  ProgramBoardQueryAndInfo();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Family4PciEnumerationComplete() {
  ProgramOverrides(BuildFamily4Overrides);
  PublishBoardEntries(kFamily4EntrySlot, kFamily4Entries);
  if (PcdGet(kPcdBoardId) == kFamily4SpecialBoard) PcdSet(kPcd355, kName355);
  PcdSet(kPcd256, 2);
  // The default of 2 is written first and replaced here, so PCD 256 ends as 4 when PCD 249 is 4
  // and as 2 otherwise.
  if (PcdGet(kPcd249) == 4) PcdSet(kPcd256, 4);
  if (PcdGet(kPcdBoardId) == kFamily4SpecialBoard) {
    PcdSet(kPcd506, kId14_3);
    PcdSet(kPcd297, kId14_17);
    PcdSet(kPcd289, kId11_8);
    PcdSet(kPcd84, kId11_12);
    PcdSet(kPcd83, 0);
    PcdSet(kPcd348, kId11_10);
    PcdSet(kPcd43, kId2_13);
    // Needs both board 63 and PCD 54 equal to 2; in other cases PCD 42 is left untouched.
    if (PcdGet(kPcd54) == 2) PcdSet(kPcd42, kId7_19);
  }
  PcdSet(kPcd36, kName36);
  PcdSet(kPcdRootPortProbe, ProbeRootPort(2));
  ProgramFamily4CommonBlock();
  ProgramBoardQueryAndInfo();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Family7PciEnumerationComplete() {
  ProgramOverrides(BuildFamily7Overrides);
  PublishBoardEntries(kFamily7EntrySlot, kFamily7Entries);
  const UINT16 BoardId = PcdGet(kPcdBoardId);
  // Only boards 10 to 12 have the root port; the others are not probed.
  PcdSet(kPcdRootPortProbe, BoardId >= 10 && BoardId <= 12 ? ProbeRootPort(4) : FALSE);
  PcdSet(kPcd72, kId14_7);
  PcdSet(kPcd67, kId8_14);
  ProgramCommonIdentifiers();
  // Board 12 undoes the values just written, so this block must stay after
  // ProgramCommonIdentifiers, which would otherwise set PCDs 259, 258 and 257 again. PCD 283 keeps
  // its common value.
  if (PcdGet(kPcdBoardId) == 12) {
    PcdSet(kPcd72, 0);
    PcdSet(kPcd67, 0);
    PcdSet(kPcd259, FALSE);
    PcdSet(kPcd258, 0);
    PcdSet(kPcd257, 0);
  }
  ProgramBoardQueryAndInfo();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BoardReadyToBoot() {
  // A HOB too short for the last byte read is no platform data at all.
  const auto *Data = static_cast<const UINT8 *>(fwlib::GetFirstGuidHobData(&gPlatformDataHobGuid, kPlatformDataMinimumSize));
  // Missing platform data isn't an error: the hook leaves PCD 503 as it was and reports success.
  if (Data == nullptr) return EFI_SUCCESS;
  if (PcdGet(kPcd249) != 2 && PcdGet(kPcd249) != 4 && PcdGet(kPcd249) != 3) return EFI_SUCCESS;
  // Each pair lies 64 bytes apart: 458 with 522, and 911 with 975. A pair counts when its first
  // byte is nonzero and its second is 0, so 1 and 0 sets the PCD while 1 and 1 doesn't. One
  // matching pair is enough, and FALSE is not written when neither matches.
  if ((Data[458] != 0 && Data[522] == 0) || (Data[911] != 0 && Data[975] == 0)) PcdSet(kPcd503, TRUE);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BoardExitBootServices() { return EFI_SUCCESS; }

EFI_STATUS EFIAPI QueryBoardId(UINT16 *BoardId) {
  if (BoardId == nullptr) return EFI_INVALID_PARAMETER;
  *BoardId = PcdGet(kPcdBoardId);
  return EFI_SUCCESS;
}

EFI_STATUS InstallBoardHooks(const BoardHooksProtocol *Hooks) {
  if (Hooks == nullptr) return EFI_INVALID_PARAMETER;
  // A null handle makes the boot service create a new one. Its value is dropped on return, so the
  // table is found by GUID afterwards.
  EFI_HANDLE Handle = nullptr;
  // The table is constant data of the image; consumers only read it.
  return gBS->InstallProtocolInterface(&Handle, &gBoardHooksProtocolGuid, EFI_NATIVE_INTERFACE,
                                       const_cast<BoardHooksProtocol *>(Hooks));
}

}  // namespace board
