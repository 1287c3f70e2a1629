/*
 * Runs a child process with its stdout and stderr joined in one pipe, collects that output until
 * the pipe closes, then reaps the child. An empty argv or a failed pipe throws, while a failed
 * spawn is reported in the returned result.
 */
#include "tests/support/host_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace host_test_support {

command_result run_command(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::invalid_argument("run_command needs a program");
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
  // File actions run in the order added, so these closes must follow the dup2 calls that copy the
  // writing end.
  posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_ends[1]);
  std::vector<char*> arguments;
  for (const std::string& argument : argv) {
    arguments.push_back(const_cast<char*>(argument.c_str()));
  }
  arguments.push_back(nullptr);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, arguments[0], &actions, nullptr,
                                   arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Only the child may hold the writing end, or the read below never ends.
  close(pipe_ends[1]);
  command_result result;
  // posix_spawnp returns the error number itself; exit_status keeps its default of -1.
  if (spawned != 0) {
    close(pipe_ends[0]);
    result.output = "cannot run " + argv[0] + ": " + std::strerror(spawned);
    return result;
  }
  char buffer[4096];
  ssize_t got = 0;
  // Drain before waitpid: a child blocked on a full pipe would never exit.
  while ((got = read(pipe_ends[0], buffer, sizeof buffer)) > 0) {
    result.output.append(buffer, static_cast<size_t>(got));
  }
  close(pipe_ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // Exit code 3 gives 3; death by a signal gives -1.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace host_test_support
