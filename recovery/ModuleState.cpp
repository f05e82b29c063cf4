/*
 * Keeps the module's shared state; a reset zeroes it without freeing pool blocks or closing
 * events.
 */
#include "recovery/ModuleState.h"

#include "fwlib/BaseMemory.h"

namespace recovery {

constinit ModuleState gModule = {};

void ResetModuleState() { ZeroMem(&gModule, sizeof(gModule)); }

}  // namespace recovery
