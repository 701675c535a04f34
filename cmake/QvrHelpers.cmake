# Small helpers shared by every CMakeLists.txt of the project.

# qvr_add_subdirs(dir...) adds the listed folders. A listed folder without a
# CMakeLists.txt is a mistake in the list, not a folder to skip: configuring
# stops and names it.
function(qvr_add_subdirs)
  foreach(dir IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "qvr_add_subdirs: ${CMAKE_CURRENT_SOURCE_DIR}/${dir} is listed "
                          "but has no CMakeLists.txt")
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()

# qvr_add_test(NAME SOURCES src... [LIBS lib...] [LABELS label...]
#              [TIMEOUT seconds] [PRIVATE_SHM] [NO_LEAK_CHECK]
#              [QT | PLAIN ARGS arg...])
# The one way a test program joins the build and CTest. Every test program
# lands in build/bin/tests and links the shared test support
# (tests/support).
#   (default)  a GoogleTest program; its cases are registered one by one.
#   QT         a QtTest program, run as one test on the offscreen platform.
#   PLAIN      any other program (a fuzz target replaying its seeds), run as
#              one test with ARGS.
# PRIVATE_SHM runs every case with a /dev/shm of its own
# (tests/support/private_shm.sh), for tests of objects with fixed names.
# Tests labelled "no-sanitizer" cannot run under the sanitizers (see
# CMakePresets.json). NO_LEAK_CHECK (label "no-leak-check") moves the tests
# from the "asan" test preset to "asan-no-leak-check": the address and
# undefined-behaviour checks without the leak check, for programs whose
# processes load and unload jov_clhs with its vendor runtimes: what those
# libraries still hold when they are unloaded can no longer be told apart
# from a leak (its stack frames point into unloaded code).
function(qvr_add_test name)
  cmake_parse_arguments(T "PRIVATE_SHM;NO_LEAK_CHECK;QT;PLAIN" "TIMEOUT" "SOURCES;LIBS;LABELS;ARGS"
                        ${ARGN})
  if(T_NO_LEAK_CHECK)
    list(PREPEND T_LABELS no-leak-check)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QVR_OUT}/bin/tests)
  if(T_PRIVATE_SHM)
    set_target_properties(${name} PROPERTIES
      CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/support/private_shm.sh)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(T_QT)
    find_package(Qt6 REQUIRED COMPONENTS Test)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    target_link_libraries(${name} PRIVATE ${T_LIBS} qvr_test_support Qt6::Test)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  elseif(T_PLAIN)
    target_link_libraries(${name} PRIVATE ${T_LIBS} qvr_test_support)
    add_test(NAME ${name} COMMAND ${name} ${T_ARGS})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} qvr_test_support GTest::gtest GTest::gmock
                          GTest::gtest_main)
    # The discovered tests of a GoogleTest program keep only the first label
    # (the discovery script splits the list into separate words); that is
    # why "no-leak-check" goes first.
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 30
      PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  endif()
endfunction()

# qvr_add_bench(NAME SOURCES src... [LIBS lib...])
# A Google Benchmark program in build/bin/bench. Figures that have a goal are
# ratios against a baseline of the same run, named in bench/goals.txt.
function(qvr_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QVR_OUT}/bin/bench)
endfunction()

# qvr_add_fuzz_target(NAME SOURCES src... CORPUS folder [LIBS lib...]
#                     [LABELS label...] [DEFINITIONS def...])
# A libFuzzer entry point (LLVMFuzzerTestOneInput). In the normal build it is
# linked with a driver that replays its seed corpus (tests/support) and runs
# as a test; with QVR_FUZZ (the "fuzz" preset) it is a libFuzzer program in
# build-fuzz/bin/fuzz, which scripts/fuzz.sh runs.
function(qvr_add_fuzz_target name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS;LABELS;DEFINITIONS" ${ARGN})
  if(QVR_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QVR_OUT}/bin/fuzz)
  else()
    qvr_add_test(${name} PLAIN
      SOURCES ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay.cpp
      LIBS ${F_LIBS}
      ARGS ${F_CORPUS}
      LABELS fuzz ${F_LABELS}
      TIMEOUT 60)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(F_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${F_DEFINITIONS})
  endif()
endfunction()
