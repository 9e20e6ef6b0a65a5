// Test helper for the end-to-end runs: holds the run lock of a database, taken as the program takes it,
// in a process of its own, so that a run of the program meets another process's lock.
//
//   hold_lock DATABASE attach|upkeep MILLISECONDS
//
// Takes the lock once, without waiting; prints "held" on stdout once it holds it (or the outcome, when it
// could not take it), then keeps it for MILLISECONDS and lets go. Exit status 0 when it held the lock,
// 1 when it could not take it, 2 for a wrong command line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/run_lock.h"

int main(int argc, char** argv) {
  using collegamenti::platform::RunLock;
  using collegamenti::platform::RunLockUse;
  if (argc != 4 || (std::string(argv[2]) != "attach" && std::string(argv[2]) != "upkeep")) {
    std::fprintf(stderr, "usage: hold_lock DATABASE attach|upkeep MILLISECONDS\n");
    return 2;
  }
  const RunLockUse use = std::string(argv[2]) == "attach" ? RunLockUse::Attach : RunLockUse::Upkeep;
  const RunLock lock = RunLock::TryTake(argv[1], use);
  if (lock.Outcome() != RunLock::State::Held) {
    std::printf("not held: %d %s\n", static_cast<int>(lock.Outcome()), lock.Trouble().c_str());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[3])));
  return 0;
}
