/*
 * Looks through the arguments for `--version` or `-V` at any position and prints the product's
 * name and version with status 0; otherwise it writes a notice to stderr and returns 2.
 */
#include <cstdio>
#include <string_view>

#include "kestrom/contracts.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--version" || arg == "-V") {
      std::printf("%.*s %.*s\n", static_cast<int>(kestrom::product::kName.size()),
                  kestrom::product::kName.data(),
                  static_cast<int>(kestrom::product::kVersion.size()),
                  kestrom::product::kVersion.data());
      return 0;
    }
  }
  std::fprintf(stderr, "kestrom: the command line is not built yet; try kestrom --version\n");
  return 2;
}
