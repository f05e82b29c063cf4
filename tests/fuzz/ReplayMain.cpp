// A fuzz target without libFuzzer: runs its function once over every file of
// the folders (or files) given, the seeds and the inputs of past findings. A
// finding aborts the run as it does under the fuzzer, so the host and
// sanitizer builds keep every fixed finding fixed.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size);

int main(int argc, char **argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> Files;
  for (int I = 1; I < argc; ++I) {
    const fs::path Given(argv[I]);
    if (fs::is_directory(Given)) {
      for (const auto &Entry : fs::directory_iterator(Given))
        if (Entry.is_regular_file()) Files.push_back(Entry.path());
    } else if (fs::is_regular_file(Given)) {
      Files.push_back(Given);
    }
  }
  std::sort(Files.begin(), Files.end());
  for (const fs::path &File : Files) {
    std::ifstream In(File, std::ios::binary);
    const std::vector<char> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    std::cout << File.filename().string() << ": " << Bytes.size() << " bytes" << std::endl;
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(Bytes.data()), Bytes.size());
  }
  std::cout << Files.size() << " inputs replayed" << std::endl;
  return Files.empty() ? 1 : 0;
}
