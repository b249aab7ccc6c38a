qm_add_test(NAME test_deployment SOURCES test_deployment.cpp LIBS qm_platform)
