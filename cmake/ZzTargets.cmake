# Helpers shared by every directory. A library is the sources under its src/ folder (globbed, so
include(GoogleTest OPTIONAL)
# adding a file needs no edit here) and the headers under its include/ folder.

set(ZZ_WARNINGS -Wall -Wextra)
if(ZZ_WERROR)
  list(APPEND ZZ_WARNINGS -Werror)
endif()

function(zz_add_subdirectory_if_present dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir} ${ZZ_SUBDIR_OPTIONS})
  endif()
endfunction()

# zz_library(NAME SOURCES_DIR <dir> INCLUDE_DIR <dir> [DEPS ...] [PRIVATE_DEPS ...])
function(zz_library name)
  cmake_parse_arguments(ARG "" "SOURCES_DIR;INCLUDE_DIR" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${ARG_SOURCES_DIR}/*.cpp ${ARG_SOURCES_DIR}/*.c)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${ARG_INCLUDE_DIR} PRIVATE ${ARG_SOURCES_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    target_compile_options(${name} PRIVATE ${ZZ_WARNINGS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${ARG_INCLUDE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Under ThreadSanitizer llvmpipe rasterises in the thread that draws: its own rasteriser threads hand
# fences over through atomics in uninstrumented code, so every fence it later destroys would look
# unordered against the rasteriser thread's last use. With no rasteriser threads no suppression of
# Mesa is needed, and what Mesa reads from and writes into our memory stays visible (the GL probe of
# tests/tsan/ checks it). Elsewhere llvmpipe keeps its threads.
# ZZ_TSAN_GL_PROPERTIES: the test properties that say so, for every test that may draw.
set(ZZ_TSAN_GL_PROPERTIES)
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
  set(ZZ_TSAN_GL_PROPERTIES ENVIRONMENT_MODIFICATION LP_NUM_THREADS=set:0)
endif()

# How long one test may run before ctest ends it. Code under a sanitizer runs several times slower
# (under ThreadSanitizer the decoding of 8192 x 8192 pictures took 250 s of the 300 on a busy
# machine, and over 300 on a busier one); a hang is still ended, later.
set(ZZ_TEST_TIMEOUT 300)
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=(thread|address)")
  set(ZZ_TEST_TIMEOUT 900)
endif()

# zz_test(NAME SOURCES_DIR <dir> DEPS ...): one GoogleTest binary per test directory; every TEST is
# its own ctest entry so that ctest -j spreads them over the cores.
function(zz_test name)
  cmake_parse_arguments(ARG "" "SOURCES_DIR" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${ARG_SOURCES_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs} ${CMAKE_SOURCE_DIR}/tests/common/quiet_audio.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${ZZ_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # Under ThreadSanitizer each binary reads its own suppressions (tests/tsan/<binary>.supp): only
  # the uninstrumented libraries that binary runs, so that nothing hides a race of another binary.
  # (The test data directory needs no variable here: the test support library is built with it.)
  set(supp ${CMAKE_SOURCE_DIR}/tests/tsan/${name}.supp)
  if(NOT EXISTS ${supp})
    set(supp ${CMAKE_SOURCE_DIR}/tests/tsan/none.supp)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ZZ_TEST_TIMEOUT}
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${supp}"
    ${ZZ_TSAN_GL_PROPERTIES})
endfunction()
