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
