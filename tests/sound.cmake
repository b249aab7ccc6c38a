# Sound from the remote desktop: a small RDP server of ours on FreeRDP's server library plays a
# tone; a private PulseAudio daemon with a null sink takes what the client plays (loopback range
# 127.0.21.0/24).
include(${CMAKE_CURRENT_SOURCE_DIR}/peers/rdp_soundserver.cmake)

qm_add_test(NAME test_rdp_sound SOURCES test_rdp_sound.cpp LIBS qm_rdp qm_platform PkgConfig::FREERDP XVFB TIMEOUT 240
  ENV QM_RDP_SOUNDSERVER=$<TARGET_FILE:rdp_soundserver>
  LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/rdp.lsan.supp)
add_dependencies(test_rdp_sound rdp_soundserver)
