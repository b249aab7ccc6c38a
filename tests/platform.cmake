qm_add_test(NAME test_deployment SOURCES test_deployment.cpp LIBS qm_platform)
# A worker's call onto the main thread and its stop.
qm_add_test(NAME test_mainthreadcall SOURCES test_mainthreadcall.cpp LIBS qm_platform TIMEOUT 60)
# Secret bytes wiped in place when they go, and only when they are ours alone.
qm_add_test(NAME test_wipedbytes SOURCES test_wipedbytes.cpp LIBS qm_platform)
