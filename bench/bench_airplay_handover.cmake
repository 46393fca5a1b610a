target_link_libraries(bench_airplay_handover PRIVATE airplay test_support)
# Runs itself through the launcher when started outside the rig's namespaces.
add_dependencies(bench_airplay_handover netns_avahi_launcher)
target_compile_definitions(bench_airplay_handover PRIVATE ZZ_NETNS_LAUNCHER="$<TARGET_FILE:netns_avahi_launcher>")
