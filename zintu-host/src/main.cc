#include <iostream>
#include <string>
#include <vector>

#include "main/entry.h"
#include "main/serve.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "serve") zintu::main::exec_with_thread_caches(argv);
  return zintu::main::run_main(args, zintu::process::process_env(), std::cout, std::cerr);
}
