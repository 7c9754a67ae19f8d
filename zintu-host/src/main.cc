#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "main/entry.h"
#include "main/serve.h"

int main(int argc, char** argv) {
  // A stop that comes before serve's handlers are installed would otherwise
  // end the host by the default action, with nothing logged and status 1.
  const bool serving = argc < 2 || std::string_view(argv[1]) == "serve";
  if (serving) zintu::main::hold_stop_signals();
  std::vector<std::string> args(argv + 1, argv + argc);
  return zintu::main::run_main(args, zintu::process::process_env(), std::cout, std::cerr);
}
