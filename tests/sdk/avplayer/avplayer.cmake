# The scheme 3 player: its own binary, since it plays real HLS from nginx in real time.
zz_test(test_sdk_avplayer SOURCES_DIR ${CMAKE_CURRENT_LIST_DIR} DEPS sdk test_support)
