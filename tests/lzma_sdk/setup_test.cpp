// The set-up step's choice of the LZMA SDK, run for real on a copy of the
// script in a temporary project, against fake apt tools that serve a list of
// 7zip source versions and never reach a network.
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/host_files.h"
#include "tests/support/host_process.h"

namespace {

namespace fs = std::filesystem;

using host_test_support::command_result;
using host_test_support::read_file;
using host_test_support::run_command;
using host_test_support::temporary_folder;
using host_test_support::write_file;

void write_text(const fs::path& path, const std::string& text) {
  write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::string read_text(const fs::path& path) {
  const std::vector<uint8_t> bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

// Every item ends in a line feed, the last one too, because the fake apt-cache's "while read" loop
// would skip an unterminated last line. An empty list gives an empty text.
std::string lines(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += item + "\n";
  return text;
}

// The script needs its execute permission, or the shell could not run it when it finds it through
// PATH.
void write_tool(const fs::path& path, const std::string& script) {
  write_text(path, "#!/bin/sh\n" + script);
  fs::permissions(path, fs::perms::owner_all);
}

// The fakes keep their state in $FAKE_APT: the versions the index lists
// (served), the ones gone from the mirror (gone), and what they were asked
// (calls) and handed out (fetched).
const char fake_apt_cache[] = R"(echo "apt-cache $1" >>"$FAKE_APT/calls"
case "$*" in
  policy*) printf '%s\n' 'Package files:' \
    ' 500 http://mirror.invalid/debian bookworm/main amd64 Packages' \
    '     release v=12,o=Debian,a=stable,n=bookworm,l=Debian,c=main,b=amd64' ;;
  *showsrc*) while read -r v; do printf 'Package: 7zip\nVersion: %s\n\n' "$v"; done <"$FAKE_APT/served" ;;
esac
)";

// The package is taken from the last argument: "7zip=25.01+dfsg-3" gives version 25.01+dfsg-3 and,
// with the revision cut off, the archive 7zip_25.01+dfsg.orig.tar.xz in the current folder. A
// version listed in gone is noted in calls but not in fetched, and fails with status 100. Each
// packed file holds its full version, so the test can tell which revision was unpacked even though
// revisions share an archive name.
const char fake_apt_get[] = R"(for argument; do last=$argument; done
case "$*" in
  *" update") echo "apt-get update" >>"$FAKE_APT/calls"; exit 0 ;;
  *" source --download-only "*)
    version=${last#7zip=}
    echo "apt-get source $version" >>"$FAKE_APT/calls"
    if grep -qxF "$version" "$FAKE_APT/gone"; then exit 100; fi
    echo "$version" >>"$FAKE_APT/fetched"
    tree=$(mktemp -d)
    mkdir "$tree/C" "$tree/DOC"
    for file in C/LzmaDec.c C/LzmaEnc.c DOC/readme.txt; do echo "7zip $version" >"$tree/$file"; done
    tar -C "$tree" -cJf "7zip_${version%-*}.orig.tar.xz" C DOC
    rm -rf "$tree"
    exit 0 ;;
esac
exit 1
)";

// What the project's cache folder holds before the run.
enum class cache { none, fetched, without_version };

// One run: the state before it, the request, and the outcome expected. The strings fetched and
// version_after are dereferenced to test for emptiness, so "none" must be "" there and not
// nullptr; asked_release is the one that may be nullptr.
struct setup_case {
  const char* name;
  std::vector<std::string> served;
  std::vector<std::string> gone;
  cache before;
  const char* cached_version;  // the VERSION of a fetched cache
  const char* asked_release;   // LZMA_SDK_VERSION, or nullptr
  int exit_status;
  const char* fetched;         // the one version handed out, or "" for none
  const char* version_after;   // VERSION afterwards, or "" for no cache
  std::vector<std::string> said;
};

// The tested release has two revisions here, with an older and a newer release around them, so
// taking simply the first or the last entry gives a wrong answer. It is defined ahead of
// setup_cases, which copies it during initialisation.
const std::vector<std::string> mixed = {"24.09+dfsg-4", "25.01+dfsg-1~deb13u2",
                                        "25.01+dfsg-3", "26.00+dfsg-1"};
const std::vector<std::string> other_releases = {"24.09+dfsg-4", "26.00+dfsg-1"};

