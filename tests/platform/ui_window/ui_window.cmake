# The desktop window on an X server (Xvfb) the tests start themselves: what "no display" means, what
# is drawn at rest and when a GL layer presents, and the arrow keys' device motion.
if(TARGET platform_ui_window)
  zz_test(test_platform_ui_window SOURCES_DIR ${CMAKE_CURRENT_LIST_DIR}
    DEPS platform_ui_window platform_app test_support PkgConfig::SDL2 PkgConfig::GLES2)
endif()
