# The hardware decoder and capture tests also build on their own, so that they can be run while
# other engine tests are in flux:
#   ninja -C <build> test_engine_hw && <build>/tests/test_engine_hw
# Not registered with ctest: the same cases run in test_engine.
file(GLOB zz_hw_capture_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/hw_*_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture_*_test.cpp)
add_executable(test_engine_hw EXCLUDE_FROM_ALL ${zz_hw_capture_tests})
target_include_directories(test_engine_hw PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(test_engine_hw PRIVATE engine test_support GTest::gtest GTest::gtest_main)
target_compile_options(test_engine_hw PRIVATE ${ZZ_WARNINGS})
