# One blocking fetch over loopback TLS against a bare libcurl transfer (binds 127.0.3.40:443: root).
include(${CMAKE_SOURCE_DIR}/tests/peers/peers.cmake)
add_executable(bench_webfetch bench_webfetch.cpp)
target_link_libraries(bench_webfetch PRIVATE qm_net qm_testpeers PkgConfig::CURL)
