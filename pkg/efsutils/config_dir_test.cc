/*
 * Runs InitConfigDir on real files below a temporary root, one table row for each situation. A row
 * says what stands at the three paths beforehand, what must stand at the configuration path
 * afterwards, and which log lines and error text are expected. The root's path is known only at
 * run time, so rows write it as "ROOT" and Expand fills it in before each comparison.
 */
#include "pkg/efsutils/config_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/log/testing.h"
#include "test/support/temp_dir.h"

namespace vellomir::efsutils {
namespace {

namespace fs = std::filesystem;

// What stands at a path before the set-up runs.
enum class Entry { kNone, kDirectory, kDirectoryWithConf, kDanglingLink };

// One row of the table. The three Entry fields describe the state before the call, and the want
// fields the state, log and error after it. An empty `want` skips the check of the path, as in the
// rows where nothing could be created.
struct Case {
  const char* name;
  Entry etc;
  Entry legacy;
  Entry preferred;
  const char* etcPath;  // relative to the test's root
  // What /etc/amazon/efs must be afterwards: "dir", or "link:" and the link's text (with the
  // root written as "ROOT").
  const char* want;
  std::vector<const char*> wantLog;  // the whole log, in order, ROOT standing for the root
  const char* wantError;             // empty: success
};

// Turns "ROOT/efs" into "/tmp/x/efs" for the root "/tmp/x". The search restarts at the front after
// each replacement, so the loop ends only if `root` does not itself contain "ROOT".
std::string Expand(std::string text, const std::string& root) {
  for (size_t at; (at = text.find("ROOT")) != std::string::npos;) text.replace(at, 4, root);
  return text;
}

// Brings `path` into the state that `entry` names. Parents are created for the directory kinds,
// which the nested "etc/amazon/efs" needs; a dangling link needs its parent to be there already.
void Make(Entry entry, const std::string& path) {
  switch (entry) {
    case Entry::kNone:
      return;
    case Entry::kDirectory:
      fs::create_directories(path);
      return;
    case Entry::kDirectoryWithConf:
      fs::create_directories(path);
      // InitConfigDir only asks whether this name exists, so the content is arbitrary. The unnamed
      // stream closes at the end of the statement, so the file is complete before the call under
      // test.
      std::ofstream(path + "/efs-utils.conf") << "[DEFAULT]\n";
      return;
    case Entry::kDanglingLink:
      // The target is never created. A lookup that follows the link therefore fails and the path
      // counts as absent, yet symlink() still finds the name taken.
      fs::create_directory_symlink(path + "-missing-target", path);
      return;
  }
}

// Legacy and preferred directories have trailing slashes in the flags' texts: the links must
// keep the texts as given, unresolved.
const Case kCases[] = {
    {"existing directory is left alone even with both mounted directories present",
     Entry::kDirectory,
     Entry::kDirectoryWithConf,
     Entry::kDirectory,
     "etc/amazon/efs",
     "dir",
     {"Symlink or directory exists at 'ROOT/etc/amazon/efs', no need to create one"},
     ""},
    {"legacy directory with a configuration wins over the preferred one",
     Entry::kNone,
     Entry::kDirectoryWithConf,
     Entry::kDirectory,
     "efs",
     "link:ROOT/legacy/",
     {"Pre-existing config files are being used from 'ROOT/legacy/'"},
     ""},
    {"legacy directory without a configuration gives way to the preferred one",
     Entry::kNone,
     Entry::kDirectory,
     Entry::kDirectory,
     "efs",
     "link:ROOT/preferred/",
     {"Creating symlink from 'ROOT/efs' to 'ROOT/preferred/'"},
     ""},
    {"only a bare legacy directory still links to the missing preferred one",
     Entry::kNone,
     Entry::kDirectory,
     Entry::kNone,
     "efs",
     "link:ROOT/preferred/",
     {"Creating symlink from 'ROOT/efs' to 'ROOT/preferred/'"},
     ""},
    {"only the preferred directory",
     Entry::kNone,
     Entry::kNone,
     Entry::kDirectory,
     "efs",
     "link:ROOT/preferred/",
     {"Creating symlink from 'ROOT/efs' to 'ROOT/preferred/'"},
     ""},
    {"no mounted directory: a plain directory with its parents",
     Entry::kNone,
     Entry::kNone,
     Entry::kNone,
     "etc/amazon/efs",
     "dir",
     {"Mounted directories do not exist, creating directory at 'ROOT/etc/amazon/efs'"},
     ""},
    {"an existing link to an existing directory is left alone",
     Entry::kNone,
     Entry::kDirectory,
     Entry::kNone,
     "efs-link-to-legacy",
     "link:ROOT/legacy/",
     {"Symlink or directory exists at 'ROOT/efs-link-to-legacy', no need to create one"},
     ""},
    {"a dangling link counts as absent, and its name is taken",
     Entry::kDanglingLink,
     Entry::kNone,
     Entry::kDirectory,
     "efs",
     "link:ROOT/efs-missing-target",
     {"Creating symlink from 'ROOT/efs' to 'ROOT/preferred/'"},
     "unable to create symlink from 'ROOT/efs' to 'ROOT/preferred/': file exists"},
    {"the link's parent directory is missing",
     Entry::kNone,
     Entry::kDirectoryWithConf,
     Entry::kNone,
     "no/such/efs",
     "",
     {},  // the success line is never written
     "unable to create symlink from 'ROOT/no/such/efs' to 'ROOT/legacy/': no such file or "
     "directory"},
    {"the directory cannot be made under a regular file",
     Entry::kNone,
     Entry::kNone,
     Entry::kNone,
     "plain-file/efs",
     "",
     {"Mounted directories do not exist, creating directory at 'ROOT/plain-file/efs'"},
     "unable to create directory at 'ROOT/plain-file/efs': not a directory"},
};

TEST(InitConfigDirTest, BranchTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::TempDir root("config-dir");
    // These texts keep their trailing slash all the way to InitConfigDir, so a link that lost it
    // would show up in the comparison below.
    const std::string legacy = root.File("legacy/");
    const std::string preferred = root.File("preferred/");
    const std::string etc = root.File(c.etcPath);
    Make(c.legacy, root.File("legacy"));
    Make(c.preferred, root.File("preferred"));
    Make(c.etc, etc);
    // Make builds only dangling links, so the row with a working link is recognised by its path
    // and gets its link here. Its `etc` field stays kNone.
    if (std::string(c.etcPath) == "efs-link-to-legacy") fs::create_symlink(legacy, etc);
    // Present in each row but used by the last one: mkdir on "plain-file" reports that it exists,
    // which is tolerated, and the next step, "plain-file/efs", fails with "not a directory".
    std::ofstream(root.File("plain-file")) << "not a directory\n";

    // Started after the set-up and just before the call, so the lines compared below belong to
    // InitConfigDir.
    log::LogCapture capture;
    auto result = InitConfigDir(legacy, preferred, etc);

    if (*c.wantError != '\0') {
      // A failed ASSERT leaves the whole test, so the rows after it do not run; the trace above
      // names the row.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), Expand(c.wantError, root.path()));
    } else {
      ASSERT_TRUE(result) << result.error();
    }
    const std::string want = Expand(c.want, root.path());
    if (want == "dir") {
      // symlink_status does not follow links, so a link to a directory would not pass for a
      // directory.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(etc)));
      // Permissions are checked only where InitConfigDir made the directory itself. The mask can
      // be read only by setting one, hence the pair of calls that puts it straight back.
      if (c.etc == Entry::kNone) {
        // Created with 0755 before the creation mask, parents too.
        const mode_t mask = ::umask(022);
        ::umask(mask);
        const auto perms = static_cast<mode_t>(fs::status(etc).permissions());
        // A mask of 022 leaves 0755, and one of 077 leaves 0700.
        EXPECT_EQ(perms, 0755 & ~mask);
        EXPECT_EQ(static_cast<mode_t>(fs::status(fs::path(etc).parent_path()).permissions()),
                  0755 & ~mask);
      }
    } else if (want.starts_with("link:")) {
      ASSERT_TRUE(fs::is_symlink(fs::symlink_status(etc)));
      // Skips the five characters of "link:". read_symlink returns the stored text unresolved,
      // trailing slash included.
      EXPECT_EQ(fs::read_symlink(etc).string(), want.substr(5));
    }

    std::vector<std::string> lines;
    for (const auto& line : capture.Lines()) lines.push_back(line.text);
    // Must stop the test on a mismatch, since the loop indexes `wantLog` by the positions in
    // `lines`.
    ASSERT_EQ(lines.size(), c.wantLog.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      // Drops the log header up to its first "] " and compares the message with its line end.
      EXPECT_EQ(lines[i].substr(lines[i].find("] ") + 2), Expand(c.wantLog[i], root.path()) + "\n");
    }
  }
}

}  // namespace
}  // namespace vellomir::efsutils
