# The Microsoft sign-in: the loopback code receiver and the info dialog.
qm_add_test(NAME test_sso_receiver SOURCES test_sso_receiver.cpp LIBS qm_sso TIMEOUT 120)

# The info dialog under a private X server, at 100 % and at 200 %.
qm_add_test(NAME test_infodlg_100 SOURCES test_infodlg.cpp LIBS qm_app XVFB TIMEOUT 60)
add_dependencies(test_infodlg_100 wm_close)
target_compile_definitions(test_infodlg_100 PRIVATE QM_WM_CLOSE="$<TARGET_FILE:wm_close>")
add_test(NAME test_infodlg_200 COMMAND ${CMAKE_SOURCE_DIR}/tests/support/with-xvfb.sh $<TARGET_FILE:test_infodlg_100>)
set_tests_properties(test_infodlg_200 PROPERTIES TIMEOUT 60 ENVIRONMENT "QM_TEST_OUT=${QM_TEST_OUT};QT_SCALE_FACTOR=2")
