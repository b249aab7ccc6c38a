# The web fetcher against real local servers (127.0.3.0/24, ports 80 and 443: run as root).
include(${CMAKE_CURRENT_LIST_DIR}/peers/peers.cmake)
qm_add_test(NAME test_webfetch_url SOURCES test_webfetch_url.cpp LIBS qm_net TIMEOUT 60)
qm_add_test(NAME test_webfetch SOURCES test_webfetch.cpp LIBS qm_net qm_testpeers TIMEOUT 120)
