// Manifest bytes from outside. An accepted manifest holds only paths that pass the path rules,
// validates again as it stands, and its canonical bytes read back to the same manifest.
#include <string>

#include "fuzz_support.hpp"
#include "kestrom/contracts/bundle_error.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/path_rules.hpp"

namespace contracts = kestrom::contracts;
using kestrom::fuzz::fuzz_input_text;
using kestrom::fuzz::fuzz_require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = contracts::manifest_parse(fuzz_input_text(data, size));
  if (!manifest) {
    fuzz_require(!contracts::bundle_error_message(manifest.error()).empty(),
                 "a refusal without a message");
    return 0;
  }
  for (const contracts::WireEntry& entry : manifest->files()) {
    fuzz_require(!contracts::path_rule_check(entry.path).has_value(),
                 "an accepted manifest holds a path the rules refuse", entry.path);
  }
  const std::string canonical = contracts::manifest_write_canonical(*manifest);
  auto again = contracts::manifest_parse(canonical);
  fuzz_require(again.has_value(), "the canonical bytes do not read", canonical);
  fuzz_require(*again == *manifest, "the canonical bytes read as another manifest", canonical);
  fuzz_require(contracts::manifest_write_canonical(*again) == canonical,
               "the canonical form is not stable", canonical);
  auto revalidated = contracts::manifest_validate(manifest->manifest());
  fuzz_require(revalidated && *revalidated == *manifest,
               "an accepted manifest does not validate again", canonical);
  return 0;
}
