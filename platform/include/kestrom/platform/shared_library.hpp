// A shared library opened when it is first needed rather than at program start: a dependency
// that only a few commands use (and that pulls in many libraries of its own) costs those commands
// alone. Each library is opened once per process and stays open until it ends.
#pragma once

#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"

namespace kestrom::platform {

class SharedLibrary {
 public:
  // Opens the library by the name the system's loader searches for (its soname), once per name;
  // later calls give the same library. The failure is the loader's own text.
  static Result<const SharedLibrary*, std::string> open(std::string_view name);

  // The address of a function or variable of the library; null when it has none of that name.
  void* symbol(const char* name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace kestrom::platform
