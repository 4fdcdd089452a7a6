#pragma once
// The report launcher KorvaneDigest: checks that the framework the report
// program needs is there (the registry key SOFTWARE\Microsoft\.NETFramework
// with InstallRoot naming a folder of at least two sub-folders), then starts
// "bin/KorvaneLedger" of the installation folder by its path, without
// arguments and without waiting for it.

#include <optional>
#include <string>

namespace korvane {

inline constexpr const char* kFrameworkMessage = "Please install Microsoft .Net Framework to use this feature.";

// Starts the report program; empty when it was started, else the message to
// show the user. Never raises.
std::optional<std::string> LaunchReport();

}  // namespace korvane
