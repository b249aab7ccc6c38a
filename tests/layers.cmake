# No source file includes from a layer above its own (the layers are listed in the script).
add_test(NAME test_include_layers COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check-includes.sh ${CMAKE_SOURCE_DIR}/src)
set_tests_properties(test_include_layers PROPERTIES TIMEOUT 60)
