# The backend client tests run against the loopback backend in-process.
if(TARGET test_app_services AND TARGET loopback_backend)
  target_link_libraries(test_app_services PRIVATE loopback_backend)
endif()

if(TARGET test_app_services AND TARGET zz-loopback-backend)
  add_dependencies(test_app_services zz-loopback-backend)
  target_compile_definitions(test_app_services PRIVATE
    ZZ_LOOPBACK_BACKEND_PROGRAM="$<TARGET_FILE:zz-loopback-backend>")
endif()

# A program that quits with a request of the HTTP engine in flight, for the exit tests.
add_executable(http_exit_probe ${CMAKE_CURRENT_LIST_DIR}/probe/http_exit_probe.cpp)
target_link_libraries(http_exit_probe PRIVATE app_services test_support)
target_compile_options(http_exit_probe PRIVATE ${ZZ_WARNINGS})
target_include_directories(http_exit_probe PRIVATE ${CMAKE_SOURCE_DIR}/tests)
if(TARGET test_app_services)
  add_dependencies(test_app_services http_exit_probe)
  target_compile_definitions(test_app_services PRIVATE ZZ_HTTP_EXIT_PROBE="$<TARGET_FILE:http_exit_probe>")
endif()
