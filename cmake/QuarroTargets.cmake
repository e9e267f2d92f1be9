# quarro_sources(<out> [<patterns>...])
# The files of the current source folder that match the patterns (*.cpp
# when none are given), found again whenever the build runs.
function(quarro_sources out)
  set(globs ${ARGN})
  if(NOT globs)
    set(globs "*.cpp")
  endif()
  set(patterns)
  foreach(p ${globs})
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${p})
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# quarro_library(<name> [GLOB <patterns>...] [EXCLUDE <regexes>...] [DEPS <targets>...])
# One library per folder (or low-level sub-target). Sources are the .cpp
# files matching the patterns (default: *.cpp of the current folder); a
# target with no sources yet becomes an INTERFACE (header-only) library.
function(quarro_library name)
  cmake_parse_arguments(ARG "" "" "GLOB;EXCLUDE;DEPS" ${ARGN})
  quarro_sources(sources ${ARG_GLOB})
  foreach(re ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "${re}")
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${QUARRO_ROOT})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${QUARRO_ROOT})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# quarro_test(<name> [GLOB <patterns>...] [DEPS <targets>...])
# One GoogleTest executable per tests/ folder, registered with CTest. A test
# folder whose patterns match no source is an error, not a silent gap.
function(quarro_test name)
  cmake_parse_arguments(ARG "" "" "GLOB;DEPS" ${ARGN})
  quarro_sources(sources ${ARG_GLOB})
  if(NOT sources)
    message(FATAL_ERROR "quarro_test(${name}): no source matches ${ARG_GLOB}")
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${QUARRO_ROOT} ${QUARRO_ROOT}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QUARRO_TEST_DATA_DIR="${QUARRO_ROOT}/tests/data"
    QUARRO_SOURCE_DIR="${QUARRO_ROOT}")
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()

# quarro_program_test(<name> [GLOB <patterns>...] [DEPS <targets>...]
#                     PROGRAMS <executables>...)
# A quarro_test that runs whole programs: each executable is built before the
# test and its path is given to the test's sources as QUARRO_<NAME>_EXE, NAME
# being the executable's name without "quarro_", in capitals
# (quarro_basecaller: QUARRO_BASECALLER_EXE).
function(quarro_program_test name)
  cmake_parse_arguments(ARG "" "" "GLOB;DEPS;PROGRAMS" ${ARGN})
  if(NOT ARG_PROGRAMS)
    message(FATAL_ERROR "quarro_program_test(${name}): no PROGRAMS")
  endif()
  quarro_test(${name} GLOB ${ARG_GLOB} DEPS ${ARG_DEPS})
  add_dependencies(${name} ${ARG_PROGRAMS})
  foreach(program ${ARG_PROGRAMS})
    string(REGEX REPLACE "^quarro_" "" macro ${program})
    string(TOUPPER "QUARRO_${macro}_EXE" macro)
    target_compile_definitions(${name} PRIVATE ${macro}="$<TARGET_FILE:${program}>")
  endforeach()
endfunction()

# quarro_python_tests(<root>)
# Every test_*.py below <root> as a CTest test of its own, run with Debian's
# Python (tests that need torch skip themselves when it is missing).
function(quarro_python_tests root)
  file(GLOB_RECURSE scripts CONFIGURE_DEPENDS ${root}/test_*.py)
  foreach(script ${scripts})
    file(RELATIVE_PATH relative ${QUARRO_ROOT} ${script})
    string(REGEX REPLACE "\\.py$" "" test_name ${relative})
    string(REPLACE "/" "." test_name ${test_name})
    add_test(NAME ${test_name} COMMAND /usr/bin/python3 -B ${script}
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${test_name} PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
