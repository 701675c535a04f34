# Programming a 4 MB flash device through the whole stack against the rig.
qvr_add_bench(programmer_engine_bench
  SOURCES engine_bench.cpp
  LIBS qvr_engine)
add_dependencies(programmer_engine_bench qvr-camsim qvr_standins)
