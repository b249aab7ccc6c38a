# A frame's AVC444v2 decode step by step, FreeRDP's code on its own encoder's frames, without and
# with the session's colour bands (bench/rdp_decode.cpp; run by hand).
add_executable(bench_rdp_decode rdp_decode.cpp)
target_link_libraries(bench_rdp_decode PRIVATE qm_rdp PkgConfig::FREERDP ${CMAKE_DL_LIBS})
# Its avcodec_open2 stands in for libavcodec's, for the library to bind to.
set_target_properties(bench_rdp_decode PROPERTIES ENABLE_EXPORTS ON)
