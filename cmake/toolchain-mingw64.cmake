# Cross build for 64-bit Windows (x86-64, Windows 10+) with Debian's mingw-w64
# (the posix thread model, so std::thread and std::jthread work), producing
# statically linked executables that import only system DLLs.
#
#   cmake -S . -B build-win -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
#     -DOST_WINDOWS_DEPS=$PWD/out/windows-deps/<key>/prefix
#
# OST_WINDOWS_DEPS is the prefix where scripts/build-windows installs libyaml,
# libcurl (Schannel) and the folder of header symlinks (nlohmann-json, fmt,
# CLI11); cmake/OstWindowsCrossDeps.cmake turns it into the imported targets the
# project links. Test binaries run through Wine (CMAKE_CROSSCOMPILING_EMULATOR),
# so CTest drives them as it does on the host.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSTEM_VERSION 10.0)

set(OST_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OST_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OST_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${OST_MINGW_TRIPLET}-windres)

# Marks the Debian cross build (as opposed to MSVC or MSYS2 building natively on
# Windows, which find their libraries the ordinary way).
set(OST_CROSS_WINDOWS ON)

# The dependency prefix travels into try_compile projects too.
if(NOT OST_WINDOWS_DEPS AND DEFINED ENV{OST_WINDOWS_DEPS})
  set(OST_WINDOWS_DEPS "$ENV{OST_WINDOWS_DEPS}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OST_WINDOWS_DEPS OST_CROSS_WINDOWS)

# Headers and libraries come only from the mingw sysroot and our own prefix; the
# host's /usr/include must never be searched (glibc headers shadow mingw's).
set(CMAKE_FIND_ROOT_PATH /usr/${OST_MINGW_TRIPLET})
if(OST_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${OST_WINDOWS_DEPS})
  list(APPEND CMAKE_PREFIX_PATH ${OST_WINDOWS_DEPS})
  # pkg-config must not fall back to the host's .pc files.
  set(ENV{PKG_CONFIG_LIBDIR} "${OST_WINDOWS_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static C and C++ runtimes (and winpthread): the exes need no mingw DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Windows 10 APIs.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")

# Run the test executables through Wine. Test discovery happens when CTest runs,
# not at build time, so building needs no Wine prefix.
find_program(OST_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH)
if(NOT OST_WINE64)
  find_program(OST_WINE64 NAMES wine64 wine)
endif()
if(OST_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OST_WINE64})
endif()
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
