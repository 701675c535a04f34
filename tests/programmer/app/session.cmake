# Tests of the update session, the update run and its progress display.
qvr_add_test(programmer_progress_tests
  SOURCES progress_display_test.cpp
  LIBS qvr_app
  LABELS programmer)

# End to end through a rig server and the stand-in interface libraries.
qvr_add_test(programmer_session_e2e_tests
  SOURCES session_e2e_test.cpp
  LIBS qvr_app qvr_sim_camera
  LABELS programmer
  TIMEOUT 120)
target_compile_definitions(programmer_session_e2e_tests PRIVATE
  QVR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(programmer_session_e2e_tests qvr-camsim qvr-packet qvr_standins)
