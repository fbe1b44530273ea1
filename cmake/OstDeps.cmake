# Third-party libraries, all from Debian's packages (scripts/install-deps) on the
# host; for the Windows cross build the toolchain file points these finds at the
# libraries built by scripts/build-windows.
find_package(nlohmann_json 3.10 REQUIRED)
find_package(fmt REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
find_package(CURL REQUIRED)
if(NOT WIN32)
  find_package(OpenSSL REQUIRED)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
  find_package(CLI11 CONFIG REQUIRED)
endif()
if(OST_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
