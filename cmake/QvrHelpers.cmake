# Small helpers shared by every CMakeLists.txt of the project.

# qvr_add_subdirs(dir...) adds each folder that has a CMakeLists.txt.
function(qvr_add_subdirs)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# qvr_add_test(NAME SOURCES src... [LIBS lib...] [LABELS label...]
#              [TIMEOUT seconds] [PRIVATE_SHM])
# One GoogleTest executable; its cases are registered with CTest one by one.
# PRIVATE_SHM runs every case with a /dev/shm of its own
# (tests/support/private_shm.sh), for tests of objects with fixed names.
function(qvr_add_test name)
  cmake_parse_arguments(T "PRIVATE_SHM" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_PRIVATE_SHM)
    set_target_properties(${name} PROPERTIES
      CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/support/private_shm.sh)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} qvr_test_support GTest::gtest GTest::gmock
                        GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QVR_OUT}/bin/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# qvr_add_bench(NAME SOURCES src... [LIBS lib...])
function(qvr_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QVR_OUT}/bin/bench)
endfunction()
