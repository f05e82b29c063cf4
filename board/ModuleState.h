// The driver's module state, gathered so that a freshly loaded image (and the
// simulated loader's every boot) starts from the load-time values.
#pragma once

#include "board/BoardEntries.h"
#include "hub/ControllerHub.h"
#include "uefi/SystemTable.h"

namespace board {

// A fact byte that has not been read from hardware yet.
inline constexpr UINT8 kNotReadYet = 0xFF;

// The state whose load-time values are not zero: a few bytes of initialised
// data in the image.
struct ModulePreset {
  hub::HubSeriesCache Hub;
  UINT8 HubRevision = kNotReadYet;
};

// The state that is zero at load, so that it takes no bytes of the image file.
struct ModuleState {
  // The family slots of the published entry tables; PCD 495 points into it,
  // so it lives as long as the image.
  BoardEntryRecord BoardEntryArea[kBoardEntryAreaRecords] = {};
};

extern constinit ModulePreset gModulePreset;
extern constinit ModuleState gModule;

// Brings the module state back to its load-time values.
void ResetModuleState();

// The image's entry: selects the board family, installs its hooks and
// registers the three notifications. Always EFI_SUCCESS.
EFI_STATUS EFIAPI BoardConfigDxeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

}  // namespace board
