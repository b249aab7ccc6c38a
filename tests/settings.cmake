# The per-user settings store: kinds and failure rules, atomic writes, damaged files, several
# instances; protected strings against a real Secret Service.
add_executable(settings_writer_peer peers/settings_writer_peer.cpp)
target_link_libraries(settings_writer_peer PRIVATE qm_settings)

# No session bus at all here, so nothing can reach a Secret Service.
qm_add_test(NAME test_settings SOURCES test_settings.cpp LIBS qm_settings TIMEOUT 120
  ENV DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/qm-no-bus)
target_compile_definitions(test_settings PRIVATE QM_SETTINGS_PEER="$<TARGET_FILE:settings_writer_peer>")
add_dependencies(test_settings settings_writer_peer)

qm_add_test(NAME test_settings_protected SOURCES test_settings_protected.cpp LIBS qm_settings KEYRING TIMEOUT 120)
target_compile_definitions(test_settings_protected PRIVATE QM_SETTINGS_PEER="$<TARGET_FILE:settings_writer_peer>")
add_dependencies(test_settings_protected settings_writer_peer)
