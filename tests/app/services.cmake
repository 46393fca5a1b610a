# The backend client tests run against the loopback backend in-process.
if(TARGET test_app_services AND TARGET loopback_backend)
  target_link_libraries(test_app_services PRIVATE loopback_backend)
endif()

if(TARGET test_app_services AND TARGET zz-loopback-backend)
  add_dependencies(test_app_services zz-loopback-backend)
  target_compile_definitions(test_app_services PRIVATE
    ZZ_LOOPBACK_BACKEND_PROGRAM="$<TARGET_FILE:zz-loopback-backend>")
endif()
