# Local drives, printers, ports, clipboard and keyboard offered to the remote desktop, and the
# security the connection insists on.
qm_add_test(NAME test_rdp_devices SOURCES test_rdp_devices.cpp LIBS qm_rdp)
qm_add_test(NAME test_rdp_security SOURCES test_rdp_security.cpp LIBS qm_rdp qm_platform Qt6::Network TIMEOUT 120
  ENV LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/rdp.lsan.supp)
# Looks inside the session (the device channel's traffic, the keyboard layout): links the RDP
# library itself rather than loading the module.
qm_add_test(NAME test_rdp_xrdp_devices SOURCES test_rdp_xrdp_devices.cpp tmain_testing.h
  LIBS qm_session qm_rdp qm_rdp_testserver XVFB TIMEOUT 240
  ENV LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/rdp.lsan.supp)
