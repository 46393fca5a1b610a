target_link_libraries(bench_rwstream PRIVATE streamcache test_support CURL::libcurl)
