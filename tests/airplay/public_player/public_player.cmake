# The AirPlay hand-over through the public player, inside the namespaces that the launcher makes:
# the public player plays a local file with the platform player, then hands over to our receiver
# found by the controller's own search on a real Avahi daemon (the cases skip without namespaces).
file(GLOB airplay_public_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_executable(test_airplay_public_player ${airplay_public_srcs} ${CMAKE_SOURCE_DIR}/tests/common/quiet_audio.cpp)
target_link_libraries(test_airplay_public_player PRIVATE sdk airplay test_support GTest::gtest GTest::gmock
  GTest::gtest_main)
target_compile_options(test_airplay_public_player PRIVATE ${ZZ_WARNINGS})
target_include_directories(test_airplay_public_player PRIVATE ${CMAKE_SOURCE_DIR}/tests)
add_dependencies(test_airplay_public_player netns_avahi_launcher)
set(airplay_public_supp ${CMAKE_SOURCE_DIR}/tests/tsan/test_airplay_public_player.supp)
if(NOT EXISTS ${airplay_public_supp})
  set(airplay_public_supp ${CMAKE_SOURCE_DIR}/tests/tsan/none.supp)
endif()
add_test(NAME test_airplay_public_player
  COMMAND $<TARGET_FILE:netns_avahi_launcher> $<TARGET_FILE:test_airplay_public_player>)
# A whole binary in one case, among the longest of the suite: its cost (seconds on a loaded two-core
# machine) makes ctest start it first instead of last, where nothing would run beside it.
set_tests_properties(test_airplay_public_player PROPERTIES TIMEOUT 900 COST 20
  ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${airplay_public_supp}"
  ${ZZ_TSAN_GL_PROPERTIES})
