# The AirPlay controller and scheme player, against the test receiver (a python3 process on
# loopback), and its view.
zz_test(test_airplay_player SOURCES_DIR ${CMAKE_CURRENT_LIST_DIR} DEPS airplay test_support)
