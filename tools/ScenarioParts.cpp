#include "tools/ScenarioRegistry.h"

namespace platform_sim {

// Each platform part registers its sections, steps and protocols; one line
// per part, the core first (its sections are read first).
void RegisterCoreScenarioParts(Registry &R);
void RegisterHotPlugScenarioParts(Registry &R);
void RegisterBoardScenarioParts(Registry &R);
void RegisterRecoveryScenarioParts(Registry &R);
void RegisterBootScenarioParts(Registry &R);

namespace {
using RegisterFn = void (*)(Registry &);
const RegisterFn kParts[] = {
    RegisterCoreScenarioParts,
    RegisterHotPlugScenarioParts,
    RegisterBoardScenarioParts,
    RegisterRecoveryScenarioParts,
    RegisterBootScenarioParts,
};
}  // namespace

const Registry &Parts() {
  static const Registry Filled = [] {
    Registry R;
    for (RegisterFn Register : kParts) Register(R);
    return R;
  }();
  return Filled;
}

}  // namespace platform_sim
