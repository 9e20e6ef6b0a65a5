// The console's status line on a pseudo-terminal and on a pipe: the progress line and the spinner are drawn
// in place and blanked before a message, byte for byte, and nothing at all reaches a descriptor that is not
// a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "platform/console/console_platform.h"

namespace collegamenti {
namespace {

using platform::ConsolePlatform;
using platform::MousePointer;

// Both ends of a pseudo-terminal in raw mode, so that what the program writes arrives as it was written.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    controller_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (controller_ < 0 || grantpt(controller_) != 0 || unlockpt(controller_) != 0) {
      return;
    }
    const char* name = ptsname(controller_);
    terminal_ = name == nullptr ? -1 : open(name, O_RDWR | O_NOCTTY);
    termios settings{};
    if (terminal_ >= 0 && tcgetattr(terminal_, &settings) == 0) {
      cfmakeraw(&settings);
      tcsetattr(terminal_, TCSANOW, &settings);
    }
  }
  ~PseudoTerminal() {
    if (terminal_ >= 0) {
      close(terminal_);
    }
    if (controller_ >= 0) {
      close(controller_);
    }
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool Open() const { return terminal_ >= 0; }
  int Terminal() const { return terminal_; }
  int Controller() const { return controller_; }

 private:
  int controller_ = -1;
  int terminal_ = -1;
};

// Everything readable from `fd` until it has been quiet for a tenth of a second.
std::string Drain(int fd) {
  std::string text;
  pollfd ready{fd, POLLIN, 0};
  while (poll(&ready, 1, 100) == 1 && (ready.revents & POLLIN) != 0) {
    char buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// What `act` makes a console platform write when its output is a terminal, and when it is a pipe.
struct Written {
  std::string on_terminal;
  std::string on_pipe;
};

Written WhatIsWritten(const std::function<void(ConsolePlatform&)>& act) {
  char program[] = "collegamenti";
  char* argv[] = {program, nullptr};
  Written written;
  {
    PseudoTerminal terminal;
    if (!terminal.Open()) {
      ADD_FAILURE() << "no pseudo-terminal";
      return written;
    }
    {
      ConsolePlatform console(platform::SystemFileSystem(), 1, argv, -1, terminal.Terminal());
      act(console);
    }
    written.on_terminal = Drain(terminal.Controller());
  }
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) {
    ADD_FAILURE() << "no pipe";
    return written;
  }
  {
    ConsolePlatform console(platform::SystemFileSystem(), 1, argv, -1, pipe_ends[1]);
    act(console);
  }
  close(pipe_ends[1]);
  written.on_pipe = Drain(pipe_ends[0]);
  close(pipe_ends[0]);
  return written;
}

TEST(ConsoleStatusLine, ProgressIsRewrittenInPlaceAndBlankedAtTheEnd) {
  const Written written = WhatIsWritten([](ConsolePlatform& console) {
    console.ShowProgress("Compattazione", 0);
    console.ShowProgress("Compattazione", 0);  // unchanged: not written again
    console.ShowProgress("Compattazione", 100);
    console.ShowProgress("Sostituzione", -1);  // shorter: the rest of the longer line is blanked
    console.ClearProgress();
    console.ClearProgress();  // nothing shown: nothing to blank
  });
  EXPECT_EQ(written.on_terminal,
            "\rCompattazione... 0 %"
            "\rCompattazione... 100 %"
            "\rSostituzione...       \b\b\b\b\b\b\b"
            "\r               \r");
  EXPECT_EQ(written.on_pipe, "");
}

TEST(ConsoleStatusLine, AMessageStartsOnAClearedLine) {
  const Written written = WhatIsWritten([](ConsolePlatform& console) {
    console.ShowProgress("Verifica della copia", -1);
    console.ShowMessage("Errore 3049\rCopia non riuscita.");
    console.ClearProgress();  // already blanked by the message
  });
  EXPECT_EQ(written.on_terminal,
            "\rVerifica della copia..."
            "\r                       \r"
            "collegamenti: Errore 3049\nCopia non riuscita.\n");
  EXPECT_EQ(written.on_pipe, "collegamenti: Errore 3049\nCopia non riuscita.\n");
}

TEST(ConsoleStatusLine, ColumnsAreCountedByCharacterNotByByte) {
  const Written written = WhatIsWritten([](ConsolePlatform& console) {
    console.ShowProgress("Qualità", -1);
    console.ClearProgress();
  });
  EXPECT_EQ(written.on_terminal, "\rQualità...\r          \r");
}

TEST(ConsoleStatusLine, TheSpinnerDrawsOnTheSameLine) {
  const Written written = WhatIsWritten([](ConsolePlatform& console) {
    console.SetMousePointer(MousePointer::Wait);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    console.SetMousePointer(MousePointer::Default);
  });
  EXPECT_EQ(written.on_terminal.rfind("\r| Attendere...", 0), 0u) << written.on_terminal;
  const std::string blank = "\r              \r";
  ASSERT_GE(written.on_terminal.size(), blank.size());
  EXPECT_EQ(written.on_terminal.substr(written.on_terminal.size() - blank.size()), blank);
  EXPECT_EQ(written.on_pipe, "");
}

}  // namespace
}  // namespace collegamenti
