# The launcher that runs a program inside network, mount and PID namespaces of its own with the
# links of the receiver-search rig (see netns_avahi_launcher.cpp and tests/support/netns_avahi.h).
add_executable(netns_avahi_launcher ${CMAKE_CURRENT_LIST_DIR}/netns_avahi_launcher.cpp)
target_compile_options(netns_avahi_launcher PRIVATE ${ZZ_WARNINGS})
