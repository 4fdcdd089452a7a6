// The report launcher against a registry store of its own and a stand-in
// report program.

#include <gtest/gtest.h>

#include <filesystem>

#include "child.h"
#include "korvane/report/digest.h"
#include "test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
// Registry key under LocalMachine whose InstallRoot value names the framework folder the launcher
// checks.
constexpr const char* kFramework = "SOFTWARE\\Microsoft\\.NETFramework";

class Digest : public ::testing::Test {
 protected:
  // The report program written by Ledger records its working folder in the file this variable
  // names.
  Digest() { ::setenv("KORVANE_LEDGER_MARK", mark_.c_str(), 1); }
  ~Digest() override { ::unsetenv("KORVANE_LEDGER_MARK"); }

  // Calls add up: Framework(1) after Framework(0) leaves v0, and Framework(2) adds v1. The plain
  // file next to the folders must not count as a sub-folder.
  void Framework(int subFolders) {
    for (int i = 0; i < subFolders; ++i) fs::create_directories(root_.File("v" + std::to_string(i)));
    test::WriteFileBytes(root_.File("a-file"), "not a folder");
    inst_.SetValue(kFramework, "InstallRoot", root_.Path());
  }
  // Writes a shell script at "<appPath>/bin/KorvaneLedger". It writes pwd to "<mark>.new" and
  // renames that to the mark, so the mark appears complete.
  void Ledger(const std::string& appPath) {
    fs::create_directories(appPath + "/bin");
    const std::string file = appPath + "/bin/KorvaneLedger";
    // The mark appears whole or not at all, so a test never reads it half written.
    test::WriteFileBytes(file,
                         "#!/bin/sh\npwd > \"$KORVANE_LEDGER_MARK.new\" && mv \"$KORVANE_LEDGER_MARK.new\" "
                         "\"$KORVANE_LEDGER_MARK\"\n");
    // Owner-only read, write and execute; SaysWhenTheReportProgramIsMissingOrCannotStart removes
    // execute to force a start failure.
    fs::permissions(file, fs::perms::owner_all);
  }
  // The report program may still be running when LaunchReport returns, so the mark is polled for
  // up to WaitFor's default 20 s.
  bool LedgerRan() { return test::WaitFor([&] { return test::FileExists(mark_); }); }

  test::Installation inst_;
  test::TempDir root_;
  test::TempDir markDir_;
  // Initialised from markDir_, which must therefore be declared, and constructed, before it.
  std::string mark_ = markDir_.File("ledger.mark");
};

TEST_F(Digest, NeedsTheFrameworkKeyAndTwoSubFolders) {
  Ledger(inst_.AppPath());
  // LaunchReport returns no value when the program was started, and the message to show otherwise.
  EXPECT_EQ(LaunchReport().value_or(""), kFrameworkMessage) << "no key";
  inst_.Registry().CreateKey(RegRoot::LocalMachine, kFramework);
  EXPECT_EQ(LaunchReport().value_or(""), kFrameworkMessage) << "no InstallRoot";
  inst_.SetValue(kFramework, "InstallRoot", "/nonexistent/framework");
  EXPECT_EQ(LaunchReport().value_or(""), kFrameworkMessage) << "InstallRoot names no folder";
  // Zero or one sub-folder is refused; two are needed.
  for (int folders : {0, 1}) {
    Framework(folders);
    EXPECT_EQ(LaunchReport().value_or(""), kFrameworkMessage) << folders << " sub-folders (a file does not count)";
  }
  // None of the refused launches started the program.
  EXPECT_FALSE(test::FileExists(mark_));
  Framework(2);
  EXPECT_FALSE(LaunchReport());
  ASSERT_TRUE(LedgerRan());
  // The program runs with the framework's InstallRoot as its working folder.
  EXPECT_EQ(test::ReadFileBytes(mark_), fs::canonical(root_.Path()).string() + "\n")
      << "the report program runs in the framework's folder";
}

TEST_F(Digest, StartsTheReportProgramOfAnyAppPathSpelling) {
  Framework(3);
  test::TempDir dir;
  const std::string app = dir.File("with blank");
  Ledger(app);
  // The same program folder is written with and without a trailing "/", and its name contains a
  // blank.
  for (const std::string& appPath : {app, app + "/"}) {
    // Removing the mark first makes each spelling prove its own launch.
    fs::remove(mark_);
    inst_.SetValue("AppPath", appPath);
    EXPECT_FALSE(LaunchReport()) << appPath;
    EXPECT_TRUE(LedgerRan()) << appPath;
  }
}

TEST_F(Digest, SaysWhenTheReportProgramIsMissingOrCannotStart) {
  Framework(2);
  inst_.DeleteValue("AppPath");
  // A missing AppPath yields the same framework message.
  EXPECT_EQ(LaunchReport().value_or(""), kFrameworkMessage) << "no AppPath";
  inst_.SetValue("AppPath", inst_.AppPath());
  const auto missing = LaunchReport();
  ASSERT_TRUE(missing);
  // The message quotes the AppPath followed directly by "bin/KorvaneLedger", so it relies on
  // AppPath ending in "/".
  EXPECT_EQ(*missing, "The report program \"" + inst_.AppPath() + "bin/KorvaneLedger\" is missing.");
  Ledger(inst_.AppPath());
  fs::permissions(inst_.File("bin/KorvaneLedger"), fs::perms::owner_read | fs::perms::owner_write);
  const auto refused = LaunchReport();
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("cannot be started"), std::string::npos) << *refused;
}

TEST_F(Digest, TheProgramShowsTheMessageOnStandardErrorWithoutADisplay) {
  std::string output;
  // Blank display variables and no framework key in this registry make the program print its
  // message and exit with 1. Output holds standard output and standard error together.
  const auto end =
      test::RunToEnd({KORVANE_DIGEST}, {"KORVANE_REGISTRY=" + inst_.File("registry.ini"), "DISPLAY=", "WAYLAND_DISPLAY="},
                     &output);
  EXPECT_EQ(end.exitCode, 1);
  EXPECT_EQ(output, std::string(kFrameworkMessage) + "\n");
}

}  // namespace
}  // namespace korvane
