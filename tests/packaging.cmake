# Desktop files validate; the Debian package holds what it should, declares its runtime
# dependencies, and the binary inside starts with --version.
add_test(NAME test_packaging COMMAND ${CMAKE_SOURCE_DIR}/tests/packaging_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
set_tests_properties(test_packaging PROPERTIES TIMEOUT 600)
