# The backend client tests run against the loopback backend in-process.
if(TARGET test_app_services AND TARGET loopback_backend)
  target_link_libraries(test_app_services PRIVATE loopback_backend)
endif()
