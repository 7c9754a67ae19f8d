#include <iostream>
#include <string>
#include <vector>

#include "main/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return zintu::main::run_main(args, zintu::process::process_env(), std::cout, std::cerr);
}
