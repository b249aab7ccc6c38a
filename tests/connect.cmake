# The connect sequence and the password sign-in.

# The administration service stand-in: a library for in-process tests and a program for the
# end-to-end run.
add_library(qm_admin_peer STATIC peers/admin_peer/admin_peer.cpp peers/admin_peer/admin_peer.h)
target_include_directories(qm_admin_peer PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/peers/admin_peer)
target_link_libraries(qm_admin_peer PUBLIC OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
add_executable(admin_peer peers/admin_peer/main.cpp)
target_link_libraries(admin_peer PRIVATE qm_admin_peer Qt6::Core)
