# The launcher that runs a program inside network, mount and PID namespaces of its own with the
# links of the receiver-search rig (see netns_avahi_launcher.cpp and tests/support/netns_avahi.h).
add_executable(netns_avahi_launcher ${CMAKE_CURRENT_LIST_DIR}/netns_avahi_launcher.cpp)
target_compile_options(netns_avahi_launcher PRIVATE ${ZZ_WARNINGS})

# The launcher where no namespace can be made, with CI set and unset.
add_executable(test_netns_launcher ${CMAKE_CURRENT_LIST_DIR}/launcher_ci_test.cpp)
target_link_libraries(test_netns_launcher PRIVATE GTest::gtest GTest::gtest_main)
target_compile_options(test_netns_launcher PRIVATE ${ZZ_WARNINGS})
target_compile_definitions(test_netns_launcher PRIVATE ZZ_NETNS_LAUNCHER="$<TARGET_FILE:netns_avahi_launcher>")
add_dependencies(test_netns_launcher netns_avahi_launcher)
gtest_discover_tests(test_netns_launcher DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
