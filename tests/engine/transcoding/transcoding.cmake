# The local HLS jobs (remux thread, loopback server): their own binary, so the sanitizer builds need only it.
zz_test(test_engine_transcoding SOURCES_DIR ${CMAKE_CURRENT_LIST_DIR} DEPS engine test_support)
