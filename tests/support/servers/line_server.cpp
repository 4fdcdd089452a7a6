/*
 * Runs a LineScript on each connection. After the greeting delay it either refuses a client that
 * talked early or sends the greeting. It then matches each client line against the rules in order
 * and writes the matching reply, or the fallback, with tags substituted.
 */
#include "servers/line_server.h"

namespace korvane::test {
namespace {

std::string ReplaceTag(std::string line, const std::string& tag) {
  // The search resumes after the inserted tag, so a tag that itself contains "{tag}" is not
  // expanded again.
  for (auto at = line.find("{tag}"); at != std::string::npos; at = line.find("{tag}", at + tag.size()))
    line.replace(at, 5, tag);
  return line;
}

}  // namespace

LineServer::LineServer(LineScript script) : script_(std::move(script)) { Start(); }

LineServer::~LineServer() { Stop(); }

void LineServer::Serve(ServerConnection& connection) {
  if (!connection.Pause(script_.greetingDelay)) return;
  if (!script_.earlyTalkerReply.empty() && connection.HasPendingInput()) {
    connection.WriteLine(script_.earlyTalkerReply);
    return;
  }
  for (const auto& line : script_.greeting)
    if (!connection.WriteLine(line)) return;
  while (const auto line = connection.ReadLine()) {
    std::string tag;
    std::string command = *line;
    if (script_.tagged) {
      const auto blank = command.find(' ');
      tag = command.substr(0, blank);
      // A line with no space is all tag and leaves an empty command, which only a rule with an
      // empty command matches.
      command = blank == std::string::npos ? std::string() : command.substr(blank + 1);
    }
    const LineRule* match = nullptr;
    for (const auto& rule : script_.rules) {
      if (UpperAscii(command).starts_with(UpperAscii(rule.command))) {
        match = &rule;
        break;
      }
    }
    if (match != nullptr && !connection.Pause(match->delay)) return;
    for (const auto& reply : match != nullptr ? match->reply : script_.otherwise)
      if (!connection.WriteLine(ReplaceTag(reply, tag))) return;
    if (match != nullptr && match->close) return;
  }
}

}  // namespace korvane::test
