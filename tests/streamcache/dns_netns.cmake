# The helper that dns_netns_test.cpp runs inside a network namespace of its own.
add_executable(dns_netns_helper ${CMAKE_CURRENT_LIST_DIR}/helpers/dns_netns_helper.cpp)
target_link_libraries(dns_netns_helper PRIVATE streamcache)
target_compile_options(dns_netns_helper PRIVATE ${ZZ_WARNINGS})
if(TARGET test_streamcache)
  add_dependencies(test_streamcache dns_netns_helper)
  target_compile_definitions(test_streamcache PRIVATE
    ZZ_DNS_NETNS_HELPER="$<TARGET_FILE:dns_netns_helper>")
endif()
