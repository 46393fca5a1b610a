# The benchmark programs as their users meet them. Every one is listed, in backticks, in
# docs/benchmarks.md, which the README links (the check names those missing).
file(GLOB bench_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/bench_*.cpp)
set(bench_names)
foreach(src ${bench_srcs})
  get_filename_component(name ${src} NAME_WE)
  list(APPEND bench_names ${name})
endforeach()
add_test(NAME docs_name_every_benchmark
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-named ${CMAKE_SOURCE_DIR}/docs/benchmarks.md ${bench_names})

# Each answers --help and -h with its usage and runs nothing. Built with the benchmarks; the
# programs it starts are its dependencies, so the `ci` target that builds this test builds them too.
if(ZZ_BUILD_BENCH AND bench_names)
  zz_test(test_bench_programs SOURCES_DIR ${CMAKE_CURRENT_LIST_DIR}/programs DEPS test_support)
  add_dependencies(test_bench_programs ${bench_names})
  list(GET bench_names 0 first)
  list(JOIN bench_names " " bench_list)
  target_compile_definitions(test_bench_programs PRIVATE
    ZZ_BENCH_DIR="$<TARGET_FILE_DIR:${first}>" ZZ_BENCH_PROGRAMS="${bench_list}")
endif()
