target_link_libraries(${name} PRIVATE platform_ui platform_ui_snapshot benchmark::benchmark)
