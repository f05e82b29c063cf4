// A simulated machine for the hot-plug driver: platform, PCI topology, the
// hot-plug platform parts and the PCI bus driver model, and the driver image.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hotplug/HotPlugPaddingDxe.h"
#include "hotplug/ModuleState.h"
#include "sim/DevicePathText.h"
#include "sim/PciBusDriver.h"
#include "sim/PciHotPlugPlatform.h"
#include "sim/PciHierarchy.h"
#include "sim/Platform.h"
#include "sim/Text.h"

namespace hotplug_test {

inline sim::DriverImage HotPlugImage() {
  return {"HotPlugPaddingDxe", hotplug::HotPlugPaddingEntry, hotplug::ResetModuleState};
}

class HotPlugMachine : public ::testing::Test {
 protected:
  HotPlugMachine() { hotplug::ResetModuleState(); }

  // Installs the platform parts and loads the driver; returns the entry's status.
  EFI_STATUS Load() {
    Hp.Install(P);
    return P.LoadImage(HotPlugImage()).Status;
  }

  EFI_PCI_HOT_PLUG_INIT_PROTOCOL *Protocol() { return P.Find<EFI_PCI_HOT_PLUG_INIT_PROTOCOL>(); }

  // The root controller list in text form.
  std::vector<std::string> ListText() {
    UINTN Count = 0;
    EFI_HPC_LOCATION *List = nullptr;
    EXPECT_EQ(Protocol()->GetRootHpcList(Protocol(), &Count, &List), EFI_SUCCESS);
    std::vector<std::string> Text;
    for (UINTN I = 0; I < Count; ++I) {
      EXPECT_EQ(List[I].HpcDevicePath, List[I].HpbDevicePath);
      Text.push_back(sim::Utf8(sim::DevicePathToText(List[I].HpcDevicePath, 64, true).value_or(u"?")));
    }
    return Text;
  }

  sim::Platform P;
  sim::PciHierarchy Pci{P.Hardware()};
  sim::HotPlugPlatform Hp;
  sim::PciBusDriver Bus{P};
};

// A device path from its text, for direct protocol calls.
inline std::vector<UINT8> PathFromText(const std::u16string &Text) {
  auto Bytes = sim::TextToDevicePath(Text);
  EXPECT_TRUE(Bytes.has_value()) << sim::Utf8(Text);
  return Bytes.value_or(std::vector<UINT8>{});
}

}  // namespace hotplug_test
