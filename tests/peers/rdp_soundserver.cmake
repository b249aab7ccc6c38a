# The small RDP server that plays a tone (tests/peers/rdp_soundserver.cpp), for the sound tests and
# the sound benchmark.
include_guard(GLOBAL)
pkg_check_modules(FREERDP_SERVER REQUIRED IMPORTED_TARGET freerdp-server2 freerdp2 winpr2)
add_executable(rdp_soundserver ${CMAKE_CURRENT_LIST_DIR}/rdp_soundserver.cpp)
target_link_libraries(rdp_soundserver PRIVATE PkgConfig::FREERDP_SERVER Threads::Threads)
