// The board-information variables the setup user interface reads:
// "BoardInfoSetup" (rewritten whole), a few bytes of "SetupVolatileData" and,
// when PCD 71 says so, byte 85 of "Setup".
#pragma once

#include "board/OverrideVariables.h"

namespace board {

inline constexpr EFI_GUID gBoardInfoSetupVariableGuid = EfiGuid("1E785E1A-8EC4-49E4-8275-FBBDEDED18E7");
inline constexpr const CHAR16 *kBoardInfoSetupName = u"BoardInfoSetup";
using platform::kSetupVolatileDataName;  // vendor: gSetupVariableGuid
inline constexpr UINTN kSetupVolatileDataSize = 109;
inline constexpr UINTN kBoardInfoSetupSize = 15;

struct __attribute__((packed)) BoardInfoSetup {
  UINT16 Pcd35;
  UINT16 Pcd20;
  UINT8 Pcd71;
  UINT8 Pcd60;
  UINT8 Pcd68;
  UINT8 Pcd69;
  UINT16 BoardId;  // PCD 31
  UINT8 Pcd284;
  UINT8 Pcd250;
  UINT16 Pcd55;
  UINT8 Pcd70;
};
static_assert(sizeof(BoardInfoSetup) == kBoardInfoSetupSize);
static_assert(__builtin_offsetof(BoardInfoSetup, Pcd71) == 4 && __builtin_offsetof(BoardInfoSetup, Pcd69) == 7);
static_assert(__builtin_offsetof(BoardInfoSetup, BoardId) == 8 && __builtin_offsetof(BoardInfoSetup, Pcd284) == 10);
static_assert(__builtin_offsetof(BoardInfoSetup, Pcd55) == 12 && __builtin_offsetof(BoardInfoSetup, Pcd70) == 14);

// The part of "SetupVolatileData" this driver handles; the reserved bytes keep
// what the variable held.
struct __attribute__((packed)) SetupVolatileData {
  UINT16 SkuId;  // low 16 bits of the current PCD SKU
  UINT8 Pcd249;
  UINT8 Pcd251;
  UINT8 Pcd37;
  UINT8 HostBridgeBitClear;  // 1 when host-bridge bit 23 is clear
  UINT8 HubKind;             // 9 for hub device id 0x7A00, else 7
  UINT8 Reserved7[71];
  UINT8 Pcd57;
  UINT8 Reserved79[25];
  UINT8 Pcd288;
  UINT8 Pcd303;  // only when PCD 332 is TRUE
  UINT8 Reserved106[2];
  UINT8 Pcd333;  // 1 when PCD 333 is TRUE
};
static_assert(sizeof(SetupVolatileData) == kSetupVolatileDataSize);
static_assert(__builtin_offsetof(SetupVolatileData, HubKind) == 6 && __builtin_offsetof(SetupVolatileData, Pcd57) == 78);
static_assert(__builtin_offsetof(SetupVolatileData, Pcd288) == 104 && __builtin_offsetof(SetupVolatileData, Pcd303) == 105);
static_assert(__builtin_offsetof(SetupVolatileData, Pcd333) == 108);

inline constexpr UINTN kSetupBoardInfoByte = 85;  // "Setup" byte that takes PCD 70
inline constexpr UINT32 kSetupVolatileDataAttributes = 0x02;  // boot-service access only
inline constexpr UINT32 kBoardInfoSetupDefaultAttributes = 0x03;  // non-volatile, boot-service access

// Refreshes the board-information variables from PCDs, the PCD SKU and
// silicon. Nothing is written when "SetupVolatileData" cannot be read, and
// "BoardInfoSetup" is not written when "SetupVolatileData" cannot be written;
// every other failure is ignored.
VOID PublishBoardInfo();

}  // namespace board
