# The list data layer against the loopback backend in-process, with plistutil reading the stored
# pages.
zz_test(test_app_lists SOURCES_DIR ${CMAKE_CURRENT_LIST_DIR}/lists DEPS app_lists test_support)
if(TARGET test_app_lists AND TARGET loopback_backend)
  target_link_libraries(test_app_lists PRIVATE loopback_backend)
endif()
