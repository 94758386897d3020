#include "tls/tls_library.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "kestrom/platform/shared_library.hpp"
#include "tls/texts.hpp"

namespace kestrom::host {

Result<TlsApi, TlsLibraryFailure> tls_api_load(const std::string& soname) {
  auto library = platform::SharedLibrary::open(soname);
  if (!library) {
    return unexpected(TlsLibraryFailure{fmt::format(fmt::runtime(tls_texts::kTlsLibraryMissing),
                                                    fmt::arg("reason", library.error()))});
  }
  TlsApi api;
  const char* missing = nullptr;
  // libcrypto's functions are found through libssl, which depends on it.
  const auto load = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>((*library)->symbol(name));
    if (slot == nullptr && missing == nullptr) missing = name;
  };
#define KESTROM_TLS_LOAD(name) load(api.name, #name);
  KESTROM_TLS_FUNCTIONS(KESTROM_TLS_LOAD)
#undef KESTROM_TLS_LOAD
  if (missing != nullptr) {
    return unexpected(
        TlsLibraryFailure{fmt::format(fmt::runtime(tls_texts::kTlsLibraryIncomplete),
                                      fmt::arg("library", soname), fmt::arg("symbol", missing))});
  }
  return api;
}

Result<const TlsApi*, TlsLibraryFailure> tls_api() {
  // The first caller opens it; a failure is kept too, so every connection reports the same line.
  static const Result<TlsApi, TlsLibraryFailure> loaded = tls_api_load(KESTROM_LIBSSL_SONAME);
  if (!loaded) return unexpected(loaded.error());
  return &*loaded;
}

}  // namespace kestrom::host
