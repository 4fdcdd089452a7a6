// HalvikJournal: the event-log writer daemon. Every 5 seconds it writes the
// event-log requests of the installation's "ev/" folder into the machine's
// event log; SIGTERM ends it.

#include <chrono>
#include <iostream>

#include "korvane/delivery/event_writer.h"

int main() { return korvane::RunEventWriter(std::chrono::seconds(5), std::cerr); }
