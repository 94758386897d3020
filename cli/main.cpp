#include <string>
#include <vector>

#include "kestrom/cli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return kestrom::cli::cli_main(arguments);
}
