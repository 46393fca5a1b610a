# The whole app walked on the view layer's driver against the loopback backend in-process: real
# HTTP and JSON, pictures from its picture face, the play answer and segments played by the real
# SDK and engine on llvmpipe. The AirPlay device search stays off.
if(TARGET app_shell AND TARGET loopback_backend)
  zz_test(test_app_walk SOURCES_DIR ${CMAKE_CURRENT_LIST_DIR}/walk DEPS app_shell loopback_backend test_support)
endif()
