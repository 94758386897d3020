// Until the strict JSON reader lands, manifest_parse has no definition; this weak stand-in
// refuses every manifest and gives way to the real one as soon as it is linked.
#include "kestrom/contracts/manifest.hpp"

namespace kestrom::contracts {

__attribute__((weak)) Result<ValidatedManifest, BundleError> manifest_parse(std::string_view) {
  return unexpected(BundleError::not_strict_json("manifest reader not built yet"));
}

}  // namespace kestrom::contracts
