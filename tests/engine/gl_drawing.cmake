# The drawing tests also build on their own, from the engine's drawing sources and the platform gl
# layer only, so that drawing can be checked while other engine parts are in flux:
#   ninja -C <build> test_engine_gl && <build>/tests/test_engine_gl
# Not registered with ctest: the same cases run in test_engine.
file(GLOB zz_gl_drawing_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/engine/src/gl_*.cpp)
file(GLOB zz_gl_drawing_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/gl_*_test.cpp)
add_executable(test_engine_gl EXCLUDE_FROM_ALL ${zz_gl_drawing_srcs} ${zz_gl_drawing_tests})
target_include_directories(test_engine_gl PRIVATE ${CMAKE_SOURCE_DIR}/engine/include
  ${CMAKE_SOURCE_DIR}/engine/src ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(test_engine_gl PRIVATE platform_gl test_support GTest::gtest GTest::gmock GTest::gtest_main)
target_compile_options(test_engine_gl PRIVATE ${ZZ_WARNINGS})

# Likewise for the platform gl layer's own tests.
file(GLOB zz_gl_platform_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/platform/gl_*_test.cpp)
add_executable(test_platform_gl EXCLUDE_FROM_ALL ${zz_gl_platform_tests})
target_include_directories(test_platform_gl PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(test_platform_gl PRIVATE platform_gl test_support GTest::gtest GTest::gtest_main)
target_compile_options(test_platform_gl PRIVATE ${ZZ_WARNINGS})
