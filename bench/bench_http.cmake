target_link_libraries(bench_http PRIVATE streamcache test_support CURL::libcurl)
