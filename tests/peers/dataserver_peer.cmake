# The test data server: a library for tests and a program for running it as a real host.
# Included by tests/dataserver.cmake and bench/dataserver.cmake, whichever comes first.
if(NOT TARGET qm_dataserver_peer)
  add_library(qm_dataserver_peer STATIC ${CMAKE_SOURCE_DIR}/tests/peers/dataserver_peer.cpp
    ${CMAKE_SOURCE_DIR}/tests/peers/dataserver_peer.h)
  target_link_libraries(qm_dataserver_peer PUBLIC ZLIB::ZLIB Threads::Threads)
  target_include_directories(qm_dataserver_peer PUBLIC ${CMAKE_SOURCE_DIR}/tests/peers)
  add_executable(dataserver_peer ${CMAKE_SOURCE_DIR}/tests/peers/dataserver_peer_main.cpp)
  target_link_libraries(dataserver_peer PRIVATE qm_dataserver_peer)
  set_target_properties(dataserver_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/peers)
endif()
