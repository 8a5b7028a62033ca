# With KELVO_PCH, a target of several sources parses the third-party headers most of its sources
# include once, into a precompiled header: GoogleTest and Boost.Thread each cost about as much as
# a source of ours. Only outside headers go in, so a source that forgets one of ours still fails.
# Worth it with clang only: gcc's image (130 MB for a test program) costs more to load into each
# source than it saves, so the gcc release tree goes without.
set(KELVO_PCH_HEADERS <algorithm> <atomic> <chrono> <cstdint> <cstring> <functional> <memory>
    <mutex> <string> <thread> <vector> <boost/thread/mutex.hpp> <boost/thread/condition_variable.hpp>)
# kelvo_pch(target [TEST] [GTK]): TEST adds GoogleTest, GTK adds GTK 3.
function(kelvo_pch target)
  if(NOT KELVO_PCH)
    return()
  endif()
  # With one or two sources the precompiling costs what it saves.
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources count)
  if(count LESS 3)
    return()
  endif()
  cmake_parse_arguments(P "TEST;GTK" "" "" ${ARGN})
  set(headers ${KELVO_PCH_HEADERS})
  if(P_TEST)
    list(APPEND headers <gtest/gtest.h>)
  endif()
  if(P_GTK)
    list(APPEND headers <gtk/gtk.h>)
  endif()
  list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
  list(TRANSFORM headers APPEND ">")
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# A test program's own sources are compiled for compile time, not speed: -O1 with line tables
# costs about half of -O2 -g, and the product libraries they link keep the build type's flags, so
# the tests still test the shipped code. In a Debug tree raised to -O1 (the ASan tree) they go back
# to -O0, which compiles in about 60% of the time under ASan.
function(kelvo_test_flags target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1 -g1>
                                           $<$<CONFIG:Debug>:-O0>)
endfunction()

# One GoogleTest program of the subsystem's tests of one kind, its cases discovered by CTest.
macro(kelvo_test_program program label sources support launcher)
  if(NOT "${sources}" STREQUAL "")
    add_executable(${program} ${sources} ${support})
    kelvo_test_flags(${program})
    kelvo_pch(${program} TEST ${pch_gtk})
    target_link_libraries(${program} PRIVATE kelvo_${name} ${testing_lib} kelvo_testing ${K_TEST_DEPS})
    if(NOT "${launcher}" STREQUAL "")
      # Discovery and every run of a case go through the launcher.
      set_target_properties(${program} PROPERTIES CROSSCOMPILING_EMULATOR "${launcher}")
    endif()
    gtest_discover_tests(${program} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${label};${name}")
    if("${label}" STREQUAL "unit")
      add_dependencies(kelvo_unit_tests ${program})
    endif()
  endif()
endmacro()

# One static library per subsystem folder from its *.cpp files; its testing/ folder gives the
# library of helpers that its tests and the benchmarks share (kelvo_<name>_testing, from
# testing/*.cpp; header-only helpers need nothing built); its tests/ folder gives a unit test
# program (*_test.cpp), an integration test program (*_itest.cpp, CTest label "integration",
# run through ITEST_LAUNCHER when one is given) and helpers of those two alone (any other *.cpp
# there); its fuzz/ folder gives one libFuzzer program per *_fuzz.cpp when KELVO_FUZZ is on. The foundation's testing library holds the test
# main and is linked into every test program as kelvo_testing.
function(kelvo_subsystem name)
  cmake_parse_arguments(K "GTK" "ITEST_LAUNCHER" "DEPS;TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  set(pch_gtk "")
  if(K_GTK)
    set(pch_gtk GTK)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  # A subsystem that has only headers so far is still a target the others can link.
  if(srcs)
    add_library(kelvo_${name} STATIC ${srcs})
    target_include_directories(kelvo_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(kelvo_${name} PUBLIC ${K_DEPS})
    kelvo_pch(kelvo_${name} ${pch_gtk})
  else()
    add_library(kelvo_${name} INTERFACE)
    target_include_directories(kelvo_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(kelvo_${name} INTERFACE ${K_DEPS})
  endif()

  file(GLOB testing_srcs CONFIGURE_DEPENDS ${dir}/testing/*.cpp)
  set(testing_lib "")
  if(testing_srcs)
    set(testing_lib kelvo_${name}_testing)
    add_library(${testing_lib} STATIC ${testing_srcs})
    target_link_libraries(${testing_lib} PUBLIC kelvo_${name} GTest::gtest GTest::gmock ${K_TEST_DEPS})
    kelvo_pch(${testing_lib} TEST ${pch_gtk})
    if(name STREQUAL "foundation")
      add_library(kelvo_testing ALIAS ${testing_lib})
    else()
      target_link_libraries(${testing_lib} PUBLIC kelvo_testing)
    endif()
  endif()

  file(GLOB unit CONFIGURE_DEPENDS ${dir}/tests/*_test.cpp)
  file(GLOB integ CONFIGURE_DEPENDS ${dir}/tests/*_itest.cpp)
  file(GLOB all_tests CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
  set(support ${all_tests})
  if(unit OR integ)
    list(REMOVE_ITEM support ${unit} ${integ} "")
  endif()
  kelvo_test_program(${name}_tests unit "${unit}" "${support}" "")
  kelvo_test_program(${name}_itests integration "${integ}" "${support}" "${K_ITEST_LAUNCHER}")

  if(KELVO_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/fuzz/*_fuzz.cpp)
    foreach(f ${fuzzers})
      get_filename_component(fname ${f} NAME_WE)
      add_executable(${fname} ${f})
      target_link_libraries(${fname} PRIVATE kelvo_${name})
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer)
      add_dependencies(kelvo_fuzzers ${fname})
    endforeach()
  endif()
endfunction()

# A benchmark program from one source file under bench/, linked to the given libraries.
function(kelvo_bench name)
  add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_link_libraries(${name} PRIVATE ${ARGN} benchmark::benchmark)
endfunction()
