# The list screens on the test driver against the loopback backend in-process: real HTTP, real
# JSON and pictures from its picture face.
if(TARGET app_lists_ui)
  zz_test(test_app_lists_ui SOURCES_DIR ${CMAKE_CURRENT_LIST_DIR}/lists_ui DEPS app_lists_ui test_support)
  if(TARGET test_app_lists_ui AND TARGET loopback_backend)
    target_link_libraries(test_app_lists_ui PRIVATE loopback_backend)
  endif()
endif()
