# Under AddressSanitizer's leak checker: the leak suppressions of tests/lsan.supp (libraries' own
# process-long state) may not hide a leak in our own code that a library calls. The probe leaks on
# purpose in a message filter of ours that libdbus runs; it passes when the checker reports that
# leak with the project's suppressions.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=address")
  pkg_check_modules(PROBE_DBUS IMPORTED_TARGET dbus-1)
  if(PROBE_DBUS_FOUND)
    add_executable(dbus_leak_probe ${CMAKE_CURRENT_LIST_DIR}/dbus_leak_probe.cpp)
    target_link_libraries(dbus_leak_probe PRIVATE PkgConfig::PROBE_DBUS Threads::Threads)
    target_compile_options(dbus_leak_probe PRIVATE ${ZZ_WARNINGS})
    add_test(NAME LsanSuppressions.dbus_filter COMMAND dbus_leak_probe)
    set_tests_properties(LsanSuppressions.dbus_filter PROPERTIES TIMEOUT 60
      PASS_REGULAR_EXPRESSION "Direct leak of [0-9]+ byte[^#]*#0 [^#]*#1 [^\n]*keepMemberNameAndLoseIt"
      ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0")
  endif()
  # A run-time loaded module's thread-local block 16 bytes past a page: the suite's leak-check
  # options (the asan test preset) must keep the check at exit from crashing on it, still report
  # a real leak and not take what only the block holds for one.
  add_library(tls_block_module MODULE ${CMAKE_CURRENT_LIST_DIR}/tls_block_module.cpp)
  target_compile_options(tls_block_module PRIVATE ${ZZ_WARNINGS})
  add_executable(tls_block_probe ${CMAKE_CURRENT_LIST_DIR}/tls_block_probe.cpp)
  target_link_libraries(tls_block_probe PRIVATE ${CMAKE_DL_LIBS})
  target_compile_options(tls_block_probe PRIVATE ${ZZ_WARNINGS})
  add_test(NAME LsanThreadLocal.BlockPastAPageBoundary COMMAND tls_block_probe $<TARGET_FILE:tls_block_module>)
  set_tests_properties(LsanThreadLocal.BlockPastAPageBoundary PROPERTIES TIMEOUT 60
    PASS_REGULAR_EXPRESSION "block 16 bytes past a page[^#]*Direct leak of 77 byte[^#]*#0 [^#]*#1 [^\n]*loseOnPurpose"
    FAIL_REGULAR_EXPRESSION "Tracer caught;holdInTheBlock")
endif()
