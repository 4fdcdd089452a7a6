#include "korvane/common/desktop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "korvane/common/paths.h"
#include "korvane/platform/internet_settings.h"
#include "fixed_inventory.h"
#include "test_support.h"

namespace korvane {
namespace {

// Waits up to five seconds for a file that a started program writes.
std::string AwaitFile(const std::string& path) {
  for (int i = 0; i < 500 && !test::FileExists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return test::ReadFileBytes(path);
}

// A script that records its arguments and working folder into Marker, written
// under another name and renamed so that a reader never sees half of it.
void WriteRecorder(const std::string& path, const std::string& marker) {
  test::WriteFileBytes(path, "#!/bin/sh\n{ for a in \"$@\"; do echo \"[$a]\"; done; pwd; } > '" + marker +
                                 ".tmp'\nmv '" + marker + ".tmp' '" + marker + "'\n");
  ::chmod(path.c_str(), 0755);
}

struct ProxyCase {
  const char* value;
  const char* httpHost;
  const char* httpPort;
  const char* socksHost;
  const char* socksPort;
};

TEST(InternetProxy, ParsingOfTheProxyValue) {
  const ProxyCase cases[] = {
      {"", "h0", "p0", "s0", "q0"},                     // nothing filled
      {"noport", "h0", "p0", "s0", "q0"},               // no ":": nothing filled
      {"proxy.example:8080", "proxy.example", "8080", "s0", "q0"},
      {"http=web1:80;https=web2:443;ftp=ftp1:21;socks=sock1:1080", "web2", "443", "sock1", "1080"},
      {"http=web1:80;ftp=ftp1:21", "eb1", "80", "s0", "q0"},  // "http=" is one character shorter
      {"http=web1:80;https=web2:443", "http=web1", "80;https=web2:443", "s0", "q0"},  // no ftp item
      {"ftp=f:21;https=hostonly", "", "hostonly", "s0", "q0"},
      {"http=a:1;ftp=f:21;HTTPS=b:2;SOCKS=c:3", "b", "2", "c", "3"},  // items in any case
      {"ftp=f:21;HTTPS=b:2", "ftp=f", "21;HTTPS=b:2", "s0", "q0"},    // the form needs "http" in lower case
      {"ftp=f:21;;http", "", "", "s0", "q0"},
  };
  for (const auto& c : cases) {
    std::string httpHost = "h0", httpPort = "p0", socksHost = "s0", socksPort = "q0";
    ParseInternetProxy(c.value, httpHost, httpPort, socksHost, socksPort);
    EXPECT_EQ(httpHost, c.httpHost) << c.value;
    EXPECT_EQ(httpPort, c.httpPort) << c.value;
    EXPECT_EQ(socksHost, c.socksHost) << c.value;
    EXPECT_EQ(socksPort, c.socksPort) << c.value;
  }
}

TEST(InternetProxy, ValueFromTheEnvironment) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) ::unsetenv(name);
  EXPECT_EQ(ReadProxyServerValue(), "");
  std::string httpHost = "keep", httpPort = "keep", socksHost, socksPort;
  GetInternetProxy(httpHost, httpPort, socksHost, socksPort);
  EXPECT_EQ(httpHost, "keep");

  ::setenv("http_proxy", "http://user:secret@proxy.example:3128/", 1);
  EXPECT_EQ(ReadProxyServerValue(), "proxy.example:3128") << "the account is dropped";
  GetInternetProxy(httpHost, httpPort, socksHost, socksPort);
  EXPECT_EQ(httpHost, "proxy.example");
  EXPECT_EQ(httpPort, "3128");

