// Tests only: the id of a process that has ended and been waited for, so that it names no
// process (until the system hands it out again): what a writer that died leaves in its file
// names.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kavro::test_support {

inline pid_t ended_process_id() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

}  // namespace kavro::test_support
