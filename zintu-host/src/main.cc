#include <fcntl.h>

#include <cerrno>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "main/entry.h"
#include "main/serve.h"

namespace {

// Started with standard input, output or error closed, the first file the
// program opens would take that number: the log would be written into it.
// Each closed one of the three is held by /dev/null before anything opens.
void hold_closed_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number, which is this one: those below it are open.
    if (::open("/dev/null", O_RDWR) != fd) return;
  }
}

// A stop that comes before serve's handlers are installed would otherwise
// end the host by the default action, with nothing logged and status 1.
// Held back before the initialisers of the libraries the program loads run
// (together some milliseconds of every start); serve lets the stop signals
// through once its handlers are in place.
void start_program(int argc, char** argv, char**) {
  hold_closed_standard_descriptors();
  if (argc < 2 || std::string_view(argv[1]) == "serve") zintu::main::hold_stop_signals();
}

// Functions of a program's pre-initialisation array run before any library's
// initialiser.
[[gnu::section(".preinit_array"), gnu::used]] void (*const kStartProgram)(int, char**, char**) = &start_program;

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return zintu::main::run_main(args, zintu::process::process_env(), std::cout, std::cerr);
}
