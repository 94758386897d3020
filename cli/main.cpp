#include <string>
#include <vector>

#include "kestrom/cli.hpp"
#include "kestrom/platform/process.hpp"

int main(int argc, char** argv) {
  // Before any thread starts: the table then grows without waiting on the other threads.
  kestrom::platform::descriptor_table_reserve();
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return kestrom::cli::cli_main(arguments);
}
