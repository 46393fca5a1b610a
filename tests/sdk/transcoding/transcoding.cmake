# The transcoding scheme (local HLS through the loopback server onto the queue player): its own
# binary, since it runs remux jobs, the server and the platform player in real time.
zz_test(test_sdk_transcoding SOURCES_DIR ${CMAKE_CURRENT_LIST_DIR} DEPS sdk test_support)
