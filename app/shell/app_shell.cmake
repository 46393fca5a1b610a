# The app shell: launch, sign-in and the stored user, the home screen with its side menu, the
# information pages and the deep link. It is the top of the app: it hosts the list screens and the
# playback screen, so it is included after the other app libraries, which it links.
if(TARGET app_utils_ui AND TARGET app_lists_ui AND TARGET app_playback AND TARGET sdk)
  zz_library(app_shell SOURCES_DIR ${CMAKE_CURRENT_LIST_DIR}/src
    INCLUDE_DIR ${CMAKE_CURRENT_LIST_DIR}/include
    DEPS app_lists_ui app_playback app_lists app_services app_utils_ui sdk platform_ui)
endif()
