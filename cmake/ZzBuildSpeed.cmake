# Build speed: a fast linker when one is installed, and precompiled headers for the standard library,
# nlohmann/json and GoogleTest, which most sources include and which cost more to parse than the
# sources themselves.

# mold, else lld, when the compiler can use it (both come from Debian: scripts/install-deps).
option(ZZ_FAST_LINKER "Link with mold or lld when one is installed" ON)
if(ZZ_FAST_LINKER)
  include(CheckLinkerFlag)
  foreach(ld mold lld)
    check_linker_flag(CXX -fuse-ld=${ld} ZZ_LINKER_${ld})
    if(ZZ_LINKER_${ld})
      add_link_options(-fuse-ld=${ld})
      break()
    endif()
  endforeach()
endif()

# Everything is built as threaded code (-pthread, which defines _REENTRANT as Avahi's and Pango's
# flags do): one set of predefined macros, so that one precompiled header fits every target.
add_compile_options(-pthread)

option(ZZ_PCH "Precompile the standard, JSON and GoogleTest headers shared by most sources" ON)
set(ZZ_PCH_LIB_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque> <filesystem>
  <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string>
  <string_view> <thread> <unordered_map> <utility> <vector> <nlohmann/json.hpp>)
set(ZZ_PCH_TEST_HEADERS ${ZZ_PCH_LIB_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# GCC can share one precompiled header between targets built with the same flags (it ignores one
# that does not fit, and -Winvalid-pch says so):
# the libraries share one, the test binaries another. Clang refuses a header precompiled with other
# macro definitions, so there each target with several sources gets its own.
if(ZZ_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A header that does not fit is reported but not fatal: the source is then compiled without it.
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -Winvalid-pch -Wno-error=invalid-pch -include <PCH_HEADER>)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/zz_pch/empty.cpp CONTENT "")
  add_library(zz_pch_lib OBJECT ${CMAKE_BINARY_DIR}/zz_pch/empty.cpp)
  target_link_libraries(zz_pch_lib PRIVATE nlohmann_json::nlohmann_json)
  target_compile_options(zz_pch_lib PRIVATE ${ZZ_WARNINGS})
  target_precompile_headers(zz_pch_lib PRIVATE ${ZZ_PCH_LIB_HEADERS})
  if(ZZ_BUILD_TESTS)
    add_library(zz_pch_test OBJECT ${CMAKE_BINARY_DIR}/zz_pch/empty.cpp)
    target_link_libraries(zz_pch_test PRIVATE nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
    target_compile_options(zz_pch_test PRIVATE ${ZZ_WARNINGS})
    target_precompile_headers(zz_pch_test PRIVATE ${ZZ_PCH_TEST_HEADERS})
  endif()
endif()

# zz_precompile(<target> LIB|TEST <sources>): precompiled headers for a target with two C++ sources
# or more (for one source the header costs as much as it saves). The project has no C sources.
function(zz_precompile target kind)
  if(NOT ZZ_PCH)
    return()
  endif()
  list(FILTER ARGN INCLUDE REGEX "\\.(cpp|cc|cxx)$")
  list(LENGTH ARGN n)
  if(n LESS 2)
    return()
  endif()
  string(TOLOWER ${kind} kind)
  if(TARGET zz_pch_${kind})
    target_precompile_headers(${target} REUSE_FROM zz_pch_${kind})
  else()
    string(TOUPPER ${kind} kind)
    target_precompile_headers(${target} PRIVATE ${ZZ_PCH_${kind}_HEADERS})
  endif()
endfunction()
