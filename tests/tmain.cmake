# The session window: placement, cover, work-area fit, Info panel, closing, exchange folder.
# The offscreen tests see two side-by-side 1920x1080 screens (data/tmain_screens.json); the tests
# add the work areas Qt's offscreen platform lacks through a fixed monitor layout.
set(_tmain_offscreen "QT_QPA_PLATFORM=offscreen:configfile=${CMAKE_CURRENT_SOURCE_DIR}/data/tmain_screens.json")

qm_add_test(NAME test_tmain_placement SOURCES test_tmain_placement.cpp tmain_testing.h LIBS qm_session KEYRING TIMEOUT 60)
set_tests_properties(test_tmain_placement PROPERTIES ENVIRONMENT "QM_TEST_OUT=${QM_TEST_OUT};${_tmain_offscreen}")

qm_add_test(NAME test_tmain_window SOURCES test_tmain_window.cpp tmain_testing.h LIBS qm_session TIMEOUT 60)
set_tests_properties(test_tmain_window PROPERTIES ENVIRONMENT "QM_TEST_OUT=${QM_TEST_OUT};${_tmain_offscreen}")

qm_add_test(NAME test_tmain_exchange SOURCES test_tmain_exchange.cpp tmain_testing.h LIBS qm_session TIMEOUT 60)

qm_add_test(NAME test_tmain_screenshot SOURCES test_tmain_screenshot.cpp LIBS qm_session XVFB TIMEOUT 60)

qm_add_test(NAME test_tmain_workarea SOURCES test_tmain_workarea.cpp tmain_testing.h LIBS qm_session XVFB TIMEOUT 60
  ENV QM_XVFB_SCREEN=3840x1080x24)

qm_add_test(NAME test_tmain_wm SOURCES test_tmain_wm.cpp tmain_testing.h LIBS qm_session XVFB KEYRING TIMEOUT 90)

# Ending the session while one of the window's own dialogs is open.
qm_add_test(NAME test_tmain_ending SOURCES test_tmain_ending.cpp tmain_testing.h
  LIBS qm_session qm_dataserver_peer TIMEOUT 120)
