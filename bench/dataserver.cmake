# uploadDoc of a large file through the data server link vs a plain HTTP POST (bench/dataserver.sh).
include(${CMAKE_SOURCE_DIR}/tests/peers/dataserver_peer.cmake)
add_executable(bench_dataserver ${CMAKE_CURRENT_SOURCE_DIR}/dataserver_bench.cpp)
target_link_libraries(bench_dataserver PRIVATE qm_session ZLIB::ZLIB)
set_target_properties(bench_dataserver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
