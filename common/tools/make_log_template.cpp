// Makes the empty database log "log_template.db" that the installation lays
// into its folder "Log": korvane_make_log_template <file>. An existing file is
// replaced.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "korvane/common/database_log.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <database file>\n", argv[0]);
    return 2;
  }
  const std::string file = argv[1];
  ::unlink(file.c_str());
  if (!korvane::CreateLogDatabase(file)) {
    std::fprintf(stderr, "%s: cannot create the database \"%s\"\n", argv[0], file.c_str());
    return 1;
  }
  return 0;
}
