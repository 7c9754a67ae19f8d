#include <iostream>
#include <string>
#include <vector>

#include "main/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return zintu::host::run_main(args, zintu::host::process_env(), std::cout, std::cerr);
}
