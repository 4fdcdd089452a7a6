#pragma once
// Desktop utilities of the configuration window: help pages, the machine's
// serial ports and ODBC data sources, starting a program or batch file, a
// logon test against a computer and the user's Internet proxy.

#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// The folder of the help pages: the installation folder (AppPath, strict
// read) + "Help_e/" when the language value, upper-cased, is "ENGLISH", else
// + "Help_d/" (a missing language value included). Raises RegistryError when
// the product key or AppPath is missing.
std::string GetHelpFileName();

// Opens the help page Topic (such as "Actions.htm") of GetHelpFileName()
// with the desktop's browser, started detached; nothing is reported back.
// Raises RegistryError as GetHelpFileName does.
void ShowHelpTopic(std::string_view topic);

// The program, with its leading arguments, that opens a help page (the page
// is added as the last argument); {"xdg-open"} by default. Tests set another.
void SetDesktopOpener(std::vector<std::string> command);

// The number of numbered sections "0", "1", ... (CountNumberedSections).
int CountIniSections(const std::string& fileName);

// Appends the serial ports of the machine to List (List is not emptied), as
// CurrentMachineInventory() lists them.
void GetComPorts(std::vector<std::string>& list);

// Empties List, then adds the name of every system ODBC data source
// (CurrentMachineInventory()).
void GetOdbcDataSources(std::vector<std::string>& list);

// Starts FileName by its extension, without regard to case: a program
// (".exe", or any executable file) with Parameters; a batch file or shell
// script (".bat", ".sh") with Parameters in the working folder Folder (a
// script without execute permission is run by /bin/sh); anything else (an
// empty name included) does nothing. Parameters are split at blanks,
// with double quotes grouping; no shell is involved. The program runs
// detached. True when a program was started.
bool ExecuteFile(const std::string& fileName, const std::string& folder, std::string_view parameters);

// A logon test against Machine with User and Password. Another computer's
// shares cannot be reached from Linux: the result is always False, and the
// password never reaches a command line or a log.
bool VerifyLogon(std::string_view machine, std::string_view user, std::string_view password);

// Fills the four texts from the user's proxy value (ReadProxyServerValue);
// those the value does not give keep what they held.
void GetInternetProxy(std::string& httpHost, std::string& httpPort, std::string& socksHost, std::string& socksPort);

// The same from a given proxy value: either "host:port", or the per-protocol
// form "http=host:port;https=host:port;ftp=host:port;socks=host:port", which
// is recognised only when it holds both "ftp" and "http".
void ParseInternetProxy(std::string_view value, std::string& httpHost, std::string& httpPort, std::string& socksHost,
                        std::string& socksPort);

}  // namespace korvane
