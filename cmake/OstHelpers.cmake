# One helper for a library and one for its test binary, so every folder's
# CMakeLists.txt is a short list of sources and dependencies.

if(MSVC)
  # Building on Windows with Visual Studio: sources are UTF-8 (Russian texts).
  set(OST_WARNINGS /W4 /permissive- /utf-8)
  if(OST_WERROR)
    list(APPEND OST_WARNINGS /WX)
  endif()
else()
  set(OST_WARNINGS -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wsuggest-override)
  if(OST_WERROR)
    list(APPEND OST_WARNINGS -Werror)
  endif()
endif()

if(OST_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# ost_library(name SOURCES a.cc b.cc DEPS other_lib ...)
function(ost_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${OST_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# ost_test(name SOURCES a_test.cc DEPS lib ...): one gtest binary, discovered by CTest.
function(ost_test name)
  if(NOT OST_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${OST_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    OST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    OST_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()
