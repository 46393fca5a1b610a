# The player SDK's view side: its own binary, since it runs the view layer's driver, real GL and the
# engine against the nginx fixture (the sanitizer builds need only it).
zz_test(test_sdk_view SOURCES_DIR ${CMAKE_CURRENT_LIST_DIR} DEPS sdk platform_ui_snapshot test_support)
if(TARGET test_sdk_view)
  target_sources(test_sdk_view PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../engine/quvix_test_support.cpp)
endif()
