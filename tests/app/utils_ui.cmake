# The view, image, colour, device-class and font groups on the headless view layer, with pictures
# made by the ffmpeg tool.
if(TARGET app_utils_ui)
  zz_test(test_app_utils_ui SOURCES_DIR ${CMAKE_CURRENT_LIST_DIR}/utils_ui DEPS app_utils_ui test_support)
endif()
