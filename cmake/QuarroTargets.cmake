# quarro_library(<name> [GLOB <patterns>...] [EXCLUDE <regexes>...] [DEPS <targets>...])
# One library per folder (or low-level sub-target). Sources are the .cpp
# files matching the patterns (default: *.cpp of the current folder); a
# target with no sources yet becomes an INTERFACE (header-only) library.
function(quarro_library name)
  cmake_parse_arguments(ARG "" "" "GLOB;EXCLUDE;DEPS" ${ARGN})
  if(NOT ARG_GLOB)
    set(ARG_GLOB "*.cpp")
  endif()
  set(patterns)
  foreach(p ${ARG_GLOB})
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${p})
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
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
# One GoogleTest executable per tests/ folder, registered with CTest.
function(quarro_test name)
  cmake_parse_arguments(ARG "" "" "GLOB;DEPS" ${ARGN})
  if(NOT ARG_GLOB)
    set(ARG_GLOB "*.cpp")
  endif()
  set(patterns)
  foreach(p ${ARG_GLOB})
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${p})
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  if(NOT sources)
    return()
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
