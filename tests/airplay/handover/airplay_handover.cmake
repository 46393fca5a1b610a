# The AirPlay hand-over end to end: our receiver announced with avahi-publish and found by the
# controller's search, inside the namespaces that the launcher makes (the cases skip without them).
file(GLOB airplay_handover_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_executable(test_airplay_handover ${airplay_handover_srcs} ${CMAKE_SOURCE_DIR}/tests/common/quiet_audio.cpp)
target_link_libraries(test_airplay_handover PRIVATE airplay test_support GTest::gtest GTest::gmock GTest::gtest_main)
target_compile_options(test_airplay_handover PRIVATE ${ZZ_WARNINGS})
target_include_directories(test_airplay_handover PRIVATE ${CMAKE_SOURCE_DIR}/tests)
add_dependencies(test_airplay_handover netns_avahi_launcher)
set(airplay_handover_supp ${CMAKE_SOURCE_DIR}/tests/tsan/test_airplay_handover.supp)
if(NOT EXISTS ${airplay_handover_supp})
  set(airplay_handover_supp ${CMAKE_SOURCE_DIR}/tests/tsan/none.supp)
endif()
add_test(NAME test_airplay_handover
  COMMAND $<TARGET_FILE:netns_avahi_launcher> $<TARGET_FILE:test_airplay_handover>)
# A whole binary in one case, among the longest of the suite: its cost (seconds on a loaded two-core
# machine) makes ctest start it first instead of last, where nothing would run beside it.
set_tests_properties(test_airplay_handover PROPERTIES TIMEOUT 900 COST 45
  ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${airplay_handover_supp}"
  ${ZZ_TSAN_GL_PROPERTIES})
