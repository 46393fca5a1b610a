target_link_libraries(bench_tcp PRIVATE streamcache benchmark::benchmark)
