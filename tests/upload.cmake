# Document upload: drops on the session window, the calls at the data server peer, the progress
# window and the launcher entry. One program, three runs: without a session bus or display
# (nothing may fail for lack of a bus), on a private session bus where the launcher entry's signal
# is watched, and under Xvfb for a drag from another X client.
qm_add_test(NAME test_upload SOURCES test_upload.cpp tmain_testing.h LIBS qm_session qm_dataserver_peer Qt6::DBus
  TIMEOUT 120 ENV "GTEST_FILTER=-Upload.LauncherEntryShowsProgressThenNone:Upload.DragFromAnotherXClient")
add_test(NAME test_upload_launcher COMMAND ${CMAKE_SOURCE_DIR}/tests/support/with-keyring.sh
  $<TARGET_FILE:test_upload> --gtest_filter=Upload.LauncherEntryShowsProgressThenNone)
set_tests_properties(test_upload_launcher PROPERTIES TIMEOUT 60
  ENVIRONMENT "QM_TEST_OUT=${QM_TEST_OUT};QT_QPA_PLATFORM=offscreen")
# A drag from another X client (a small drag source, as a file manager is one) onto the session
# window under Xvfb, with xdotool moving the pointer.
add_test(NAME test_upload_xdrag COMMAND ${CMAKE_SOURCE_DIR}/tests/support/with-xvfb.sh
  $<TARGET_FILE:test_upload> --gtest_filter=Upload.DragFromAnotherXClient)
set_tests_properties(test_upload_xdrag PROPERTIES TIMEOUT 60
  ENVIRONMENT "QM_TEST_OUT=${QM_TEST_OUT};QM_DRAG_SOURCE=$<TARGET_FILE:drag_source>")
add_dependencies(test_upload drag_source)
