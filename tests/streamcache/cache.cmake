# The stream cache core's tests alone (they are also part of test_streamcache): a quick binary to
# run while the rest of the directory changes. Not built by default.
file(GLOB cache_core_test_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/window_*_test.cpp
     ${CMAKE_CURRENT_LIST_DIR}/cache_*_test.cpp ${CMAKE_CURRENT_LIST_DIR}/rwstream_*_test.cpp
     ${CMAKE_CURRENT_LIST_DIR}/cache_test_util.cpp)
add_executable(test_streamcache_core EXCLUDE_FROM_ALL ${cache_core_test_srcs})
target_link_libraries(test_streamcache_core PRIVATE streamcache test_support GTest::gtest GTest::gtest_main)
target_compile_options(test_streamcache_core PRIVATE ${ZZ_WARNINGS})
target_include_directories(test_streamcache_core PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(test_streamcache_core PRIVATE ZZ_TEST_DATA_DIR="${CMAKE_BINARY_DIR}/testdata")
