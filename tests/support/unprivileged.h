// Running one step of a test in a child process without privileges: as "nobody" when the tests run as the
// superuser (as in CI), as the same user otherwise, so that permission bits count. POSIX only.
#pragma once

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include "base/error_state.h"

namespace collegamenti::testing {

// The number (modulo 256) of the Failure that `step` throws in the child, 0 when it throws none, -1 when
// the child could not drop its privileges or died.
template <class Step>
int FailureNumberWithoutPrivileges(Step&& step) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(255);
    }
    try {
      step();
    } catch (const Failure& failure) {
      ::_exit(failure.Number() & 0xff);
    }
    ::_exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) == 255) {
    return -1;
  }
  return WEXITSTATUS(status);
}

}  // namespace collegamenti::testing
#endif
