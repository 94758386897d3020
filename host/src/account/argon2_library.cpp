#include "account/argon2_library.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "account/texts.hpp"
#include "kestrom/platform/shared_library.hpp"

namespace kestrom::host {

namespace {

CredentialStoreState failed(std::string detail) {
  return CredentialStoreState{CredentialStoreState::Kind::Failed, std::move(detail)};
}

Result<Argon2Api, CredentialStoreState> argon2_api_load(const std::string& soname) {
  auto library = platform::SharedLibrary::open(soname);
  if (!library) {
    return unexpected(failed(fmt::format(fmt::runtime(account_texts::kArgon2LibraryMissing),
                                         fmt::arg("reason", library.error()))));
  }
  Argon2Api api;
  const char* missing = nullptr;
  const auto load = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>((*library)->symbol(name));
    if (slot == nullptr && missing == nullptr) missing = name;
  };
  load(api.id_ctx, "argon2id_ctx");
  load(api.error_message, "argon2_error_message");
  if (missing != nullptr) {
    return unexpected(
        failed(fmt::format(fmt::runtime(account_texts::kArgon2LibraryIncomplete),
                           fmt::arg("library", soname), fmt::arg("symbol", missing))));
  }
  return api;
}

}  // namespace

Result<const Argon2Api*, CredentialStoreState> argon2_api() {
  static const Result<Argon2Api, CredentialStoreState> loaded =
      argon2_api_load(KESTROM_LIBARGON2_SONAME);
  if (!loaded) return unexpected(loaded.error());
  return &*loaded;
}

}  // namespace kestrom::host
