#include "platform/desktop/helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/error_state.h"

extern char** environ;

namespace collegamenti::platform {
namespace {

constexpr std::size_t kDiagnosticsKept = 4096;
constexpr std::size_t kOutputKept = 1 << 20;
constexpr int kReadsAfterEnd = 256;  // what a helper that has ended left in its pipes, at most
constexpr int kStopRounds = 200;
constexpr useconds_t kStopRoundMicroseconds = 10000;  // 2 s in all

// An owned file descriptor.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Descriptor() { Close(); }
  int Get() const noexcept { return fd_; }
  int Release() noexcept { return std::exchange(fd_, -1); }
  void Close() noexcept {
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Descriptor read;
  Descriptor write;
};

// A pipe whose ends are not inherited by helpers started later (only the dup2 of a spawn hands one on).
bool OpenPipe(Pipe& pipe) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  pipe.read = Descriptor(fds[0]);
  pipe.write = Descriptor(fds[1]);
  return true;
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* Get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Attributes that give the helper the default signal handling and an empty signal mask, whatever this
// process has set for itself.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&attributes_, &mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal_number :
         {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2}) {
      sigaddset(&defaults, signal_number);
    }
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* Get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Starts argv; returns 0 and sets `child`, or the errno of the failure.
int Spawn(const std::vector<std::string>& argv, FileActions& actions, pid_t& child) {
  if (argv.empty()) {
    return EINVAL;
  }
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const std::string& element : argv) {
    pointers.push_back(const_cast<char*>(element.c_str()));
  }
  pointers.push_back(nullptr);
  SpawnAttributes attributes;
  return posix_spawnp(&child, pointers[0], actions.Get(), attributes.Get(), pointers.data(), environ);
}

// Waits for `child` to end, retrying on interruption. Returns the wait status, or -1 when it cannot.
int WaitFor(pid_t child) {
  int status = 0;
  for (;;) {
    const pid_t got = waitpid(child, &status, 0);
    if (got == child) {
      return status;
    }
    if (got < 0 && errno != EINTR) {
      return -1;
    }
  }
}

void Record(int status, HelperOutcome& outcome) {
  if (status == -1) {
    outcome.exited = false;
    outcome.signal = 0;
  } else if (WIFEXITED(status)) {
    outcome.exited = true;
    outcome.status = WEXITSTATUS(status);
  } else {
    outcome.exited = false;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
}

// Appends what `fd` has now; returns false at its end or on an error.
bool Drain(int fd, std::string& into, std::size_t keep, bool keep_tail) {
  char buffer[4096];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  if (got < 0) {
    return errno == EINTR || errno == EAGAIN;
  }
  if (got == 0) {
    return false;
  }
  into.append(buffer, static_cast<std::size_t>(got));
  if (into.size() > keep) {
    if (keep_tail) {
      into.erase(0, into.size() - keep);
    } else {
      into.resize(keep);
    }
  }
  return true;
}

}  // namespace

bool IsOnPath(const char* program) {
  if (program == nullptr || *program == '\0') {
    return false;
  }
  const auto executable = [](const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
  };
  if (std::strchr(program, '/') != nullptr) {
    return executable(program);
  }
  const char* path = std::getenv("PATH");
  const std::string_view folders = path != nullptr ? path : "/bin:/usr/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t colon = folders.find(':', start);
    if (colon == std::string_view::npos) {
      colon = folders.size();
    }
    const std::string folder(folders.substr(start, colon - start));
    if (executable((folder.empty() ? std::string(".") : folder) + "/" + program)) {
      return true;
    }
    start = colon + 1;
  }
  return false;
}

