// HttpBootProgressCallback cost per body chunk of a sized download: a chunk
// that leaves the whole percentage as it was (no print), and one that moves
// it by one (one progress line printed, below 100 %, so no event).
//
//   recovery_benchmark                     Google Benchmark timings
//   recovery_benchmark --once CASE N       N chunks of one case (quiet, print),
//                                          e.g. under callgrind:
//
//   valgrind --tool=callgrind --callgrind-out-file=progress.out
//     '--toggle-collect=recovery::HttpBootProgressCallback*'
//     build/tests/recovery/recovery_benchmark --once print 10000      (one command line)
//   callgrind_annotate progress.out | head      (total Ir / N = instructions per chunk)
//
// Only the callback and what it calls are counted; the state each chunk needs
// is set up outside it. Adding '--toggle-collect=*OutputString*' leaves the
// simulated console's own work out of the count (the firmware's console is
// not ours either).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "recovery/HttpProgress.h"
#include "recovery/ModuleState.h"
#include "sim/Platform.h"

namespace {

constexpr UINT32 kChunk = 1460;  // one TCP segment's payload

UINT8 gChunkData[kChunk];

// Prepares the state the next chunk of Case needs: "quiet" a download so large
// that no chunk moves the percentage; "print" one where every chunk moves it
// by one, restarted before it would reach 100 %.
void Prepare(const std::string &Case) {
  using recovery::gModule;
  if (Case == "quiet") {
    if (gModule.ExpectedSize == 0) {
      gModule.ExpectedSize = 1ULL << 50;
      gModule.ReceivedSize = 1;  // the size line is behind us
    }
    return;
  }
  gModule.ExpectedSize = 100ULL * kChunk;
  if (gModule.ReceivedSize == 0 || gModule.LastPercent >= 98) {
    gModule.ReceivedSize = kChunk;
    gModule.LastPercent = 1;
  }
}

EFI_STATUS Chunk() {
  return recovery::HttpBootProgressCallback(nullptr, HttpBootHttpEntityBody, TRUE, kChunk, gChunkData);
}

// The console keeps what is printed; a long run clears it now and then so the
// text does not grow without bound.
void TrimConsole(sim::Platform &P) {
  if (P.Console().Text().size() > (1u << 20)) P.Console().Clear();
}

void Benchmark(benchmark::State &State, const std::string &Case) {
  sim::Platform P;
  recovery::ResetModuleState();
  for (auto _ : State) {
    State.PauseTiming();
    Prepare(Case);
    TrimConsole(P);
    State.ResumeTiming();
    benchmark::DoNotOptimize(Chunk());
  }
  recovery::ResetModuleState();
}

void BM_ChunkWithoutPrint(benchmark::State &State) { Benchmark(State, "quiet"); }
void BM_ChunkWithPrint(benchmark::State &State) { Benchmark(State, "print"); }
BENCHMARK(BM_ChunkWithoutPrint);
BENCHMARK(BM_ChunkWithPrint);

}  // namespace

int main(int argc, char **argv) {
  if (argc == 4 && std::string(argv[1]) == "--once") {
    const std::string Case = argv[2];
    if (Case != "quiet" && Case != "print") {
      std::fprintf(stderr, "unknown case %s (quiet, print)\n", Case.c_str());
      return 2;
    }
    const unsigned long N = std::stoul(argv[3]);
    sim::Platform P;
    recovery::ResetModuleState();
    std::size_t Printed = 0;
    for (unsigned long I = 0; I < N; ++I) {
      Prepare(Case);
      TrimConsole(P);
      const std::size_t Before = P.Console().Text().size();
      Chunk();
      Printed += P.Console().Text().size() != Before;
    }
    recovery::ResetModuleState();
    std::printf("%s: %lu chunks, %zu of them printed\n", Case.c_str(), N, Printed);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
