// TextoraPanel: the SMS sender. Sends the one request of the gateway's
// folder "SMS/Out/" named by its argument, then ends: exit code 0 when the
// message was sent, 1 otherwise.

#include <string>
#include <vector>

#include "korvane/delivery/sms_sender.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  korvane::TfrmMain sender;
  return sender.Run(args);
}
