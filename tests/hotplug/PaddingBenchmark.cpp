// GetResourcePadding cost on a topology of two root bridges and 64 buses with
// switches: a cache hit, a root-port miss and a downstream miss. Each case
// reports the configuration reads per call (counter config_reads).
//
//   hotplug_benchmark                      Google Benchmark timings and reads
//   hotplug_benchmark --once CASE N        N calls of one case (hit, root, downstream),
//                                          e.g. under valgrind --tool=callgrind
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "hotplug/HotPlugPaddingDxe.h"
#include "hotplug/ModuleState.h"
#include "sim/DevicePathText.h"
#include "sim/PciHotPlugPlatform.h"
#include "sim/PciHierarchy.h"
#include "sim/Platform.h"

namespace {

struct Machine {
  sim::Platform P;
  sim::PciHierarchy Pci{P.Hardware()};
  sim::HotPlugPlatform Hp;
  EFI_PCI_HOT_PLUG_INIT_PROTOCOL *Protocol = nullptr;

  // Per root bridge: four root ports 0:28.0-3, each with a switch of four
  // hot-plug downstream ports and one other (7 buses each), and three plain
  // root ports 0:29.0-2: buses 0 to 31, 64 buses on the two root bridges.
  Machine() {
    hotplug::ResetModuleState();
    Pci.AddHub(0x7A80);
    for (unsigned R = 0; R < 2; ++R) {
      unsigned Bus = 1;
      for (unsigned F = 0; F < 4; ++F, Bus += 7) {
        Pci.AddRootPort({R, 0, 28, F}, Bus, true, static_cast<UINT8>(F + 1));
        Pci.AddSwitch({R, Bus, 0, 0}, Bus + 1,
                      {{0, Bus + 2, true}, {1, Bus + 3, true}, {2, Bus + 4, true}, {3, Bus + 5, true}, {4, Bus + 6, false}});
      }
      for (unsigned F = 0; F < 3; ++F, ++Bus) {
        Pci.AddRootPort({R, 0, 29, F}, Bus, true, static_cast<UINT8>(9 + F));
        Pci.AddEndpoint({R, Bus, 0, 0});
      }
    }
    for (unsigned Port = 0; Port < 12; ++Port) Hp.SetHubPortPadding(Port, {.BusCount = 32, .MemMiB = 256, .IoKiB = 16});
    Hp.SetPrefetchableAbove4G(1);
    Hp.Install(P);
    P.LoadImage({"HotPlugPaddingDxe", hotplug::HotPlugPaddingEntry, hotplug::ResetModuleState});
    Protocol = P.Find<EFI_PCI_HOT_PLUG_INIT_PROTOCOL>();
  }

  void Ask(const std::vector<UINT8> &Path, UINT64 Address) {
    EFI_HPC_STATE State;
    VOID *Padding = nullptr;
    EFI_HPC_PADDING_ATTRIBUTES Attributes;
    Protocol->GetResourcePadding(Protocol, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), Address, &State,
                                 &Padding, &Attributes);
    P.BootServices()->FreePool(Padding);
  }
};

std::vector<UINT8> Path(const char16_t *Text) { return sim::TextToDevicePath(Text).value(); }

// The last switch's last hot-plug port on root bridge 1: its root port is
// 1:0:28.3 (secondary bus 22), the switch's internal bus 23.
const char16_t *kRootPath = u"PciRoot(0x1)/Pci(0x1C,0x3)";
constexpr UINT64 kRootAddress = 0x001C0300;
const char16_t *kDownstreamPath = u"PciRoot(0x1)/Pci(0x1C,0x3)/Pci(0x0,0x0)/Pci(0x3,0x0)";
constexpr UINT64 kDownstreamAddress = 0x17030000;

void ForgetAnswers() {
  for (auto &Slot : hotplug::gModule.PaddingCache) Slot = {};
  hotplug::gModule.PaddingCacheCount = 0;
  for (auto &Row : hotplug::gModule.BusCensusTable) Row = {};
}

// Runs one call of a case after preparing the state it needs (outside Timed).
template <class TimedFn>
void RunCase(Machine &M, const std::string &Case, TimedFn &&Timed) {
  static const std::vector<UINT8> Root = Path(kRootPath);
  static const std::vector<UINT8> Down = Path(kDownstreamPath);
  if (Case == "hit") {
    Timed([&] { M.Ask(Root, kRootAddress); });
  } else if (Case == "root") {
    ForgetAnswers();
    Timed([&] { M.Ask(Root, kRootAddress); });
  } else {
    ForgetAnswers();
    M.Ask(Root, kRootAddress);  // its root port answered first, as the bus driver does
    Timed([&] { M.Ask(Down, kDownstreamAddress); });
  }
}

void Benchmark(benchmark::State &State, const std::string &Case) {
  Machine M;
  M.Ask(Path(kRootPath), kRootAddress);
  UINT64 Reads = 0;
  UINT64 Calls = 0;
  for (auto _ : State) {
    State.PauseTiming();
    RunCase(M, Case, [&](auto Call) {
      const UINT64 Before = M.P.Hardware().TotalReads();
      State.ResumeTiming();
      Call();
      State.PauseTiming();
      Reads += M.P.Hardware().TotalReads() - Before;
      ++Calls;
    });
    State.ResumeTiming();
  }
  State.counters["config_reads"] = benchmark::Counter(static_cast<double>(Reads) / static_cast<double>(Calls ? Calls : 1));
}

void BM_CacheHit(benchmark::State &State) { Benchmark(State, "hit"); }
void BM_RootPortMiss(benchmark::State &State) { Benchmark(State, "root"); }
void BM_DownstreamMiss(benchmark::State &State) { Benchmark(State, "downstream"); }
BENCHMARK(BM_CacheHit);
BENCHMARK(BM_RootPortMiss);
BENCHMARK(BM_DownstreamMiss);

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::string(argv[1]) == "--once") {
    const std::string Case = argv[2];
    const unsigned long N = std::stoul(argv[3]);
    Machine M;
    M.Ask(Path(kRootPath), kRootAddress);
    UINT64 Reads = 0;
    for (unsigned long I = 0; I < N; ++I) {
      RunCase(M, Case, [&](auto Call) {
        const UINT64 Before = M.P.Hardware().TotalReads();
        Call();
        Reads += M.P.Hardware().TotalReads() - Before;
      });
    }
    std::printf("%s: %lu calls, %.1f configuration reads per call\n", Case.c_str(), N, static_cast<double>(Reads) / N);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
