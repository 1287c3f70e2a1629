// Host tests run the project's scripts and tools as child processes.
#ifndef TESTS_SUPPORT_HOST_PROCESS_H
#define TESTS_SUPPORT_HOST_PROCESS_H

#include <string>
#include <vector>

namespace host_test_support {

struct command_result {
  int exit_status = -1;  // -1 when the command could not run or did not exit
  std::string output;    // stdout and stderr together, in the order written
};

// Runs argv[0], looked up on PATH, with these arguments as they are: no shell
// splits or expands them. Stdin is /dev/null, so nothing waits on a terminal.
command_result run_command(const std::vector<std::string>& argv);

}  // namespace host_test_support

#endif
