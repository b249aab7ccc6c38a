# The newcomer's demo (scripts/demo.sh) and how the windows look at 200 % scale.

# Closes an X window as a window manager's close button does (the tests run without one).
find_library(QM_XCB_LIB xcb REQUIRED)
add_executable(wm_close demo/wm_close.c)
target_link_libraries(wm_close PRIVATE ${QM_XCB_LIB})

# The demo end to end: sign in with the printed account, see the remote desktop, OPENURL and
# XPORT from the demo desktop, close the window, nothing left running. Skipped (77) without root.
add_test(NAME test_demo_signin
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/demo/demo_signin.sh $<TARGET_FILE:quillmere-desktop>
    $<TARGET_FILE:admin_peer> $<TARGET_FILE:dataserver_peer> $<TARGET_FILE:tether_peer> $<TARGET_FILE:wm_close>)
set_tests_properties(test_demo_signin PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77
  ENVIRONMENT "QM_TEST_OUT=${QM_TEST_OUT}")
