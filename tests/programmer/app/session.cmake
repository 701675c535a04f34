# Tests of the update session, the update run and its progress display.
qvr_add_test(programmer_progress_tests
  SOURCES progress_display_test.cpp
  LIBS qvr_app
  LABELS programmer)
