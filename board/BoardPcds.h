// Every dynamic PCD the board driver reads or writes, by token number and
// with the width it uses. The meaning of most belongs to their producers and
// consumers, so they are named by number.
#pragma once

#include "fwlib/PcdLib.h"

namespace board {

using fwlib::PcdGet;
using fwlib::PcdSet;

// Board selectors and inputs of the hooks.
inline constexpr fwlib::PcdToken8 kPcdBoardFamily{279};
// Picks the override tables, the entry table in family 2 and the board-specific PCD writes.
// QueryBoardId reads it on each call, so a later change is visible to its callers.
inline constexpr fwlib::PcdToken16 kPcdBoardId{31};
// Has three uses: 4 turns PCD 256 from 2 into 4 in family 4, the ready-to-boot hook goes on for 2,
// 3 and 4 alone, and the value is copied into "SetupVolatileData".
inline constexpr fwlib::PcdToken8 kPcd249{249};
// Read for board 63 of family 4, where the value 2 allows the write of PCD 42.
inline constexpr fwlib::PcdToken8 kPcd54{54};
// A pointer PCD, whose address is passed on as an integer in PCD 534.
inline constexpr fwlib::PcdTokenPtr kPcd32{32};

// Written by every family hook.
inline constexpr fwlib::PcdTokenBool kPcdRootPortProbe{516};
// Takes a packed identifier: 0x090E0007 for each family, replaced by 0 on board 12 of family 7.
inline constexpr fwlib::PcdToken32 kPcd72{72};
// The identifier here differs by family, and in family 3 by board as well.
inline constexpr fwlib::PcdToken32 kPcd67{67};
// Goes together with PCDs 258 and 257: TRUE, 110 and 5 as a rule, but FALSE, 0 and 0 on board 12
// of family 7.
inline constexpr fwlib::PcdTokenBool kPcd259{259};
inline constexpr fwlib::PcdToken8 kPcd258{258};
inline constexpr fwlib::PcdToken8 kPcd257{257};
inline constexpr fwlib::PcdTokenBool kPcd283{283};
// Carries a function address, hence the 64-bit width.
inline constexpr fwlib::PcdToken64 kPcdQueryBoardId{513};
inline constexpr fwlib::PcdToken64 kPcd534{534};
// Written together with PCD 494, address first, and just after a successful copy. The address
// points into module storage.
inline constexpr fwlib::PcdToken64 kPcdBoardEntryAddress{495};
// At most 8, the capacity of a slot, with excluded records not counted.
inline constexpr fwlib::PcdToken32 kPcdBoardEntryCount{494};

// Family 4.
inline constexpr fwlib::PcdToken64 kPcd355{355};
inline constexpr fwlib::PcdToken8 kPcd256{256};
// This token and those down to PCD 42 are written for board 63 alone.
inline constexpr fwlib::PcdToken32 kPcd506{506};
inline constexpr fwlib::PcdToken32 kPcd297{297};
inline constexpr fwlib::PcdToken32 kPcd289{289};
inline constexpr fwlib::PcdToken32 kPcd84{84};
// One byte wide and set to 0, unlike its 32-bit neighbours, which take identifiers.
inline constexpr fwlib::PcdToken8 kPcd83{83};
inline constexpr fwlib::PcdToken32 kPcd348{348};
inline constexpr fwlib::PcdToken32 kPcd43{43};
inline constexpr fwlib::PcdToken32 kPcd42{42};
// Eight packed characters from AsciiName8, written for every family 4 board, whereas PCD 355 takes
// its name on board 63 alone.
inline constexpr fwlib::PcdToken64 kPcd36{36};
inline constexpr fwlib::PcdToken8 kPcd17{17};
inline constexpr fwlib::PcdToken8 kPcd260{260};
inline constexpr fwlib::PcdToken8 kPcd261{261};
inline constexpr fwlib::PcdTokenBool kPcd93{93};
inline constexpr fwlib::PcdTokenBool kPcd79{79};
inline constexpr fwlib::PcdTokenBool kPcd130{130};
inline constexpr fwlib::PcdTokenBool kPcd132{132};
inline constexpr fwlib::PcdTokenBool kPcd131{131};
inline constexpr fwlib::PcdToken8 kPcd356{356};
// Set to 0 but 32 bits wide; the token type, not the value, carries the width.
inline constexpr fwlib::PcdToken32 kPcd282{282};
inline constexpr fwlib::PcdTokenBool kPcd45{45};
// PCDs 61 to 66 are one-byte numbers set to 1, not Booleans, so they must not be declared as
// PcdTokenBool.
inline constexpr fwlib::PcdToken8 kPcd61{61};
inline constexpr fwlib::PcdToken8 kPcd62{62};
inline constexpr fwlib::PcdToken8 kPcd63{63};
inline constexpr fwlib::PcdToken8 kPcd64{64};
inline constexpr fwlib::PcdToken8 kPcd65{65};
inline constexpr fwlib::PcdToken8 kPcd66{66};
inline constexpr fwlib::PcdTokenBool kPcd337{337};
inline constexpr fwlib::PcdTokenBool kPcd336{336};
inline constexpr fwlib::PcdTokenBool kPcd334{334};
inline constexpr fwlib::PcdTokenBool kPcd335{335};
inline constexpr fwlib::PcdTokenBool kPcd280{280};
inline constexpr fwlib::PcdTokenBool kPcd338{338};
inline constexpr fwlib::PcdTokenBool kPcd14{14};
// Takes the identifier of group 5, number 3: 0x09050003.
inline constexpr fwlib::PcdToken32 kPcd252{252};
inline constexpr fwlib::PcdTokenBool kPcd15{15};
inline constexpr fwlib::PcdTokenBool kPcd16{16};

// Ready-to-boot hook.
inline constexpr fwlib::PcdTokenBool kPcd503{503};

// Setup-default override lists: (address, count) pairs.
inline constexpr fwlib::PcdToken64 kPcdCpuSetupOverrides{571};
// The override counts are 64-bit tokens, unlike the 32-bit entry count in PCD 494.
inline constexpr fwlib::PcdToken64 kPcdCpuSetupOverrideCount{572};
inline constexpr fwlib::PcdToken64 kPcdZentorSetupOverrides{575};
inline constexpr fwlib::PcdToken64 kPcdZentorSetupOverrideCount{576};
inline constexpr fwlib::PcdToken64 kPcdSovelSetupOverrides{577};
inline constexpr fwlib::PcdToken64 kPcdSovelSetupOverrideCount{578};
inline constexpr fwlib::PcdToken64 kPcdSaSetupOverrides{581};
inline constexpr fwlib::PcdToken64 kPcdSaSetupOverrideCount{582};
inline constexpr fwlib::PcdToken64 kPcdSetupOverrides{583};
inline constexpr fwlib::PcdToken64 kPcdSetupOverrideCount{584};

// Board information.
inline constexpr fwlib::PcdToken16 kPcd35{35};
inline constexpr fwlib::PcdToken16 kPcd20{20};
// Does two jobs: it is stored in "BoardInfoSetup", and TRUE also lets PCD 70 be copied into
// "Setup".
inline constexpr fwlib::PcdTokenBool kPcd71{71};
inline constexpr fwlib::PcdToken8 kPcd60{60};
inline constexpr fwlib::PcdToken8 kPcd68{68};
inline constexpr fwlib::PcdToken8 kPcd69{69};
inline constexpr fwlib::PcdTokenBool kPcd284{284};
inline constexpr fwlib::PcdToken8 kPcd250{250};
inline constexpr fwlib::PcdToken16 kPcd55{55};
// Ends up in the last byte of "BoardInfoSetup" and, if PCD 71 is TRUE, in byte 85 of "Setup".
inline constexpr fwlib::PcdToken8 kPcd70{70};
inline constexpr fwlib::PcdToken8 kPcd251{251};
inline constexpr fwlib::PcdToken8 kPcd37{37};
inline constexpr fwlib::PcdTokenBool kPcd57{57};
inline constexpr fwlib::PcdToken8 kPcd288{288};
inline constexpr fwlib::PcdToken8 kPcd303{303};
// Gates the copy of PCD 303 and isn't itself stored in a variable.
inline constexpr fwlib::PcdTokenBool kPcd332{332};
inline constexpr fwlib::PcdTokenBool kPcd333{333};

// The kind of a token, for a platform that has to carry the driver's PCDs.
enum class BoardPcdKind : UINT8 { Uint8, Uint16, Uint32, Uint64, Bool, Pointer };

// Drops the token's C++ type but keeps its width as a value, so tokens of six different types fit
// in one array.
struct BoardPcd {
  UINTN Number;
  BoardPcdKind Kind;
};

// Overload resolution picks the kind from the declared token type, so a table entry can't disagree
// with its token. A token declared above still has to be added to kBoardPcds by hand.
constexpr BoardPcd Describe(fwlib::PcdToken8 Token) { return {Token.Number, BoardPcdKind::Uint8}; }
constexpr BoardPcd Describe(fwlib::PcdToken16 Token) { return {Token.Number, BoardPcdKind::Uint16}; }
constexpr BoardPcd Describe(fwlib::PcdToken32 Token) { return {Token.Number, BoardPcdKind::Uint32}; }
constexpr BoardPcd Describe(fwlib::PcdToken64 Token) { return {Token.Number, BoardPcdKind::Uint64}; }
constexpr BoardPcd Describe(fwlib::PcdTokenBool Token) { return {Token.Number, BoardPcdKind::Bool}; }
constexpr BoardPcd Describe(fwlib::PcdTokenPtr Token) { return {Token.Number, BoardPcdKind::Pointer}; }

// Every token above.
inline constexpr BoardPcd kBoardPcds[] = {
    Describe(kPcdBoardFamily), Describe(kPcdBoardId), Describe(kPcd249), Describe(kPcd54), Describe(kPcd32),
    Describe(kPcdRootPortProbe), Describe(kPcd72), Describe(kPcd67), Describe(kPcd259), Describe(kPcd258),
    Describe(kPcd257), Describe(kPcd283), Describe(kPcdQueryBoardId), Describe(kPcd534),
    Describe(kPcdBoardEntryAddress), Describe(kPcdBoardEntryCount), Describe(kPcd355), Describe(kPcd256),
    Describe(kPcd506), Describe(kPcd297), Describe(kPcd289), Describe(kPcd84), Describe(kPcd83), Describe(kPcd348),
    Describe(kPcd43), Describe(kPcd42), Describe(kPcd36), Describe(kPcd17), Describe(kPcd260), Describe(kPcd261),
    Describe(kPcd93), Describe(kPcd79), Describe(kPcd130), Describe(kPcd132), Describe(kPcd131), Describe(kPcd356),
    Describe(kPcd282), Describe(kPcd45), Describe(kPcd61), Describe(kPcd62), Describe(kPcd63), Describe(kPcd64),
    Describe(kPcd65), Describe(kPcd66), Describe(kPcd337), Describe(kPcd336), Describe(kPcd334), Describe(kPcd335),
    Describe(kPcd280), Describe(kPcd338), Describe(kPcd14), Describe(kPcd252), Describe(kPcd15), Describe(kPcd16),
    Describe(kPcd503), Describe(kPcdCpuSetupOverrides), Describe(kPcdCpuSetupOverrideCount),
    Describe(kPcdZentorSetupOverrides), Describe(kPcdZentorSetupOverrideCount), Describe(kPcdSovelSetupOverrides),
    Describe(kPcdSovelSetupOverrideCount), Describe(kPcdSaSetupOverrides), Describe(kPcdSaSetupOverrideCount),
    Describe(kPcdSetupOverrides), Describe(kPcdSetupOverrideCount), Describe(kPcd35), Describe(kPcd20),
    Describe(kPcd71), Describe(kPcd60), Describe(kPcd68), Describe(kPcd69), Describe(kPcd284), Describe(kPcd250),
    Describe(kPcd55), Describe(kPcd70), Describe(kPcd251), Describe(kPcd37), Describe(kPcd57), Describe(kPcd288),
    Describe(kPcd303), Describe(kPcd332), Describe(kPcd333),
};

// Eight ASCII characters as a 64-bit PCD value: the first character in the
// lowest byte, no terminator.
template <UINTN N>
consteval UINT64 AsciiName8(const char (&Text)[N]) {
  // N includes the terminating zero of the literal, so eight characters make 9.
  static_assert(N == 9, "an eight-character name");
  UINT64 Value = 0;
  // The cast to UINT8 comes first so that a negative char can't spread sign bits over the higher
  // bytes. For a text starting with "AB", 0x41 goes to bits 0 to 7 and 0x42 to bits 8 to 15, which
  // makes the low half-word 0x4241.
  for (UINTN I = 0; I < 8; ++I) Value |= static_cast<UINT64>(static_cast<UINT8>(Text[I])) << (8 * I);
  return Value;
}

}  // namespace board
