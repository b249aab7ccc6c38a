# clang-tidy's likely-bug checks (.clang-tidy) over src/ with this tree's compile commands.
# Off until a whole run over the tree has been seen clean: -DQM_CLANG_TIDY=ON adds it to the suite.
option(QM_CLANG_TIDY "Run clang-tidy over src/ as part of the test suite" OFF)
find_program(QM_RUN_CLANG_TIDY NAMES run-clang-tidy run-clang-tidy-14)
if(QM_CLANG_TIDY AND QM_RUN_CLANG_TIDY)
  add_test(NAME test_clang_tidy COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/clang-tidy.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(test_clang_tidy PROPERTIES TIMEOUT 1200)
elseif(QM_CLANG_TIDY)
  message(WARNING "run-clang-tidy not found: test_clang_tidy is left out (scripts/install-deps.sh installs it)")
endif()
