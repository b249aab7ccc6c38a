# Tether: a command's round trip through the client against bare UDP sockets on loopback.
add_executable(bench_tether bench_tether.cpp)
target_link_libraries(bench_tether PRIVATE qm_net)
