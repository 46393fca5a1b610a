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
endif()
