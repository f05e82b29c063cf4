// Platform descriptions as a user types them, read by platform-sim's own
// loader: any mistake must end in a located ScenarioError, never in another
// exception, a sanitizer report or a platform fault of a half-built machine.
#include <sstream>
#include <string>

#include "sim/Platform.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tools/DescriptionNode.h"
#include "tools/ScenarioRegistry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const std::string Text(reinterpret_cast<const char *>(Data), Size);
  try {
    platform_sim::Json Description = platform_sim::ParseDescription(Text, "fuzz.json");
    sim::Platform Machine;
    std::ostringstream Out;
    platform_sim::Scenario S{Machine, Out, {}, {}, {}, 1, false, {}, {}, {}, {}, {}, FUZZ_SCENARIO_DIR};
    platform_sim::Parts().Load(Description, S);
  } catch (const platform_sim::ScenarioError &) {
    // The refusal a user reads.
  } catch (const sim::PlatformFault &E) {
    fuzz::Finding(std::string("a description refused as a platform fault: ") + E.what());
  } catch (const std::exception &E) {
    fuzz::Finding(std::string("a description refused without its place: ") + E.what());
  }
  return 0;
}
