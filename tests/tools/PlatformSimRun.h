// platform-sim run as a user runs it, for the tests of the command: each run
// in a folder of its own, its exit status and what it printed to each stream.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace platform_sim_test {

struct RunResult {
  int Status;
  std::string Out, Err;
};

inline std::string ReadFile(const std::filesystem::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

// A folder of its own for each run, removed afterwards.
class Workspace {
 public:
  Workspace() {
    Dir_ = std::filesystem::temp_directory_path() / ("platform-sim-test-" + std::to_string(::getpid()) + "-" + std::to_string(Next_++));
    std::filesystem::create_directories(Dir_);
  }
  ~Workspace() { std::filesystem::remove_all(Dir_); }
  std::filesystem::path Write(const std::string &Name, const std::string &Text) const {
    std::ofstream(Dir_ / Name, std::ios::binary) << Text;
    return Dir_ / Name;
  }
  const std::filesystem::path &Dir() const { return Dir_; }

 private:
  static inline unsigned Next_ = 0;
  std::filesystem::path Dir_;
};

inline std::string Quoted(const std::string &Text) {
  std::string Out = "'";
  for (char C : Text) Out += C == '\'' ? std::string("'\\''") : std::string(1, C);
  return Out + "'";
}

// Runs platform-sim with Arguments in W's folder.
inline RunResult RunIn(const Workspace &W, const std::vector<std::string> &Arguments) {
  std::string Command = "cd " + Quoted(W.Dir().string()) + " && " + Quoted(PLATFORM_SIM);
  for (const std::string &A : Arguments) Command += " " + Quoted(A);
  Command += " >out.txt 2>err.txt";
  const int Raw = std::system(Command.c_str());
  return {WIFEXITED(Raw) ? WEXITSTATUS(Raw) : -1, ReadFile(W.Dir() / "out.txt"), ReadFile(W.Dir() / "err.txt")};
}

// Runs a description given as text (file "case.json"), with extra arguments.
inline RunResult RunDescription(const std::string &Json, std::vector<std::string> Arguments = {}) {
  Workspace W;
  W.Write("case.json", Json);
  Arguments.push_back("case.json");
  return RunIn(W, Arguments);
}

inline RunResult RunScenario(const std::string &Name, std::vector<std::string> Arguments = {}) {
  Workspace W;
  Arguments.insert(Arguments.begin(), {"--scenario", Name});
  return RunIn(W, Arguments);
}

}  // namespace platform_sim_test
