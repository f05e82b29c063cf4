#include "hub/ControllerHub.h"

#include "fwlib/Hardware.h"

namespace hub {

UINT8 GetHubSeries(HubSeriesCache &Cache) {
  if (Cache.HubSeries != kHubSeriesUnknown) return Cache.HubSeries;
  const UINT16 Id = static_cast<UINT16>(MmioRead16(kHubDeviceIdAddress) & 0xFFE0);
  UINT8 Series = kHubSeriesUnknown;
  if (Id == 0x5180) {
    Series = kHubSeries12Port;
  } else if (Id == 0x7A00 || Id == 0x7A80) {
    Series = kHubSeries28Port;
  }
  Cache.HubSeries = Series;
  return Series;
}

EFI_STATUS GetHubPortDevFn(HubSeriesCache &Cache, UINTN Index, UINTN *Device, UINTN *Function) {
  if (Device == nullptr || Function == nullptr) return EFI_INVALID_PARAMETER;
  if (Index >= HubPortCount(GetHubSeries(Cache))) return EFI_INVALID_PARAMETER;
  // A 28-port hub has four ports beyond the table; their function field is
  // nowhere to be read, so they are refused rather than guessed.
  if (Index / kHubPortsPerGroup >= kHubPortGroupCount) return EFI_INVALID_PARAMETER;
  const HubPortGroup &Row = HubPortGroupTable[Index / kHubPortsPerGroup];
  const UINT32 Fields = MmioRead32(HubPrivateRegisterAddress(Row.PortId));
  *Device = Row.Device;
  *Function = (Fields >> (4 * (Index - Row.FirstIndex))) & 7;
  return EFI_SUCCESS;
}

}  // namespace hub
