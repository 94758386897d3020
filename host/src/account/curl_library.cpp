#include "account/curl_library.hpp"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "account/texts.hpp"
#include "kestrom/platform/shared_library.hpp"

namespace kestrom::host {

namespace {

std::mutex& curl_seam_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Empty: libcurl's own soname.
std::string& curl_soname_override() {
  static std::string name;
  return name;
}

Result<CurlApi, core::SyncError> curl_api_load(const std::string& soname) {
  auto library = platform::SharedLibrary::open(soname);
  if (!library) {
    return unexpected(core::SyncError::transport(fmt::format(
        fmt::runtime(account_texts::kHttpLibraryMissing), fmt::arg("reason", library.error()))));
  }
  CurlApi api;
  const char* missing = nullptr;
  const auto load = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>((*library)->symbol(name));
    if (slot == nullptr && missing == nullptr) missing = name;
  };
  load(api.global_init, "curl_global_init");
  load(api.easy_init, "curl_easy_init");
  load(api.easy_cleanup, "curl_easy_cleanup");
  load(api.easy_reset, "curl_easy_reset");
  load(api.easy_setopt, "curl_easy_setopt");
  load(api.easy_getinfo, "curl_easy_getinfo");
  load(api.easy_perform, "curl_easy_perform");
  load(api.easy_strerror, "curl_easy_strerror");
  load(api.slist_append, "curl_slist_append");
  load(api.slist_free_all, "curl_slist_free_all");
  load(api.share_init, "curl_share_init");
  load(api.share_setopt, "curl_share_setopt");
  load(api.share_cleanup, "curl_share_cleanup");
  if (missing != nullptr) {
    return unexpected(core::SyncError::transport(
        fmt::format(fmt::runtime(account_texts::kHttpLibraryIncomplete),
                    fmt::arg("library", soname), fmt::arg("symbol", missing))));
  }
  // Once per library and never undone: the table stays valid to the end of the process.
  if (const CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return unexpected(core::SyncError::transport(
        fmt::format(fmt::runtime(account_texts::kHttpLibraryInitFailed),
                    fmt::arg("library", soname), fmt::arg("code", static_cast<int>(code)))));
  }
  return api;
}

Result<const CurlApi*, core::SyncError> curl_api_for_seam(const std::string& soname) {
  // Tables of libraries a seam named and that opened, kept like the real one.
  static std::map<std::string, std::unique_ptr<const CurlApi>, std::less<>> opened;
  if (auto found = opened.find(soname); found != opened.end()) return found->second.get();
  KESTROM_TRY_ASSIGN(CurlApi api, curl_api_load(soname));
  return opened.emplace(soname, std::make_unique<const CurlApi>(api)).first->second.get();
}

}  // namespace

Result<const CurlApi*, core::SyncError> curl_api() {
  {
    const std::lock_guard lock(curl_seam_mutex());
    if (!curl_soname_override().empty()) return curl_api_for_seam(curl_soname_override());
  }
  // The first caller opens it; a failure is kept too, so every request reports the same line.
  static const Result<CurlApi, core::SyncError> loaded = curl_api_load(KESTROM_LIBCURL_SONAME);
  if (!loaded) return unexpected(loaded.error());
  return &*loaded;
}

ScopedCurlSoname::ScopedCurlSoname(std::string soname) {
  const std::lock_guard lock(curl_seam_mutex());
  previous_ = std::exchange(curl_soname_override(), std::move(soname));
}

ScopedCurlSoname::~ScopedCurlSoname() {
  const std::lock_guard lock(curl_seam_mutex());
  curl_soname_override() = std::move(previous_);
}

}  // namespace kestrom::host
