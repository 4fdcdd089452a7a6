#pragma once
// Service control: read a service's state, start or stop it and wait until
// it has done so, switch the monitoring service's start type, and find a
// service's key name from its display name. Every routine asks the service
// manager in use (CurrentServiceBackend()) afresh and keeps no state.
//
// Machine names the computer; "" is the local computer. Only the local
// computer can be reached: another one gives the failure results below.

#include <string>
#include <string_view>

namespace korvane {

class ProgramGroup;

// The service's current state: 1 stopped, 2 start pending, 3 stop pending,
// 4 running, 5 continue pending, 6 pause pending, 7 paused. 1 for an empty
// ServiceName (nothing is asked); 1000 when the computer's service manager
// cannot be opened, the service cannot be opened or its state cannot be read.
int GetServiceStatus(std::string_view machine, std::string_view serviceName);

// Asks for the service to start and waits (see below); True when the last
// state received is running. A service that runs already gives False. With
// `group` the start is its owner's (ServiceBackend::StartUnder): once the
// group is stopping nothing starts (False).
bool StartServiceAndWait(std::string_view machine, std::string_view serviceName, ProgramGroup* group = nullptr);

// Sends the stop control and waits; True when the last state received is
// stopped. When the control is refused, the state handed back with the
// refusal decides (a stopped service gives True).
//
// The wait after a start or stop: up to 499 pauses, each as long as the
// service's last wait hint, querying the state after each; it ends early
// when the wanted state arrives, a query fails, or the service's check point
// drops. A state that cannot be read never counts as started or stopped.
bool StopServiceAndWait(std::string_view machine, std::string_view serviceName);

// On the local computer: sets the service's start type (2 automatic, 3 on
// demand) and display name while the service database is locked; nothing
// changes when the lock cannot be had. The interactive flag of the service
// type has no meaning on Linux. Nothing is reported back.
void SetServiceInteractiveAutoStart(std::string_view serviceName, std::string_view displayName, int startType);

// The key name of the service with this display name; "" when the
// computer's service manager cannot be opened, no service bears that name,
// or the key name is longer than 255 characters.
std::string ServiceNameFromDisplayName(std::string_view machine, std::string_view displayName);

// Stops the service and, only when it reports stopped, starts it again (under
// `group`, as StartServiceAndWait); the start's result. Note the order of the
// arguments.
bool RestartServiceAndWait(std::string_view serviceName, std::string_view machine, ProgramGroup* group = nullptr);

}  // namespace korvane
