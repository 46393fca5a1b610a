# The internal player: its own binary, since its sequences run a scheme player of the test's own
# and its dispatch and race cases run the real software and platform players.
zz_test(test_sdk_internal SOURCES_DIR ${CMAKE_CURRENT_LIST_DIR} DEPS sdk platform_ui_snapshot test_support)
if(TARGET test_sdk_internal)
  target_sources(test_sdk_internal PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../engine/quvix_test_support.cpp)
endif()
