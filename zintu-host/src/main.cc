#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "main/entry.h"
#include "main/serve.h"

namespace {

// A stop that comes before serve's handlers are installed would otherwise
// end the host by the default action, with nothing logged and status 1.
// Held back before the initialisers of the libraries the program loads run
// (together some milliseconds of every start); serve lets the stop signals
// through once its handlers are in place.
void hold_stop_signals_of_serve(int argc, char** argv, char**) {
  if (argc < 2 || std::string_view(argv[1]) == "serve") zintu::main::hold_stop_signals();
}

// Functions of a program's pre-initialisation array run before any library's
// initialiser.
[[gnu::section(".preinit_array"), gnu::used]] void (*const kHoldStopSignals)(int, char**, char**) =
    &hold_stop_signals_of_serve;

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return zintu::main::run_main(args, zintu::process::process_env(), std::cout, std::cerr);
}
