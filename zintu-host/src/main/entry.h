#pragma once
// The program entry of zintu-host: argument handling, the data directory,
// and the choice of subcommand. Called from main() on the main thread.

#include <ostream>
#include <span>
#include <string>

#include "process/options.h"

namespace zintu::main {

//! Runs the program with the arguments after its name and returns the exit
//! status. Failures are written to `err` as "Error: " and the debug form.
int run_main(std::span<const std::string> args, const process::EnvLookup& env, std::ostream& out, std::ostream& err);

}  // namespace zintu::main