const setup_case setup_cases[] = {
    {"takes the newest revision of the tested release", mixed, {}, cache::none, "",
     nullptr, 0, "25.01+dfsg-3", "25.01+dfsg-3",
     {"LZMA SDK 25.01 from Debian's 7zip 25.01+dfsg-3"}},
    {"falls back to an older revision, never to another release", mixed,
     {"25.01+dfsg-3"}, cache::none, "", nullptr, 0, "25.01+dfsg-1~deb13u2",
     "25.01+dfsg-1~deb13u2", {"7zip 25.01+dfsg-3 could not be fetched"}},
    {"refuses when no revision of the tested release is served", other_releases, {},
     cache::none, "", nullptr, 1, "", "",
     {"serve no 7zip of LZMA SDK 25.01, only: 24.09+dfsg-4, 26.00+dfsg-1",
      "tested with LZMA SDK 25.01", "LZMA_SDK_VERSION=", "LZMA_SDK_DIR="}},
    {"refuses when no revision served can be fetched", mixed,
     {"25.01+dfsg-3", "25.01+dfsg-1~deb13u2"}, cache::none, "", nullptr, 1, "", "",
     {"no 7zip source package of LZMA SDK 25.01 could be fetched"}},
    {"fetches another release when asked to", other_releases, {}, cache::none, "",
     "26.00", 0, "26.00+dfsg-1", "26.00+dfsg-1",
     {"LZMA SDK 26.00 from Debian's 7zip 26.00+dfsg-1",
      "tested with LZMA SDK 25.01, not 26.00"}},
    {"refuses an asked release that is not served", other_releases, {}, cache::none,
     "", "25.02", 1, "", "", {"serve no 7zip of LZMA SDK 25.02"}},
    {"refuses an asked release that is no release", mixed, {}, cache::none, "",
     "25.01+dfsg-3", 1, "", "", {"LZMA_SDK_VERSION='25.01+dfsg-3' is no LZMA SDK release"}},
    {"keeps a cache of the tested release without asking the mirrors", mixed, {},
     cache::fetched, "25.01+dfsg-1~deb13u2", nullptr, 0, "", "25.01+dfsg-1~deb13u2", {}},
    {"replaces a cache of another release by the tested one", mixed, {}, cache::fetched,
     "24.09+dfsg-4", nullptr, 0, "25.01+dfsg-3", "25.01+dfsg-3",
     {"holds 7zip 24.09+dfsg-4, not LZMA SDK 25.01; fetching 25.01"}},
    {"keeps a cache of another release when the tested one cannot be had",
     other_releases, {}, cache::fetched, "24.09+dfsg-4", nullptr, 1, "", "24.09+dfsg-4",
     {"serve no 7zip of LZMA SDK 25.01"}},
    {"keeps an asked release's cache", mixed, {}, cache::fetched, "24.09+dfsg-4",
     "24.09", 0, "", "24.09+dfsg-4", {}},
    {"leaves a folder it did not fetch alone", mixed, {}, cache::without_version, "",
     nullptr, 1, "", "", {"holds no VERSION file", "LZMA_SDK_DIR="}},
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in failures instead
// of a dump of its bytes.
void PrintTo(const setup_case& c, std::ostream* out) { *out << c.name; }

class SetUpStep : public testing::TestWithParam<setup_case> {
 protected:
  // The state folder must exist before the run because the fakes append to files in it. The fake
  // dpkg-query gives the same "installed" answer to every question and records nothing.
  void SetUp() override {
    fs::create_directories(project_ / "scripts");
    fs::copy_file(SETUP_SCRIPT, project_ / "scripts/setup.sh");
    fs::create_directories(tools_);
    fs::create_directories(apt_);
    write_tool(tools_ / "apt-cache", fake_apt_cache);
    write_tool(tools_ / "apt-get", fake_apt_get);
    write_tool(tools_ / "dpkg-query", "echo 'install ok installed'\n");
  }

  // Both lists are written even when empty, since the fakes read them unconditionally. The files
  // calls and fetched are left for the fakes to create.
  command_result run(const setup_case& c) {
    write_text(apt_ / "served", lines(c.served));
    write_text(apt_ / "gone", lines(c.gone));
    // The two variables are removed first so that settings in the developer's own environment
    // cannot decide a case. The fakes' folder leads PATH and so hides the real apt tools, while
    // the ordinary tools are still found behind it.
    std::vector<std::string> command = {
        "env", "-u", "LZMA_SDK_DIR", "-u", "LZMA_SDK_VERSION",
        "PATH=" + tools_.string() + ":" + std::getenv("PATH"),
        "FAKE_APT=" + apt_.string()};
    // An assignment has to stand after env's options and before the command. With nullptr the
    // variable stays unset, which differs from being set to an empty text.
    if (c.asked_release) command.push_back(std::string("LZMA_SDK_VERSION=") + c.asked_release);
    command.insert(command.end(), {"bash", (project_ / "scripts/setup.sh").string()});
    return run_command(command);
  }

  // A fake that was never called leaves no file, so a missing file reads as "nothing happened".
  std::string apt_file(const char* name) const {
    return fs::exists(apt_ / name) ? read_text(apt_ / name) : "";
  }

  // The paths below are built from this folder, so it must be declared first; it is then also
  // destroyed last. The space in its name puts a space into every path the script is run with.
  temporary_folder temporary_{"setup step "};
  const fs::path project_{fs::path(temporary_.path()) / "project"};
  const fs::path sdk_{project_ / ".cache/lzma-sdk"};
  const fs::path tools_{fs::path(temporary_.path()) / "tools"};
  const fs::path apt_{fs::path(temporary_.path()) / "apt"};
};

TEST_P(SetUpStep, ChoosesTheRelease) {
  const setup_case& c = GetParam();
  // Something of the old cache's own, to see whether it was replaced.
  const fs::path old_file = sdk_ / "C/old-file";
  if (c.before != cache::none) {
    fs::create_directories(sdk_ / "C");
    write_text(sdk_ / "C/LzmaDec.c", "old\n");
    write_text(sdk_ / "C/LzmaEnc.c", "old\n");
    write_text(old_file, "old\n");
    // Without this file the folder has the same contents but nothing that says which version it
    // holds, which is the without_version case.
    if (c.before == cache::fetched) write_text(sdk_ / "VERSION", std::string(c.cached_version) + "\n");
  }

  const command_result result = run(c);

  EXPECT_EQ(result.exit_status, c.exit_status) << result.output;
  for (const std::string& text : c.said) {
    EXPECT_NE(result.output.find(text), std::string::npos)
        << "missing \"" << text << "\" in:\n" << result.output;
  }
  EXPECT_EQ(apt_file("fetched"), *c.fetched ? std::string(c.fetched) + "\n" : "");
  // Only successful runs that keep the cache are held to this. The case that keeps an old cache
  // after a refusal has to ask the mirrors before it can refuse.
  if (c.before == cache::fetched && c.exit_status == 0 && !*c.fetched) {
    EXPECT_EQ(apt_file("calls"), "") << "a cache that stays needs no mirror";
  }

  // This has to be tested first: such a case also has an empty version_after, and the next branch
  // would demand that the folder is gone.
  if (c.before == cache::without_version) {
    EXPECT_FALSE(fs::exists(sdk_ / "VERSION"));
    EXPECT_TRUE(fs::exists(old_file)) << "the folder was not this step's to change";
  } else if (!*c.version_after) {
    EXPECT_FALSE(fs::exists(sdk_)) << "a refusal leaves no cache behind";
  } else {
    EXPECT_EQ(read_text(sdk_ / "VERSION"), std::string(c.version_after) + "\n");
    // The marker file survives exactly when nothing was fetched. With no cache beforehand it never
    // existed, which agrees with a fetch having taken place.
    EXPECT_EQ(fs::exists(old_file), !*c.fetched) << "the old cache is kept or replaced whole";
    if (*c.fetched) {
      EXPECT_EQ(read_text(sdk_ / "C/LzmaDec.c"), "7zip " + std::string(c.fetched) + "\n");
    }
  }
  // Nothing half-made is left beside the cache.
  for (const auto& entry : fs::directory_iterator(project_)) {
    EXPECT_TRUE(entry.path().filename() == "scripts" || entry.path().filename() == ".cache")
        << entry.path();
  }
  // A refusal may leave no cache folder at all, and iterating over a missing folder would throw.
  if (fs::exists(project_ / ".cache")) {
    for (const auto& entry : fs::directory_iterator(project_ / ".cache")) {
      EXPECT_EQ(entry.path().filename(), "lzma-sdk");
    }
  }
}

// GoogleTest accepts only letters, digits and underscores in these names, so "revision, never"
// becomes "revision__never". Names in the table must stay distinct after this replacement. The
// cast keeps a negative char out of isalnum, where it would be undefined.
std::string case_name(const testing::TestParamInfo<setup_case>& info) {
  std::string name;
  for (const char* c = info.param.name; *c; ++c) {
    name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, SetUpStep, testing::ValuesIn(setup_cases), case_name);

}  // namespace