  ::setenv("HTTPS_PROXY", "proxy.example:3128", 1);
  EXPECT_EQ(ReadProxyServerValue(), "proxy.example:3128");
  // Two different proxies: the value stays in the form that reads back as a
  // host and a port.
  ::setenv("HTTPS_PROXY", "https://secure.example", 1);
  EXPECT_EQ(ReadProxyServerValue(), "proxy.example:3128");
  httpHost = httpPort = "keep";
  GetInternetProxy(httpHost, httpPort, socksHost, socksPort);
  EXPECT_EQ(httpHost, "proxy.example");
  EXPECT_EQ(httpPort, "3128");
  ::unsetenv("http_proxy");
  EXPECT_EQ(ReadProxyServerValue(), "secure.example:443");
  ::setenv("HTTP_PROXY", "plain.example", 1);
  ::unsetenv("HTTPS_PROXY");
  EXPECT_EQ(ReadProxyServerValue(), "plain.example:80");
}

TEST(ExecuteFile, ByExtension) {
  test::TempDir dir;
  const std::string folder = dir.File("work");
  std::filesystem::create_directory(folder);
  const std::string cwd = std::filesystem::current_path().string();

  WriteRecorder(dir.File("tool.Exe"), dir.File("exe.out"));
  EXPECT_TRUE(ExecuteFile(dir.File("tool.Exe"), folder, "a \"b c\"  d"));
  EXPECT_EQ(AwaitFile(dir.File("exe.out")), "[a]\n[b c]\n[d]\n" + cwd + "\n") << "the folder is not used";

  WriteRecorder(dir.File("job.BAT"), dir.File("bat.out"));
  EXPECT_TRUE(ExecuteFile(dir.File("job.BAT"), folder, "x"));
  EXPECT_EQ(AwaitFile(dir.File("bat.out")), "[x]\n" + folder + "\n") << "runs in the given folder";

  WriteRecorder(dir.File("script.sh"), dir.File("sh.out"));
  ::chmod(dir.File("script.sh").c_str(), 0644);
  EXPECT_TRUE(ExecuteFile(dir.File("script.sh"), folder, "y"));
  EXPECT_EQ(AwaitFile(dir.File("sh.out")), "[y]\n" + folder + "\n") << "a shell script without execute permission";

  WriteRecorder(dir.File("tool"), dir.File("tool.out"));
  EXPECT_TRUE(ExecuteFile(dir.File("tool"), folder, "z"));
  EXPECT_EQ(AwaitFile(dir.File("tool.out")), "[z]\n" + cwd + "\n") << "an executable file is a program";

  test::WriteFileBytes(dir.File("notes.txt"), "text");
  EXPECT_FALSE(ExecuteFile(dir.File("notes.txt"), folder, ""));
  ::chmod(dir.File("tool").c_str(), 0644);
  EXPECT_FALSE(ExecuteFile(dir.File("tool"), folder, "")) << "not executable, no known extension";
  EXPECT_FALSE(ExecuteFile("", folder, ""));
  EXPECT_FALSE(ExecuteFile(dir.File("missing.exe"), folder, "")) << "nothing to start";
}

TEST(ShowHelpTopic, OpensThePageWithTheDesktopOpener) {
  test::Installation inst;
  WriteRecorder(inst.File("opener"), inst.File("opened"));
  SetDesktopOpener({inst.File("opener"), "--new-window"});
  inst.SetValue("Language", "english");
  ShowHelpTopic("Actions.htm");
  EXPECT_EQ(AwaitFile(inst.File("opened")),
            "[--new-window]\n[" + inst.AppPath() + "Help_e/Actions.htm]\n" + std::filesystem::current_path().string() +
                "\n");
  inst.DeleteValue("AppPath");
  EXPECT_THROW(ShowHelpTopic("Actions.htm"), RegistryError);
  SetDesktopOpener({});
}

TEST(GetComPorts, AppendsTheInventorysPortsAndOdbcListReplaces) {
  test::FixedInventory inventory;
  inventory.serialPorts = {"/dev/ttyS0", "/dev/ttyUSB0"};
  inventory.odbcDataSources = {"KorvaneLog"};
  ScopedMachineInventory scope(inventory);
  std::vector<std::string> list{"kept"};
  GetComPorts(list);
  EXPECT_EQ(list, (std::vector<std::string>{"kept", "/dev/ttyS0", "/dev/ttyUSB0"}));
  GetOdbcDataSources(list);
  EXPECT_EQ(list, std::vector<std::string>{"KorvaneLog"}) << "the ODBC list is emptied first";
}

TEST(Desktop, VerifyLogonAndCountIniSections) {
  EXPECT_FALSE(VerifyLogon("server", "", "secret"));
  EXPECT_FALSE(VerifyLogon("server", "admin", ""));
  EXPECT_FALSE(VerifyLogon("server", "admin", "secret")) << "no other computer is reachable";

  test::TempDir dir;
  test::WriteFileBytes(dir.File("book.dat"), "[0]\r\nName=a\r\n[1]\r\nName=b\r\n[3]\r\nName=d\r\n");
  EXPECT_EQ(CountIniSections(dir.File("book.dat")), 2);
}

}  // namespace
}  // namespace korvane
