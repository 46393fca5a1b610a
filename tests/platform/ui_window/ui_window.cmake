# The desktop window on an X server (Xvfb) the tests start themselves: what "no display" means, what
# is drawn at rest and when a GL layer presents (read back from the X server as the window has it),
# and the arrow keys' device motion. Xlib comes with SDL2's development files.
if(TARGET platform_ui_window)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
  zz_test(test_platform_ui_window SOURCES_DIR ${CMAKE_CURRENT_LIST_DIR}
    DEPS platform_ui_window platform_app test_support PkgConfig::SDL2 PkgConfig::GLES2 PkgConfig::X11)
endif()
