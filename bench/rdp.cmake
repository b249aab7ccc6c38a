# Remote desktop benchmarks (bench/rdp.sh): our control against xfreerdp on the same server.
find_package(X11 REQUIRED)
add_executable(bench_rdp_client rdp_bench_client.cpp)
target_link_libraries(bench_rdp_client PRIVATE qm_rdp qm_platform)
add_executable(bench_rdp_pixelwait rdp_pixelwait.c)
target_link_libraries(bench_rdp_pixelwait PRIVATE X11::X11)
