// The whole run: start-up, command line, dispatch and final report.
//
// FormLoad splits the command line, insists on exactly two arguments (the database path and the command
// word), upper-cases the word and runs the matching row of the command table with the database argument.
// The process's single ErrorState lives here, armed for continue-on-error right after the tokenizer: the
// actions record their failures in it, and when the action returns the most recent one, if any, is shown as
// "Errore <number>" + CR + description. Then the run ends.
//
// Exit status, so that a script can tell the outcomes apart: 0 done with nothing failed (a cancelled picker
// included); 1 a failure was shown; 2 wrong argument count or unknown command word (still silent); 3 an
// attach ran but some tables were not linked (they are named in a message); 4 RIPARA rebuilt the damaged
// database and kept the original beside it (a message says what could not be carried over, if anything); 128
// + the signal (130 for SIGINT, 143 for SIGTERM, 129 for SIGHUP) when a signal stopped an attach between two
// tables (those before it linked, the rest as they were), or RIPARA or COMPATTA before it wrote anything (the
// database as it was) or after it had finished putting its result in place (a message says which).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_state.h"
#include "engine/engine.h"
#include "platform/platform.h"

namespace collegamenti::app {

inline constexpr int kExitDone = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitNothingRun = 2;
inline constexpr int kExitTablesNotLinked = 3;
inline constexpr int kExitRepairedOriginalKept = 4;
// Plus the signal's number: a run that a signal stopped.
inline constexpr int kExitStoppedBase = 128;

// One row of the command table: an upper-case word and the action it runs with the database argument.
struct Command {
  std::string_view Word;
  std::function<void(const std::string& database)> Action;
};

// The final report's text for a set record: "Errore " + number + CR + description.
std::string FinalReportText(const ErrorState& record);

// Runs the program once and returns the exit status. Never throws Failure.
int FormLoad(platform::Platform& platform, engine::DBEngine& engine);

}  // namespace collegamenti::app
