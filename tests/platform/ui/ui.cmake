# The view layer's tests: one binary of their own, linked with the snapshot renderer and the GL layer.
zz_test(test_platform_ui SOURCES_DIR ${CMAKE_CURRENT_LIST_DIR}
  DEPS platform_ui platform_ui_gl platform_ui_snapshot test_support JPEG::JPEG)
