# The newcomer's demo (scripts/demo.sh) and how the windows look at 200 % scale.

# Closes an X window as a window manager's close button does (the tests run without one).
find_library(QM_XCB_LIB xcb REQUIRED)
add_executable(wm_close demo/wm_close.c)
target_link_libraries(wm_close PRIVATE ${QM_XCB_LIB})

# A small X drag source, as a file manager is one (the demo test drags files from it).
add_executable(drag_source demo/drag_source.cpp)
target_link_libraries(drag_source PRIVATE Qt6::Widgets)

# The demo end to end: sign in with the printed account, see the remote desktop, OPENURL and
# XPORT from the demo desktop, files dragged from another X client onto the session window arrive
# at the demo's data server, close the window, nothing left running. Skipped (77) without root.
add_test(NAME test_demo_signin
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/demo/demo_signin.sh $<TARGET_FILE:quillmere-desktop>
    $<TARGET_FILE:admin_peer> $<TARGET_FILE:dataserver_peer> $<TARGET_FILE:tether_peer> $<TARGET_FILE:wm_close>)
set_tests_properties(test_demo_signin PROPERTIES TIMEOUT 150 SKIP_RETURN_CODE 77
  ENVIRONMENT "QM_TEST_OUT=${QM_TEST_OUT};QM_DRAG_SOURCE=$<TARGET_FILE:drag_source>")
# The same at 200 %: the remote desktop still pixel for pixel (sign-in and closing only).
add_test(NAME test_demo_signin_200
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/demo/demo_signin.sh $<TARGET_FILE:quillmere-desktop>
    $<TARGET_FILE:admin_peer> $<TARGET_FILE:dataserver_peer> $<TARGET_FILE:tether_peer> $<TARGET_FILE:wm_close> 2)
set_tests_properties(test_demo_signin_200 PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77
  ENVIRONMENT "QM_TEST_OUT=${QM_TEST_OUT};QM_DEMO_TEST_HOST=127.0.9.2")

# The sign-in window and the session window at 100 % and at 200 % (one program, two runs);
# photographs of both windows at both scales go to the output folder.
qm_add_test(NAME test_hidpi_100 SOURCES test_hidpi.cpp LIBS qm_app Qt6::Svg XVFB KEYRING TIMEOUT 60)
add_test(NAME test_hidpi_200 COMMAND ${CMAKE_SOURCE_DIR}/tests/support/with-keyring.sh
  ${CMAKE_SOURCE_DIR}/tests/support/with-xvfb.sh $<TARGET_FILE:test_hidpi_100>)
set_tests_properties(test_hidpi_200 PROPERTIES TIMEOUT 60
  ENVIRONMENT "QM_TEST_OUT=${QM_TEST_OUT};QT_SCALE_FACTOR=2")
