// toml++'s compiled part, built from the headers libtomlplusplus-dev ships (its documented way of
// building the library from its headers), for programs that link toml++ statically
// (cmake/KestromDependencies.cmake).
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
