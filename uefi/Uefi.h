// Everything a driver needs from UEFI in one include: the base types, the
// services tables, device paths, HOBs, PCDs and the console.
#pragma once

#include "uefi/Base.h"
#include "uefi/DevicePath.h"
#include "uefi/Hob.h"
#include "uefi/Pcd.h"
#include "uefi/Protocol/SimpleText.h"
#include "uefi/SystemTable.h"
