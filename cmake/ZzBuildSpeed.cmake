# Build speed: a fast linker when one is installed. (Precompiled headers were tried and measured: on
# a loaded machine loading a 130-170 MB header cost more than parsing what a source includes.)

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

# Unity builds: each target's sources are compiled in batches, so that the large headers most of them
# share (the standard library, GoogleTest, nlohmann/json, FFmpeg) are parsed once a batch instead of
# once a source. Sources of one target therefore must not define the same internal name twice: give
# file-local helpers distinct names, or share them through a header.
option(ZZ_UNITY_BUILD "Compile the sources of each target in batches" ON)
set(ZZ_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch of a unity build")
if(ZZ_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${ZZ_UNITY_BATCH_SIZE})
  # GCC takes each source of a batch for a header and warns when a type outside the anonymous
  # namespace uses one inside it (a test fixture in the anonymous namespace, its TEST_F outside).
  # That warns of one definition seen differently by two sources including a header; a source is
  # included by its batch alone.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND ZZ_WARNINGS $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endif()
