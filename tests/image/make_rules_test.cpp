// The Makefile's path handling and its image and run rules, run for real: on a
// copy of the checkout's sources, with BUILD in temporary folders, so that a
// faulty rule can harm nothing but the copy. Only the few tools these rules
// need are built, not the tests.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/image/generated_kernel.h"
#include "tests/support/host_files.h"
#include "tests/support/host_process.h"

// Runs real make commands on a temporary copy of the sources and judges them by exit status,
// output and the files left behind. Suite setup makes that copy once, and both tests work in it
// with BUILD folders of their own. One takes a BUILD path through building, running, a dry run and
// cleaning. The other starts an image build in the background, signals it once the packer shows up
// in /proc, then checks that no process lingers and the output folder is as before.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;
using host_test_support::command_result;
using host_test_support::read_file;
using host_test_support::run_command;
using host_test_support::temporary_folder;
using host_test_support::write_file;
using clock_type = std::chrono::steady_clock;

// The checkout's sources without its build folders, caches and history.
void copy_sources(const fs::path& from, const fs::path& to, const fs::path& build_in_use) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    const std::string name = entry.path().filename().string();
    // Tested on top-level names alone, by prefix: "build-debug" is skipped, while a build folder
    // deeper down is copied.
    if (name == ".git" || name == ".cache" || name.rfind("build", 0) == 0) continue;
    // The build folder in use may have any name, so it is recognised by file identity and not by
    // spelling.
    if (fs::equivalent(entry.path(), build_in_use)) continue;
    fs::copy(entry.path(), to / name, fs::copy_options::recursive);
  }
}

// One process as its stat line shows it. A state of 'Z' is a zombie: ended, but not yet waited
// for.
struct process_entry {
  pid_t parent;
  char state;
  std::string name;
};

// Every process on the machine, from /proc: "pid (name) state ppid ...".
std::map<pid_t, process_entry> all_processes() {
  std::map<pid_t, process_entry> processes;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the listing and this read; it is then left out.
    if (!std::getline(stat, line)) continue;
    // A name may itself hold spaces and parentheses, so it runs from the first '(' to the last
    // ')'. For "12 (a) b) S 1", open is 3 and close is 8: the name is "a) b", and parsing goes on
    // at "S 1".
    const std::size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    process_entry process;
    rest >> process.state >> process.parent;
    process.name = line.substr(open + 1, close - open - 1);
    processes[std::stoi(name)] = process;
  }
  return processes;
}

// This test's living descendants. It is their subreaper, so a process whose
// parent is gone still counts.
std::map<pid_t, std::string> living_descendants() {
  const std::map<pid_t, process_entry> processes = all_processes();
  std::map<pid_t, std::string> found;
  bool grew = true;
  // The map is in pid order, and a child can have a lower pid than its parent once pids wrap. With
  // parent 900 and child 40, the first pass meets 40 too early and adds 900; the second adds 40. A
  // pass that adds nothing ends the search.
  while (grew) {
    grew = false;
    for (const auto& [pid, process] : processes) {
      if (found.count(pid) != 0 || process.state == 'Z') continue;
      if (process.parent == getpid() || found.count(process.parent) != 0) {
        found[pid] = process.name;
        grew = true;
      }
    }
  }
  return found;
}

