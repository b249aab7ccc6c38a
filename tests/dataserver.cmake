# Data server link: codec and cipher units, the recorded traffic, round trips against the test
# data server (also built as a program for running it as a real desktop host).
if(NOT TARGET qm_dataserver_peer)
  add_library(qm_dataserver_peer STATIC ${CMAKE_SOURCE_DIR}/tests/peers/dataserver_peer.cpp
    ${CMAKE_SOURCE_DIR}/tests/peers/dataserver_peer.h)
  target_link_libraries(qm_dataserver_peer PUBLIC ZLIB::ZLIB Threads::Threads)
  target_include_directories(qm_dataserver_peer PUBLIC ${CMAKE_SOURCE_DIR}/tests/peers)
  add_executable(dataserver_peer ${CMAKE_SOURCE_DIR}/tests/peers/dataserver_peer_main.cpp)
  target_link_libraries(dataserver_peer PRIVATE qm_dataserver_peer)
endif()

qm_add_test(NAME test_dataserver_codec SOURCES test_dataserver_codec.cpp LIBS qm_net TIMEOUT 60)
qm_add_test(NAME test_dataserver_vectors SOURCES test_dataserver_vectors.cpp LIBS qm_net TIMEOUT 60)
qm_add_test(NAME test_dataserver_link SOURCES test_dataserver_link.cpp LIBS qm_session qm_dataserver_peer
  TIMEOUT 120)
add_dependencies(test_dataserver_link dataserver_peer)
target_compile_definitions(test_dataserver_link PRIVATE QM_DATASERVER_PEER="$<TARGET_FILE:dataserver_peer>")
