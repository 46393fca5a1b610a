# Schemes 2 and 3 from the public player: its own binary, since it runs the platform player, the
# remux jobs and the loopback server in real time on the main loop's real clock.
zz_test(test_sdk_public_schemes SOURCES_DIR ${CMAKE_CURRENT_LIST_DIR} DEPS sdk test_support)
