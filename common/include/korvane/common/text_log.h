#pragma once
// The text log shared by the configuration window and the engine:
// GetAppPath() + "Log/Kv_LogFile.log". Each line is the local date and time,
// " - ", the message and, when given, " (" + detail + ")", ended by CR LF and
// stored in Windows-1252. Before every write the file is rotated by size,
// following the settings UseLog, LogFileSize (kilobytes), OverwriteLog and
// BackupLog of section General of "Korvane.ini", read afresh at each call.
//
// Lines and backup names take the time from CurrentClock().
//
// Rotation and append act as one step under a lock on the log file that
// threads and processes share, so no line is lost or torn. A line waits for
// that lock at most kLogLockTimeout: a writer that holds it longer (a program
// stopped while it holds it) costs the line its place in the file, never the
// caller's time (the engine writes lines from its event loop's thread too).

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "korvane/platform/registry.h"

namespace korvane {

// How long WriteLogLine (and RotateLogFile) wait for another writer's lock
// on the log file, this process's threads included.
inline constexpr std::chrono::milliseconds kLogLockTimeout{1000};

// Raised by WriteLogLine when the log file cannot be opened or written.
class LogFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The full name of the log file.
std::string GetLogFileName();

// The name of a new backup copy for the present moment:
// "Log/Kv_LogFile_ddmmyyyy_hhmmss.log" of the installation folder; when a
// file of that name exists already, "_1", "_2", ... is added before ".log",
// so a second backup within the same second keeps the first.
std::string GetBackupLogFileName();

// The rotation step alone: creates a missing log file (empty; in silence not
// when the folder "Log" is missing), then, when the file has reached
// LogFileSize x 1024 bytes, empties it (OverwriteLog, which wins) or copies it
// to a new backup and then empties it (BackupLog). When the backup copy
// fails, the log keeps its lines. Never raises.
void RotateLogFile();

// Rotates, then appends one line when UseLog is set. An empty detail writes
// no parentheses. Raises LogFileError when the line cannot be written (for
// example the folder "Log" is missing, or another writer held the log's lock
// for kLogLockTimeout).
void WriteLogLine(std::string_view message, std::string_view detail = {});
// The same with the installation as `registry` names it (the engine's checks
// read the registry as their pass does).
void WriteLogLine(RegistryStore& registry, std::string_view message, std::string_view detail);

// WriteLogLine for a line that must not be lost when the log cannot take
// it (its disk is full, its folder gone, its lock held too long): the line
// then goes to standard error instead, as "<date and time> - <message>
// (<detail>)", followed by " [not in the text log: <the reason>]", in UTF-8.
// Never raises; the one "log line or standard error" of the suite.
void WriteLogLineOrStderr(std::string_view message, std::string_view detail = {});
// The same with the installation as `registry` names it.
void WriteLogLineOrStderr(RegistryStore& registry, std::string_view message, std::string_view detail);

// Empties an existing log file in place; a missing file stays missing.
void ClearLogFile();

// UseLog of section General of "Korvane.ini"; False when missing.
bool IsLoggingEnabled();

// The date and time as the suite writes them in its logs and status texts:
// "dd.mm.yyyy hh:mm:ss" in local time; the time part is left out when the
// moment is exactly midnight.
std::string DateTimeToText(std::chrono::system_clock::time_point moment);

}  // namespace korvane
