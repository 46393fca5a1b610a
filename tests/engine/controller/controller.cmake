# The playlist controller's tests: their own binary, so that the sanitizer builds need only it.
zz_test(test_engine_controller SOURCES_DIR ${CMAKE_CURRENT_LIST_DIR} DEPS engine test_support)
if(TARGET test_engine_controller)
  target_sources(test_engine_controller PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../quvix_test_support.cpp)
endif()
