# The playback screen's non-view parts: videoInfo and the play item against the loopback backend,
# sharing through the simulated messaging apps and the application's open-URL hook.
if(TARGET app_playback)
  zz_test(test_app_playback SOURCES_DIR ${CMAKE_CURRENT_LIST_DIR}/playback DEPS app_playback app_lists test_support)
  if(TARGET test_app_playback AND TARGET loopback_backend)
    target_link_libraries(test_app_playback PRIVATE loopback_backend)
  endif()
endif()
