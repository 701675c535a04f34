# The programming engine against an in-process simulated camera.
qvr_add_test(programmer_engine_run_tests
  SOURCES programming_engine_test.cpp
  LIBS qvr_engine qvr_sim_camera
  LABELS programmer)
