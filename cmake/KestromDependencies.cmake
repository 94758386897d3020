# The libraries the product links, each one target `kestrom::dep_<name>` with two forms:
#
# - a program that sets KESTROM_STATIC_DEPENDENCIES (the program `kestrom`, kestrom_program_link
#   below) links the static archives Debian's -dev packages ship, and libstdc++ statically: its
#   start then maps libc alone, instead of ten shared libraries with the symbol lookups and
#   relocations of each, which cost a short command (`kestrom --version`) more than its work;
# - every other program (the test programs, the benchmarks) links the shared libraries, which keeps
#   its link small and fast (ICU's data alone is 30 MiB).
#
# Both forms compile alike: each target carries the include folders and definitions of the shared
# library's own target.
find_package(ICU REQUIRED COMPONENTS uc)
# The export writes its git history as one pack of deflated objects.
find_package(ZLIB REQUIRED)
# Codex's config.toml is parsed and validated with toml++.
pkg_check_modules(TOMLPLUSPLUS REQUIRED IMPORTED_TARGET tomlplusplus)

#   kestrom_dependency(<name> SHARED <imported target> STATIC <archives or targets...>)
function(kestrom_dependency name)
  cmake_parse_arguments(ARG "" "SHARED" "STATIC" ${ARGN})
  set(target kestrom_dep_${name})
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE
    $<TARGET_PROPERTY:${ARG_SHARED},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(${target} INTERFACE
    $<TARGET_PROPERTY:${ARG_SHARED},INTERFACE_COMPILE_DEFINITIONS>)
  # pkg-config's -D flags land among the options.
  target_compile_options(${target} INTERFACE
    $<TARGET_PROPERTY:${ARG_SHARED},INTERFACE_COMPILE_OPTIONS>)
  # Evaluated on the program being linked, not on the library that names this target.
  set(static "$<BOOL:$<TARGET_PROPERTY:KESTROM_STATIC_DEPENDENCIES>>")
  foreach(item ${ARG_STATIC})
    target_link_libraries(${target} INTERFACE "$<${static}:${item}>")
  endforeach()
  target_link_libraries(${target} INTERFACE "$<$<NOT:${static}>:${ARG_SHARED}>")
  add_library(kestrom::dep_${name} ALIAS ${target})
endfunction()

#   kestrom_static_archive(<variable> <file name>)
function(kestrom_static_archive variable name)
  find_library(${variable} NAMES ${name} NO_CACHE REQUIRED)
  set(${variable} ${${variable}} PARENT_SCOPE)
endfunction()

kestrom_static_archive(icuuc_archive libicuuc.a)
kestrom_static_archive(icudata_archive libicudata.a)
kestrom_static_archive(sqlite_archive libsqlite3.a)
kestrom_static_archive(sodium_archive libsodium.a)
kestrom_static_archive(crypto_archive libcrypto.a)
kestrom_static_archive(zlib_archive libz.a)

# fmt and toml++ ship shared libraries only; their compiled parts are built here from the headers
# they ship (each library's own way of being built without its shared object).
add_library(kestrom_fmt_code STATIC ${PROJECT_SOURCE_DIR}/cmake/fmt_code.cpp)
target_compile_definitions(kestrom_fmt_code PRIVATE
  $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>)
add_library(kestrom_toml_code STATIC ${PROJECT_SOURCE_DIR}/cmake/toml_code.cpp)
target_compile_options(kestrom_toml_code PRIVATE
  $<TARGET_PROPERTY:PkgConfig::TOMLPLUSPLUS,INTERFACE_COMPILE_OPTIONS>)
set_target_properties(kestrom_fmt_code kestrom_toml_code PROPERTIES POSITION_INDEPENDENT_CODE ON)

set(system_libraries Threads::Threads ${CMAKE_DL_LIBS} m)
kestrom_dependency(icu SHARED ICU::uc STATIC ${icuuc_archive} ${icudata_archive} ${system_libraries})
kestrom_dependency(sqlite SHARED SQLite::SQLite3 STATIC ${sqlite_archive} ${system_libraries})
kestrom_dependency(sodium SHARED PkgConfig::SODIUM STATIC ${sodium_archive} ${system_libraries})
kestrom_dependency(crypto SHARED OpenSSL::Crypto STATIC ${crypto_archive} ${system_libraries})
# TLS of the notification socket: the shared libssl, or in a program linked statically the
# forwarders that open it at the first wss connection (host/CMakeLists.txt).
kestrom_dependency(ssl SHARED OpenSSL::SSL STATIC kestrom_host_tls_forwarders ${system_libraries})
kestrom_dependency(zlib SHARED ZLIB::ZLIB STATIC ${zlib_archive})
kestrom_dependency(fmt SHARED fmt::fmt STATIC kestrom_fmt_code)
kestrom_dependency(toml SHARED PkgConfig::TOMLPLUSPLUS STATIC kestrom_toml_code)

include(CheckLinkerFlag)
# Relative relocations packed into a bitmap (glibc 2.36 and binutils 2.38 on): the loader reads a
# few KiB instead of some 700 KiB of relocation records at each start. Not asked of lld (the
# sanitizer builds' linker), which passes the check only by warning that it ignores the flag.
if(NOT KESTROM_LINKER_LLD)
  check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" KESTROM_LINKER_PACKS_RELOCATIONS)
endif()

#   kestrom_program_link(<program>)
# Links a product program with the static form of its dependencies (see the top of this file).
# The sanitizer builds keep the shared C++ runtime their own runtimes expect.
function(kestrom_program_link program)
  set_target_properties(${program} PROPERTIES KESTROM_STATIC_DEPENDENCIES ON)
  if(NOT KESTROM_SANITIZE AND NOT KESTROM_SANITIZE_THREAD)
    target_link_options(${program} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  if(KESTROM_LINKER_PACKS_RELOCATIONS)
    target_link_options(${program} PRIVATE "-Wl,-z,pack-relative-relocs")
  endif()
  # Full RELRO: every symbol is bound at start and the whole GOT is then made read-only; beside
  # lazy binding, `kestrom status` takes no measurably longer (paired runs).
  target_link_options(${program} PRIVATE "-Wl,-z,now")
endfunction()
