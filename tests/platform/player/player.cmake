# The queue player: its own binary (it plays real media in real time, with GL).
zz_test(test_platform_player SOURCES_DIR ${CMAKE_CURRENT_LIST_DIR} DEPS platform_player test_support)
