# The software player: its own binary, since it runs the engine, the view's driver and real GL
# against the nginx fixture (the sanitizer builds need only it).
zz_test(test_sdk_player SOURCES_DIR ${CMAKE_CURRENT_LIST_DIR} DEPS sdk platform_ui_snapshot test_support)
if(TARGET test_sdk_player)
  target_sources(test_sdk_player PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../engine/quvix_test_support.cpp)
endif()
