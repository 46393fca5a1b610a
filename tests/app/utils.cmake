# App-wide utilities and the platform pieces the app layer stands on (run loop, settings store,
# device facts, paths).
zz_test(test_app_utils SOURCES_DIR ${CMAKE_CURRENT_LIST_DIR}/utils DEPS app_utils platform_app test_support)

# A small program that reads and writes the configuration settings, so that a test can check what
# survives a restart of the process.
add_executable(rwzb_config_probe ${CMAKE_CURRENT_LIST_DIR}/probe/rwzb_config_probe.cpp)
target_link_libraries(rwzb_config_probe PRIVATE app_services)
target_compile_options(rwzb_config_probe PRIVATE ${ZZ_WARNINGS})
if(TARGET test_app_services)
  add_dependencies(test_app_services rwzb_config_probe)
  target_compile_definitions(test_app_services PRIVATE
    ZZ_RWZB_PROBE="$<TARGET_FILE:rwzb_config_probe>")
endif()
