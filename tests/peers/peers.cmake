# Reusable test peers: a CA made at test time with server certificates, a scripted TCP/TLS server,
# real HTTP proxies (tinyproxy; squid asking who the user is, with a private Kerberos realm) and the
# servers a fetch through them reaches.
# Included by each area's test file that needs them.
include_guard(GLOBAL)
add_library(qm_testpeers STATIC
  ${CMAKE_CURRENT_LIST_DIR}/testca.h ${CMAKE_CURRENT_LIST_DIR}/testca.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scriptedserver.h ${CMAKE_CURRENT_LIST_DIR}/scriptedserver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tinyproxy.h ${CMAKE_CURRENT_LIST_DIR}/tinyproxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/authproxy.h ${CMAKE_CURRENT_LIST_DIR}/authproxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proxiedtargets.h ${CMAKE_CURRENT_LIST_DIR}/proxiedtargets.cpp)
target_include_directories(qm_testpeers PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(qm_testpeers PUBLIC OpenSSL::SSL OpenSSL::Crypto Qt6::Core Qt6::Network Threads::Threads)
