#include "kestrom/platform/shared_library.hpp"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>

namespace kestrom::platform {

Result<const SharedLibrary*, std::string> SharedLibrary::open(std::string_view name) {
  static std::mutex mutex;
  // Never closed: the functions handed out stay valid for the whole process.
  static std::map<std::string, std::unique_ptr<SharedLibrary>, std::less<>> opened;
  const std::lock_guard lock(mutex);
  if (auto found = opened.find(name); found != opened.end()) return found->second.get();
  const std::string text(name);
  void* handle = ::dlopen(text.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return unexpected(std::string(reason != nullptr ? reason : text));
  }
  auto library = std::unique_ptr<SharedLibrary>(new SharedLibrary(handle));
  const SharedLibrary* out = library.get();
  opened.emplace(text, std::move(library));
  return out;
}

void* SharedLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace kestrom::platform
