# The third-party targets for the Debian → Windows cross build, under the same
# names the host build gets from find_package, so no folder's CMakeLists.txt
# needs to know which build it is in.
#
# OST_WINDOWS_DEPS (set by scripts/build-windows) is a prefix with:
#   include/{nlohmann,fmt,CLI}   symlinks to Debian's header-only libraries
#   include/yaml.h, lib/libyaml.a, lib/pkgconfig/yaml-0.1.pc
#   lib/libcurl.a, lib/cmake/CURL/*    (Schannel, static)
#   httplib/include/httplib.h           cpp-httplib, header-only (test programs)
if(NOT OST_WINDOWS_DEPS OR NOT EXISTS "${OST_WINDOWS_DEPS}/include/nlohmann/json.hpp")
  message(FATAL_ERROR "OST_WINDOWS_DEPS must name the prefix prepared by scripts/build-windows "
                      "(got '${OST_WINDOWS_DEPS}')")
endif()
set(_ost_hdr "${OST_WINDOWS_DEPS}/include")

find_package(Threads REQUIRED)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${_ost_hdr})

add_library(fmt::fmt-header-only INTERFACE IMPORTED)
target_include_directories(fmt::fmt-header-only SYSTEM INTERFACE ${_ost_hdr})
target_compile_definitions(fmt::fmt-header-only INTERFACE FMT_HEADER_ONLY=1)
add_library(fmt::fmt INTERFACE IMPORTED)
target_link_libraries(fmt::fmt INTERFACE fmt::fmt-header-only)

add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${_ost_hdr})

find_package(PkgConfig REQUIRED)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)

# curl's own package configuration carries the static link interface (ws2_32,
# crypt32, secur32, bcrypt, ...) and CURL_STATICLIB.
find_package(CURL CONFIG REQUIRED)
if(NOT TARGET CURL::libcurl)
  message(FATAL_ERROR "curl's package configuration did not define CURL::libcurl")
endif()

# cpp-httplib's header-only form (from Debian's source package), in a folder of
# its own: only the test programs that serve HTTP link it. A prefix prepared
# before it was added has none; those programs are then left out.
if(EXISTS "${OST_WINDOWS_DEPS}/httplib/include/httplib.h")
  add_library(ost_httplib_header INTERFACE IMPORTED)
  target_include_directories(ost_httplib_header SYSTEM INTERFACE
                             "${OST_WINDOWS_DEPS}/httplib/include")
  target_link_libraries(ost_httplib_header INTERFACE ws2_32 Threads::Threads)
endif()

if(OST_BUILD_TESTS)
  # GoogleTest from the sources Debian ships, built with the project.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  set(_ost_gtest_src /usr/src/googletest CACHE PATH "GoogleTest sources")
  add_subdirectory(${_ost_gtest_src} ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL)
endif()
unset(_ost_hdr)
