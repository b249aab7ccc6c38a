# The remote desktop control and the session window's RDP handling, against real RDP servers
# started by tests/support/rdp-test-server.sh (loopback range 127.0.4.0/24).
add_library(qm_rdp_testserver STATIC rdp_testserver.cpp rdp_testserver.h)
target_link_libraries(qm_rdp_testserver PUBLIC qm_test_main)

add_executable(rdp_keysink peers/rdp_keysink.cpp)
target_link_libraries(rdp_keysink PRIVATE Qt6::Widgets)

qm_add_test(NAME test_rdp_tables SOURCES test_rdp_tables.cpp LIBS qm_rdp PkgConfig::FREERDP)
# The graphics pipeline's output surface drawn in the framebuffer: FreeRDP's gdi and pipeline
# context driven in the orders a server may send (no server).
qm_add_test(NAME test_rdp_gfxoutput SOURCES test_rdp_gfxoutput.cpp LIBS qm_rdp PkgConfig::FREERDP
  ENV LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/rdp.lsan.supp)
# The decoded picture's colour conversion in row bands, against the library's own routines.
qm_add_test(NAME test_rdp_colourbands SOURCES test_rdp_colourbands.cpp LIBS qm_rdp PkgConfig::FREERDP
  ENV LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/rdp_encoder.lsan.supp)
# The server's identity: certificate check (test CA), remembered hosts and the handshake decision.
qm_add_test(NAME test_rdp_identity SOURCES test_rdp_identity.cpp LIBS qm_rdp qm_testpeers OpenSSL::Crypto)
qm_add_test(NAME test_rdp_control SOURCES test_rdp_control.cpp LIBS qm_rdp qm_platform qm_rdp_testserver
  XVFB TIMEOUT 180 ENV QM_RDP_KEYSINK=$<TARGET_FILE:rdp_keysink>
  LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/rdp.lsan.supp)
add_dependencies(test_rdp_control rdp_keysink)
qm_add_test(NAME test_rdp_xrdp SOURCES test_rdp_xrdp.cpp tmain_testing.h LIBS qm_session qm_rdp_testserver
  XVFB TIMEOUT 180 ENV LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/rdp.lsan.supp)
qm_add_test(NAME test_rdp_session_window SOURCES test_rdp_session_window.cpp tmain_testing.h
  LIBS qm_session qm_rdp_testserver XVFB TIMEOUT 180
  ENV LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/rdp.lsan.supp)
# Ending the control while it connects to hosts that stall (loopback range 127.0.14.0/24).
qm_add_test(NAME test_rdp_stop SOURCES test_rdp_stop.cpp LIBS qm_rdp qm_platform qm_rdp_testserver
  XVFB TIMEOUT 120 ENV LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/rdp.lsan.supp)
# The control as the program has it: linked without FreeRDP, the session from the RDP module
# loaded at the first connect, with the library hooks in effect (loopback 127.0.14.21).
qm_add_test(NAME test_rdp_module SOURCES test_rdp_module.cpp LIBS qm_rdp_control qm_platform qm_rdp_testserver
  XVFB TIMEOUT 180 ENV LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/rdp.lsan.supp)
add_dependencies(test_rdp_module qm_rdp_module)
# Full screen and the keyboard under a real window manager, keys typed through XTEST, against a
# shadow server whose display records the keys it receives (loopback 127.0.4.40).
qm_add_test(NAME test_rdp_fullscreen SOURCES test_rdp_fullscreen.cpp tmain_testing.h
  LIBS qm_session qm_rdp_testserver XVFB TIMEOUT 180 ENV QM_RDP_KEYSINK=$<TARGET_FILE:rdp_keysink>
  LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/rdp.lsan.supp)
add_dependencies(test_rdp_fullscreen rdp_keysink)
# The remote desktop fitted to a maximised window on a 1366x768 screen with a panel, against xrdp
# under openbox (loopback 127.0.4.22).
qm_add_test(NAME test_rdp_xrdp_fit SOURCES test_rdp_xrdp_fit.cpp tmain_testing.h LIBS qm_session qm_rdp_testserver
  XVFB TIMEOUT 180 ENV QM_XVFB_SCREEN=1366x768x24 LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/rdp.lsan.supp)
