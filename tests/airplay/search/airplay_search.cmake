# The receiver search runs against a real Avahi daemon inside namespaces that the launcher makes;
# the launcher runs the whole binary there (its cases skip when no namespace can be had).
file(GLOB airplay_search_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_executable(test_airplay_search ${airplay_search_srcs} ${CMAKE_SOURCE_DIR}/tests/common/quiet_audio.cpp)
target_link_libraries(test_airplay_search PRIVATE airplay test_support GTest::gtest GTest::gtest_main)
target_compile_options(test_airplay_search PRIVATE ${ZZ_WARNINGS})
target_include_directories(test_airplay_search PRIVATE ${CMAKE_SOURCE_DIR}/tests)
add_dependencies(test_airplay_search netns_avahi_launcher)
set(airplay_search_supp ${CMAKE_SOURCE_DIR}/tests/tsan/test_airplay_search.supp)
if(NOT EXISTS ${airplay_search_supp})
  set(airplay_search_supp ${CMAKE_SOURCE_DIR}/tests/tsan/none.supp)
endif()
add_test(NAME test_airplay_search
  COMMAND $<TARGET_FILE:netns_avahi_launcher> $<TARGET_FILE:test_airplay_search>)
# A whole binary in one case, among the longest of the suite: its cost (seconds on a loaded two-core
# machine) makes ctest start it first instead of last, where nothing would run beside it.
set_tests_properties(test_airplay_search PROPERTIES TIMEOUT 900 COST 90
  ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${airplay_search_supp}")
