# The app's bundle directory against the sources: every picture a screen asks for by name is drawn.
if(TARGET app_bundle)
  zz_test(test_app_bundle SOURCES_DIR ${CMAKE_CURRENT_LIST_DIR}/bundle DEPS app_bundle platform_ui test_support)
endif()