HelperOutcome RunHelper(const std::vector<std::string>& argv, bool keep_diagnostics) {
  HelperOutcome outcome;
  Pipe output;
  Pipe diagnostics;
  if (!OpenPipe(output) || (keep_diagnostics && !OpenPipe(diagnostics))) {
    outcome.spawn_error = errno;
    return outcome;
  }
  FileActions actions;
  posix_spawn_file_actions_addopen(actions.Get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.Get(), output.write.Get(), 1);
  if (keep_diagnostics) {
    posix_spawn_file_actions_adddup2(actions.Get(), diagnostics.write.Get(), 2);
  } else {
    posix_spawn_file_actions_addopen(actions.Get(), 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t child = -1;
  if (const int error = Spawn(argv, actions, child); error != 0) {
    outcome.spawn_error = error;
    return outcome;
  }
  output.write.Close();
  diagnostics.write.Close();

  // Read both streams while the helper runs. Once it has ended, take what is already there and stop: a
  // process it left in the background may hold the pipes open for much longer.
  bool output_open = true;
  bool diagnostics_open = keep_diagnostics;
  bool ended = false;
  int status = 0;
  int reads_after_end = 0;
  while ((output_open || diagnostics_open) && reads_after_end < kReadsAfterEnd) {
    reads_after_end += ended ? 1 : 0;
    pollfd watched[2];
    nfds_t count = 0;
    if (output_open) {
      watched[count++] = {output.read.Get(), POLLIN, 0};
    }
    if (diagnostics_open) {
      watched[count++] = {diagnostics.read.Get(), POLLIN, 0};
    }
    const int ready = poll(watched, count, ended ? 0 : 100);
    if (ready < 0 && errno != EINTR) {
      break;
    }
    if (ready <= 0) {
      if (ended) {
        break;
      }
      const pid_t got = waitpid(child, &status, WNOHANG);
      if (got == child) {
        ended = true;
      } else if (got < 0 && errno != EINTR) {
        status = -1;
        ended = true;
      }
      continue;
    }
    for (nfds_t index = 0; index < count; ++index) {
      if ((watched[index].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      const bool is_output = watched[index].fd == output.read.Get();
      const bool open = is_output ? Drain(watched[index].fd, outcome.output, kOutputKept, false)
                                  : Drain(watched[index].fd, outcome.diagnostics, kDiagnosticsKept, true);
      (is_output ? output_open : diagnostics_open) = open;
    }
  }
  Record(ended ? status : WaitFor(child), outcome);
  return outcome;
}

BusyIndicator::BusyIndicator(BusyIndicator&& other) noexcept
    : child_(std::exchange(other.child_, -1)),
      pipe_(std::exchange(other.pipe_, -1)),
      zenity_(std::exchange(other.zenity_, false)) {}

BusyIndicator& BusyIndicator::operator=(BusyIndicator&& other) noexcept {
  if (this != &other) {
    Stop();
    child_ = std::exchange(other.child_, -1);
    pipe_ = std::exchange(other.pipe_, -1);
    zenity_ = std::exchange(other.zenity_, false);
  }
  return *this;
}

BusyIndicator BusyIndicator::Start(DialogHelper helper, const std::string& program) {
  std::vector<std::string> argv = BusyCommand(helper);
  if (!program.empty()) {
    argv[0] = program;
  }
  const auto fail = [&](const std::string& cause) {
    return Failure(kDialogFailure, "Impossibile mostrare l'indicatore di attesa: " + cause);
  };
  Pipe keep_alive;
  if (!OpenPipe(keep_alive)) {
    throw fail(std::string(std::strerror(errno)) + ".");
  }

  BusyIndicator indicator;
  if (helper == DialogHelper::Zenity) {
    FileActions actions;
    posix_spawn_file_actions_adddup2(actions.Get(), keep_alive.read.Get(), 0);
    posix_spawn_file_actions_addopen(actions.Get(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(actions.Get(), 2, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    if (const int error = Spawn(argv, actions, child); error != 0) {
      HelperOutcome outcome;
      outcome.spawn_error = error;
      throw fail(HelperFault(helper, outcome).value_or("."));
    }
    indicator.child_ = child;
    indicator.pipe_ = keep_alive.write.Release();
    indicator.zenity_ = true;
    return indicator;
  }

  // kdialog prints the D-Bus reference of its indicator and leaves it running in the background.
  const HelperOutcome outcome = RunHelper(argv, false);
  if (std::optional<std::string> fault = HelperFault(helper, outcome)) {
    throw fail(*fault);
  }
  const std::vector<std::string> close_command = KDialogBusyCall(outcome.output, "close");
  if (close_command.empty()) {
    throw fail("\u00abkdialog\u00bb non ha indicato il riferimento D-Bus dell'indicatore.");
  }
  // Its Cancel button is shown unless it is hidden; the wait cannot be cancelled.
  RunHelper(KDialogBusyCall(outcome.output, "showCancelButton", {"boolean:false"}), false);
  // The watcher waits for the end of the pipe (Stop, or this process gone) and then closes the indicator.
  // It keeps running through the signals that end a terminal's programs, so it outlives them.
  const pid_t watcher = fork();
  if (watcher < 0) {
    RunHelper(close_command, false);
    throw fail(std::string(std::strerror(errno)) + ".");
  }
  if (watcher == 0) {
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    keep_alive.write.Close();
    for (;;) {
      char byte;
      const ssize_t got = read(keep_alive.read.Get(), &byte, 1);
      if (got == 0 || (got < 0 && errno != EINTR)) {
        break;
      }
    }
    RunHelper(close_command, false);
    _exit(0);
  }
  indicator.child_ = watcher;
  indicator.pipe_ = keep_alive.write.Release();
  return indicator;
}

void BusyIndicator::Stop() noexcept {
  if (pipe_ >= 0) {
    close(pipe_);
    pipe_ = -1;
  }
  if (child_ > 0) {
    // zenity closes itself at the end of its input and the kdialog watcher exits once it has closed the
    // indicator. A zenity that has not gone after a while (a display that stalls) is ended.
    if (zenity_) {
      int status = 0;
      pid_t got = 0;
      for (int round = 0; round < kStopRounds && got == 0; ++round) {
        got = waitpid(child_, &status, WNOHANG);
        if (got == 0) {
          usleep(kStopRoundMicroseconds);
        }
      }
      if (got == 0) {
        kill(child_, SIGTERM);
        WaitFor(child_);
      }
    } else {
      WaitFor(child_);
    }
    child_ = -1;
  }
}

}  // namespace collegamenti::platform