// Collects ended children of any kind, make included. Call it after exit_within has returned true:
// if it took make's exit status first, background_make's own waitpid would fail and exited_ would
// stay false.
void reap_orphans() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// make, started in a process group of its own with its output in a file.
class background_make {
 public:
  background_make(const std::vector<std::string>& argv, const fs::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order added, so stdout must already be the log when stderr is
    // duplicated from it. Both then share one file offset and don't overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid. A signal to -pid therefore
    // reaches make and what it started in that group, but not this test.
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> arguments;
    for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    if (posix_spawnp(&pid_, arguments[0], &actions, &attributes, arguments.data(), environ) != 0) {
      // The pid is unspecified after a failed spawn. Callers must check pid() before signalling,
      // as kill with -1 addresses every process it may signal.
      pid_ = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }

  ~background_make() {
    // Once the exit is collected the pid may belong to another process, so exited_ guards against
    // a late kill.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  background_make(const background_make&) = delete;
  background_make& operator=(const background_make&) = delete;

  pid_t pid() const { return pid_; }

  // Polls every 20 ms until the limit. An exit can be collected just once, so this and running()
  // record it in exited_ and don't wait again.
  bool exit_within(std::chrono::seconds limit) {
    const auto end = clock_type::now() + limit;
    while (!exited_ && clock_type::now() < end) {
      exited_ = waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!exited_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exited_;
  }

  bool running() {
    if (!exited_) exited_ = waitpid(pid_, nullptr, WNOHANG) == pid_;
    return !exited_;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

// Kept in sorted order, because it is compared directly with what entries_of returns.
const std::vector<std::string> image_files = {"loader.bin", "loader.elf", "loader.map"};

// The text differs by file name, so files swapped with one another would be noticed too.
bytes old_contents(const std::string& name) {
  const std::string text = "the previous " + name;
  return bytes(text.begin(), text.end());
}

std::string text_of(const fs::path& file) {
  const bytes contents = read_file(file);
  return std::string(contents.begin(), contents.end());
}

std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order; sorting makes listings comparable.
  std::sort(names.begin(), names.end());
  return names;
}

class MakeRules : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The make that runs these tests must not hand its job server down.
    for (const char* name : {"MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES"}) unsetenv(name);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // The copy finds the SDK where a checkout keeps it, below its own path.
    unsetenv("LZMA_SDK_DIR");
    // No space in this folder's own name: the spaces under test are in the
    // copy's name and in BUILD's last part, so that every word lies inside it.
    temporary_ = new temporary_folder("make-rules.");
    copy_sources(SOURCE_DIR, sources(), fs::path(LOADER_HOST_DIR).parent_path());
    // copy_sources leaves .cache out, so the parent folder for the SDK has to be made here.
    fs::create_directories(sources() / ".cache");
    // LZMA_SDK_DIR is a compile-time macro here, untouched by the unsetenv above.
    fs::copy(LZMA_SDK_DIR, sources() / ".cache" / "lzma-sdk", fs::copy_options::recursive);
  }

  static void TearDownTestSuite() {
    delete temporary_;
    temporary_ = nullptr;
  }

  static fs::path folder() { return temporary_->path(); }
  // A checkout whose own path holds a space.
  static fs::path sources() { return folder() / "checkout copy"; }

  static std::vector<std::string> make_command(const std::vector<std::string>& arguments) {
    // With -C, a relative BUILD or OUT is resolved inside the copy, not in this test's working
    // folder.
    std::vector<std::string> command = {"make", "--no-print-directory", "-C", sources().string(),
                                        "JOBS=2", "CROSS_COMPILE=" CROSS_COMPILE_PREFIX};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
  }

  static command_result make(const std::vector<std::string>& arguments) {
    return run_command(make_command(arguments));
  }

  // Set from suite setup to teardown. folder() and sources() dereference it unchecked, so they may
  // be used only in between.
  static temporary_folder* temporary_;
};

temporary_folder* MakeRules::temporary_ = nullptr;

// The value of -DNAME=... in make's dry run, as the shell would read it.
std::string dry_run_definition(const std::string& dry_run, const std::string& name) {
  const std::size_t at = dry_run.find("-D" + name + "=");
  if (at == std::string::npos) return "";
  std::string value;
  char quote = 0;
  for (std::size_t i = at + name.size() + 3; i < dry_run.size(); ++i) {
    const char c = dry_run[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      else value += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '\\' && i + 1 < dry_run.size()) {
      value += dry_run[++i];
    } else if (c == ' ' || c == '\n') {
      break;
    } else {
      value += c;
    }
  }
  return value;
}

TEST_F(MakeRules, BuildMayBeRelativeOrAbsoluteAndHoldSpaces) {
  const fs::path kernel = folder() / "a kernel.bin";
  write_file(kernel, generated_kernel(20000, 1));
  struct build_case {
    const char* what;
    std::string build;  // as given to make
    fs::path where;     // where it lies
  };
  const build_case cases[] = {
      {"relative, with a space", "rel build", sources() / "rel build"},
      {"absolute, with a space", (folder() / "abs build").string(), folder() / "abs build"},
  };
  for (const build_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string build = "BUILD=" + c.build;

    const command_result sizes = make({"sizes", build});
    ASSERT_EQ(sizes.exit_status, 0) << sizes.output;
    EXPECT_NE(sizes.output.find("target/loader/stream_header.o"), std::string::npos)
        << sizes.output;

    // No OUT is given, so the image is expected below BUILD itself.
    const command_result image = make({"image", build, "KERNEL=" + kernel.string()});
    ASSERT_EQ(image.exit_status, 0) << image.output;
    EXPECT_TRUE(fs::is_regular_file(c.where / "image" / "loader.elf")) << image.output;

    const command_result run = make({"run", build, "SAMPLE_KERNEL_PADDING=4096"});
    ASSERT_EQ(run.exit_status, 0) << run.output;
    EXPECT_NE(run.output.find("bytes ok"), std::string::npos) << run.output;

    // make test hands the tests the folders that these builds filled.
    const command_result dry_run = make({"-n", "test", build});
    ASSERT_EQ(dry_run.exit_status, 0) << dry_run.output;
    EXPECT_TRUE(fs::is_regular_file(dry_run_definition(dry_run.output, "LOADER_TARGET_DIR") +
                                    "/startup/startup.o"))
        << dry_run.output;
    EXPECT_TRUE(fs::is_regular_file(dry_run_definition(dry_run.output, "LOADER_HOST_DIR") +
                                    "/image/lzma_pack"))
        << dry_run.output;
    EXPECT_TRUE(fs::is_regular_file(dry_run_definition(dry_run.output, "SAMPLE_KERNEL")))
        << dry_run.output;

    // make clean removes BUILD's outputs and nothing that its words name alone.
    std::vector<fs::path> bystanders;
    // Splits BUILD at its spaces, as an unquoted use in a rule would. "rel build" yields "rel" and
    // "build", both placed in the copy; the absolute case yields an absolute path ending in "abs",
    // and "build" in the copy.
    std::istringstream words(c.build);
    for (std::string word; words >> word;) {
      const fs::path bystander = fs::path(word).is_absolute() ? fs::path(word) : sources() / word;
      if (bystander == c.where) continue;
      // These folders are created and later deleted, so one outside the temporary folder stops the
      // test first. The added slash keeps a sibling with the same prefix from passing.
      ASSERT_EQ(bystander.string().rfind(folder().string() + "/", 0), 0u) << bystander;
      fs::create_directories(bystander);
      write_file(bystander / "keep", {'k'});
      bystanders.push_back(bystander);
    }
    // Nor what the user keeps in BUILD beside the build's own folders.
    const fs::path users_file = c.where / "notes.txt";
    write_file(users_file, {'n'});
    const command_result clean = make({"clean", build});
    EXPECT_EQ(clean.exit_status, 0) << clean.output;
    EXPECT_TRUE(fs::exists(users_file));
    fs::remove(users_file);
    // With the user's file gone, a second clean must succeed and remove the BUILD folder too.
    EXPECT_EQ(make({"clean", build}).exit_status, 0);
    EXPECT_FALSE(fs::exists(c.where));
    for (const fs::path& bystander : bystanders) {
      EXPECT_TRUE(fs::exists(bystander / "keep")) << bystander;
      // Both cases use the copy's "build" folder as a bystander, so it must not carry over.
      fs::remove_all(bystander);
    }
  }
}

TEST_F(MakeRules, StoppedImageBuildStopsAndLeavesOutAsItWas) {
  const std::string build = "BUILD=" + (folder() / "stop-build").string();
  // Packs for seconds: long enough to be stopped in the middle.
  const fs::path kernel = folder() / "slow kernel.bin";
  write_file(kernel, generated_kernel(8 << 20, 2));
  // The tools first, so that each case below reaches the packer quickly.
  const fs::path small_kernel = folder() / "small kernel.bin";
  write_file(small_kernel, generated_kernel(3000, 3));
  const command_result ready = make({"image", build, "KERNEL=" + small_kernel.string(),
                                     "OUT=" + (folder() / "first image").string()});
  ASSERT_EQ(ready.exit_status, 0) << ready.output;

  // A signal to make alone leaves its children to be stopped by other means, and SIGKILL gives
  // make no chance to clean up. out_exists decides whether old images must survive or the folder
  // must stay absent.
  struct stop_case {
    const char* what;
    int signal;
    bool whole_group;
    bool out_exists;
  };
  const stop_case cases[] = {
      {"SIGTERM to make alone", SIGTERM, false, true},
      {"make killed", SIGKILL, false, false},
      {"Ctrl-C: SIGINT to the group", SIGINT, true, true},
      {"SIGTERM to the group", SIGTERM, true, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const stop_case& c = cases[i];
    SCOPED_TRACE(c.what);
    const fs::path parent = folder() / ("stop " + std::to_string(i));
    const fs::path out = parent / "out";
    fs::create_directories(c.out_exists ? out : parent);
    if (c.out_exists) {
      for (const std::string& name : image_files) write_file(out / name, old_contents(name));
    }
    // Kept outside parent, whose listing is compared exactly below.
    const fs::path log = folder() / ("stop " + std::to_string(i) + ".log");

    background_make make_process(
        make_command({"image", build, "KERNEL=" + kernel.string(), "OUT=" + out.string()}), log);
    ASSERT_GT(make_process.pid(), 0);
    bool packing = false;
    const auto give_up = clock_type::now() + std::chrono::seconds(60);
    // Waits until a descendant named lzma_pack is seen, so that the signal lands during packing.
    // Ends early if make exits first, which then fails the assertion.
    while (!packing && make_process.running() && clock_type::now() < give_up) {
      for (const auto& [pid, name] : living_descendants()) packing = packing || name == "lzma_pack";
      if (!packing) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(packing) << text_of(log);

    kill(c.whole_group ? -make_process.pid() : make_process.pid(), c.signal);
    ASSERT_TRUE(make_process.exit_within(std::chrono::seconds(30))) << text_of(log);

    // Whatever make started is gone soon after make.
    std::map<pid_t, std::string> left = living_descendants();
    for (const auto end = clock_type::now() + std::chrono::seconds(5);
         !left.empty() && clock_type::now() < end; left = living_descendants()) {
      reap_orphans();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const auto& [pid, name] : left) {
      ADD_FAILURE() << name << " (" << pid << ") still runs after make is gone";
      // A leftover packer would also be taken for the next case's own, and its signal would come
      // too early.
      kill(pid, SIGKILL);
    }
    // Gives processes killed just above time to end, so that they can be collected.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reap_orphans();

    if (c.out_exists) {
      // The exact listing also catches temporary files or folders left beside out.
      EXPECT_EQ(entries_of(parent), (std::vector<std::string>{"out"})) << text_of(log);
      EXPECT_EQ(entries_of(out), image_files);
      for (const std::string& name : image_files) {
        EXPECT_EQ(read_file(out / name), old_contents(name)) << name;
      }
    } else {
      // Even an empty out folder counts as a leftover here.
      EXPECT_TRUE(entries_of(parent).empty()) << text_of(log);
    }
  }
}

}  // namespace
