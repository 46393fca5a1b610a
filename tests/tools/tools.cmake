# The tools as their users start them: the demo, the loopback backend and glshots run as programs
# and judged by their exit status, their output and the files they write; and the measure of a
# started program's memory that the benchmarks take of their peers.
if(TARGET zizezer-demo AND TARGET zz-loopback-backend AND TARGET glshots)
  zz_test(test_tools SOURCES_DIR ${CMAKE_CURRENT_LIST_DIR}/programs
    DEPS loopback_backend platform_gl test_support)
  add_dependencies(test_tools zizezer-demo zz-loopback-backend glshots)
  target_compile_definitions(test_tools PRIVATE
    ZZ_DEMO_PROGRAM="$<TARGET_FILE:zizezer-demo>"
    ZZ_LOOPBACK_BACKEND_PROGRAM="$<TARGET_FILE:zz-loopback-backend>"
    ZZ_GLSHOTS_PROGRAM="$<TARGET_FILE:glshots>")
  # Under a sanitizer the programs run several times slower; the case's own bound (ZZ_TEST_TIMEOUT)
  # is 900 s there, and no case runs the slow steps more than once.
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=(thread|address)")
    target_compile_definitions(test_tools PRIVATE ZZ_PROGRAM_BOUND_SECONDS=800)
  endif()
  # The app's own program answers its --help like the tools (it is built where SDL is).
  if(TARGET zizezer)
    add_dependencies(test_tools zizezer)
    target_compile_definitions(test_tools PRIVATE ZZ_ZIZEZER_PROGRAM="$<TARGET_FILE:zizezer>")
  endif()
endif()
