# A driver printing figures (no Google Benchmark loop): the replay and the cat it is compared with
# must run in the same process run, in a set order.
target_link_libraries(bench_disk PRIVATE streamcache test_support)
