# Start-up: the client to its sign-in window against a minimal Qt Widgets program showing an
# empty window (bench/startup.sh).
add_executable(bench_empty_window ${CMAKE_CURRENT_SOURCE_DIR}/empty_window.cpp)
target_link_libraries(bench_empty_window PRIVATE Qt6::Widgets)
