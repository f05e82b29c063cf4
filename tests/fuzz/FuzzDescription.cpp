// Platform descriptions as a user types them, read by platform-sim's own
// loader and booted as it boots them: any mistake must end in a located
// ScenarioError, never in another exception, a sanitizer report or a
// platform fault of a half-built machine.
#include <algorithm>
#include <sstream>
#include <string>

#include "sim/Platform.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tools/DescriptionNode.h"
#include "tools/DriverImages.h"
#include "tools/ScenarioRegistry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const std::string Text(reinterpret_cast<const char *>(Data), Size);
  try {
    platform_sim::Json Description = platform_sim::ParseDescription(Text, "fuzz.json");
    sim::Platform Machine;
    std::ostringstream Out;
    platform_sim::Scenario S{Machine, Out, {}, {}, {}, 1, false, {}, {}, {}, {}, {}, FUZZ_SCENARIO_DIR};
    platform_sim::Parts().Load(Description, S);
    // Its boots, as platform-sim runs them (at most three): a step's
    // arguments are read when it runs. A platform fault there is
    // platform-sim's own "exit 2" for a described machine its drivers
    // cannot boot, reported to the user as such, not a crash.
    std::vector<sim::DriverImage> Images;
    if (!S.Drivers) {
      Images = platform_sim::DriverImages();
    } else {
      for (const std::string &Name : *S.Drivers) Images.push_back(*platform_sim::FindDriverImage(Name));
    }
    try {
      for (unsigned I = 0; I < std::min(S.Boots, 3u); ++I) {
        if (I > 0) Machine.StartBoot();
        const sim::BootRecord Boot =
            Machine.Boot(Images, S.Steps.empty() ? std::vector<sim::Step>{}
                                                 : S.Steps[std::min<std::size_t>(I, S.Steps.size() - 1)]);
        if (Boot.Reset && Boot.Reset->Type == EfiResetShutdown) break;
        if (S.UntilNoReset && !Boot.Reset) break;
      }
    } catch (const sim::PlatformFault &) {
    }
  } catch (const platform_sim::ScenarioError &) {
    // The refusal a user reads.
  } catch (const sim::PlatformFault &E) {
    fuzz::Finding(std::string("a description refused as a platform fault: ") + E.what());
  } catch (const std::exception &E) {
    fuzz::Finding(std::string("a description refused without its place: ") + E.what());
  }
  return 0;
}
