# Libraries for the loader tests, each placed where one search rule of
# platform/library.h (and only that rule) finds it:
#   build/bin/tests/libcore_testlib.so        beside the test executable (id 1)
#   build/bin/lib/libcore_testlib_up.so       ../lib beside the executable's folder (id 2)
#   build/bin/tests/core_libs/                a loading library's own folder:
#       libcore_loader.so, libcore_neighbour.so (id 3)
set(core_libs_out ${QVR_OUT}/bin/tests)
function(core_test_library target output_name id dir)
  add_library(${target} SHARED ${CMAKE_CURRENT_SOURCE_DIR}/libs/core_testlib.cpp)
  target_compile_definitions(${target} PRIVATE CORE_TESTLIB_ID=${id})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${output_name}
    LIBRARY_OUTPUT_DIRECTORY ${dir})
endfunction()
core_test_library(core_testlib_beside core_testlib 1 ${core_libs_out})
core_test_library(core_testlib_up core_testlib_up 2 ${QVR_OUT}/bin/lib)
core_test_library(core_testlib_neighbour core_neighbour 3 ${core_libs_out}/core_libs)
add_library(core_loader SHARED ${CMAKE_CURRENT_SOURCE_DIR}/libs/core_loader.cpp)
target_link_libraries(core_loader PRIVATE qvr_platform)
set_target_properties(core_loader PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${core_libs_out}/core_libs)
if(TARGET platform_library_test)
  add_dependencies(platform_library_test core_testlib_beside core_testlib_up
    core_testlib_neighbour core_loader)
endif()
