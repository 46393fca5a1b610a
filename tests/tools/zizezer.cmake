# zizezer in a real window: an X server (Xvfb) started by the test, the program started on it, its
# window read back with ImageMagick's `import` and clicked with `xdotool`; the reference pictures
# and click positions come from the same app on the view layer's test driver.
if(TARGET zizezer)
  zz_test(test_zizezer_window SOURCES_DIR ${CMAKE_CURRENT_LIST_DIR}/zizezer
    DEPS app_shell local_services platform_ui_snapshot test_support)
  target_compile_definitions(test_zizezer_window PRIVATE ZZ_ZIZEZER_BIN="$<TARGET_FILE:zizezer>")
  add_dependencies(test_zizezer_window zizezer)
endif()
