# The disk cache's tests.
# disk_play_probe: one play through the rwstream function interface in a process of its own, so the
# end-to-end tests can end the cache between plays the way an application ends.
add_executable(disk_play_probe ${CMAKE_CURRENT_LIST_DIR}/disk_probe/disk_play_probe.cpp)
target_link_libraries(disk_play_probe PRIVATE streamcache platform_runtime OpenSSL::Crypto)
target_compile_options(disk_play_probe PRIVATE ${ZZ_WARNINGS})

if(TARGET test_streamcache)
  add_dependencies(test_streamcache disk_play_probe)
  target_compile_definitions(test_streamcache PRIVATE DISK_PLAY_PROBE="$<TARGET_FILE:disk_play_probe>")
endif()

# The disk cache's tests alone (they are also part of test_streamcache): a quick binary to run while
# the rest of the directory changes. Not built by default.
file(GLOB disk_test_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/disk_*_test.cpp)
add_executable(test_streamcache_disk EXCLUDE_FROM_ALL ${disk_test_srcs} ${CMAKE_SOURCE_DIR}/tests/common/quiet_audio.cpp)
add_dependencies(test_streamcache_disk disk_play_probe)
target_link_libraries(test_streamcache_disk PRIVATE streamcache test_support GTest::gtest GTest::gtest_main)
target_compile_options(test_streamcache_disk PRIVATE ${ZZ_WARNINGS})
target_include_directories(test_streamcache_disk PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(test_streamcache_disk PRIVATE ZZ_TEST_DATA_DIR="${CMAKE_BINARY_DIR}/testdata"
  DISK_PLAY_PROBE="$<TARGET_FILE:disk_play_probe>")
