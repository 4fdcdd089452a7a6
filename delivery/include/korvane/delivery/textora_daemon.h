#pragma once
// The SMS gateway daemon (the service "svcSMS"): polls the request folder
// and starts one sender at a time until SIGTERM or SIGINT.

namespace korvane {

// The daemon's run: reads the gateway's folder (a missing AppPath is written
// to standard error and gives exit code 1), polls until SIGTERM or SIGINT,
// reaps the children that end meanwhile, and returns 0 once the polling has
// ended. A sender that runs at the stop goes on until it ends by itself.
int RunTextoraDaemon();

}  // namespace korvane
