// The entry of the console program `kestrom`.
#pragma once

#include <string>
#include <vector>

namespace kestrom::cli {

// Runs one command line (the arguments after the program name): offers it to the lifecycle
// front, else parses and dispatches it, prints the result or the failure, and returns the exit
// status.
int cli_main(const std::vector<std::string>& arguments);

}  // namespace kestrom::cli