# The same at 200 %: the connection bar's pictures and the keys at twice the pixels.
qm_add_test(NAME test_rdp_fullscreen_200 SOURCES test_rdp_fullscreen.cpp tmain_testing.h
  LIBS qm_session qm_rdp_testserver XVFB TIMEOUT 180 ENV QM_RDP_KEYSINK=$<TARGET_FILE:rdp_keysink>
  QT_SCALE_FACTOR=2 LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/rdp.lsan.supp)
add_dependencies(test_rdp_fullscreen_200 rdp_keysink)
# A change of the screen's scale while connected to xrdp: Qt's offscreen screens at 100 % and
# 200 % (data/scale_screens.json; loopback 127.0.4.23).
qm_add_test(NAME test_rdp_xrdp_scale SOURCES test_rdp_xrdp_scale.cpp LIBS qm_rdp_control qm_platform qm_rdp_testserver
  TIMEOUT 180 ENV LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/rdp.lsan.supp)
set_tests_properties(test_rdp_xrdp_scale PROPERTIES ENVIRONMENT
  "QM_TEST_OUT=${QM_TEST_OUT};QT_QPA_PLATFORM=offscreen:configfile=${CMAKE_CURRENT_SOURCE_DIR}/data/scale_screens.json;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/rdp.lsan.supp")
# The client as a native Wayland client of a headless weston: the sign-in window and a session
# (loopback 127.0.4.50).
qm_add_test(NAME test_wayland SOURCES test_wayland.cpp tmain_testing.h ${QM_VERSION_NOTE_SOURCE}
  LIBS qm_app qm_session qm_rdp_testserver WESTON TIMEOUT 120
  ENV LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/rdp.lsan.supp)
# A US PC keyboard on a wlroots compositor's seat (the virtual-keyboard protocol).
pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET xkbcommon)
set(_vk_xml ${CMAKE_CURRENT_SOURCE_DIR}/peers/virtual-keyboard-unstable-v1.xml)
set(_vk_out ${CMAKE_CURRENT_BINARY_DIR}/generated/virtual-keyboard-unstable-v1)
add_custom_command(OUTPUT ${_vk_out}-client-protocol.h ${_vk_out}-protocol.c
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND ${WAYLAND_SCANNER} client-header ${_vk_xml} ${_vk_out}-client-protocol.h
  COMMAND ${WAYLAND_SCANNER} private-code ${_vk_xml} ${_vk_out}-protocol.c
  DEPENDS ${_vk_xml} VERBATIM)
add_executable(wl_keyboard peers/wl_keyboard.cpp ${_vk_out}-client-protocol.h ${_vk_out}-protocol.c)
target_include_directories(wl_keyboard PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(wl_keyboard PRIVATE PkgConfig::WAYLAND_CLIENT PkgConfig::XKBCOMMON)
# The keyboard in full screen as a native Wayland client of a headless sway, keys typed on its
# seat, against a shadow server whose display records the keys it receives (loopback 127.0.4.51).
qm_add_test(NAME test_wayland_keys SOURCES test_wayland_keys.cpp tmain_testing.h
  LIBS qm_session qm_rdp_testserver SWAY TIMEOUT 120 ENV QM_RDP_KEYSINK=$<TARGET_FILE:rdp_keysink>
  QM_WL_KEYBOARD=$<TARGET_FILE:wl_keyboard> LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/rdp.lsan.supp)
add_dependencies(test_wayland_keys rdp_keysink wl_keyboard)
# Taking a lost connection up again (loopback range 127.0.27.0/24; cuts sockets with ss -K).
qm_add_test(NAME test_rdp_reconnect SOURCES test_rdp_reconnect.cpp LIBS qm_rdp qm_platform qm_rdp_testserver
  Qt6::DBus XVFB TIMEOUT 360 ENV LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/rdp.lsan.supp)
