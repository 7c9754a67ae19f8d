// The bridge-only program: `zintu-host-mcp mcp …` serves what `zintu-host
// mcp …` does. The host has the provider tools start it, since it loads none
// of the libraries that only the host's other subcommands need.
#include <iostream>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "process/options.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != "mcp") {
    std::cerr << "Error: zintu-host-mcp serves only the tool bridge: zintu-host-mcp mcp [antigravity-state]\n";
    return 1;
  }
  return zintu::bridge::run_mcp_program(args, zintu::process::process_env(), std::cout, std::cerr);
}
