# Local drives, printers, ports, clipboard and keyboard offered to the remote desktop, and the
# security the connection insists on.
qm_add_test(NAME test_rdp_devices SOURCES test_rdp_devices.cpp LIBS qm_platform)
