# The app shell driven through the view layer's test driver against the loopback backend
# in-process, with the simulated messaging apps answering through the open-URL hook.
if(TARGET app_shell AND TARGET loopback_backend)
  zz_test(test_app_shell SOURCES_DIR ${CMAKE_CURRENT_LIST_DIR}/shell DEPS app_shell loopback_backend test_support)
endif()
