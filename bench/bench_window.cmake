if(TARGET platform_ui_window)
  target_link_libraries(bench_window PRIVATE platform_ui_window sdk test_support)
else()
  # Without SDL2 there is no window to measure: the program says so.
  target_compile_definitions(bench_window PRIVATE ZZ_NO_WINDOW)
  target_link_libraries(bench_window PRIVATE platform_runtime)
endif()
