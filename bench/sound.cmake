# Sound playback (bench/sound.sh): the tone server of the tests, also when they are not built.
include(${CMAKE_SOURCE_DIR}/tests/peers/rdp_soundserver.cmake)
