# quon_unity(<target> [<batch>]): compiles the target's sources in batches of
# <batch> files (QUON_UNITY_BATCH unless given; one translation unit each)
# when QUON_UNITY_BUILD is on: the headers every file of a component includes
# are parsed, and their inline functions and templates compiled, once per batch
# instead of once per file. A file that can't share a unit with others sets the
# source property SKIP_UNITY_BUILD_INCLUSION.
function(quon_unity target)
  if(QUON_UNITY_BUILD)
    set(_batch ${QUON_UNITY_BATCH})
    if(ARGC GREATER 1)
      set(_batch ${ARGV1})
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${_batch})
  endif()
endfunction()

# quon_component(<name> [DEPS <targets>...] [PRIVATE_DEPS <targets>...]
#                [TEST_DEPS <targets>...])
#
# Declares the static library quon_<name> from the .cpp files of the calling
# folder (the *_test.cpp files excluded; an interface library when there are
# none) and, when tests are on, the test
# executable quon_<name>_tests from the *_test.cpp files beside them.
# Each <tool>_tool.cpp beside them becomes the executable quon_<tool> (a small
# command-line tool for tests and debugging), linked with the library, unless
# QUON_BUILD_TOOLS is off.
# DEPS are what the component's headers need (linked PUBLIC); PRIVATE_DEPS
# what only its sources use. Helpers for tests live in <name>/testing/ and are
# included by tests only.
# Includes are rooted at engine/, so a header is reached as "<name>/file.hpp".
# Every quon_* target of DEPS and PRIVATE_DEPS must be declared already: a
# component's folder comes after those of the components it links
# (engine/CMakeLists.txt), so the order of the folders is the link order.
# With QUON_UNITY_BUILD the library's and the tests' sources are compiled in
# batches (quon_unity()), so file-local names must be unique in a component.
function(quon_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;EXTRA_SOURCES" ${ARGN})
  foreach(dep IN LISTS ARG_DEPS ARG_PRIVATE_DEPS)
    if(dep MATCHES "^quon_" AND NOT TARGET ${dep})
      message(FATAL_ERROR "quon_${name} links ${dep}, which is not declared yet: add its folder above this one")
    endif()
  endforeach()
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(_lib_sources)
  set(_test_sources)
  set(_tool_sources)
  foreach(f IN LISTS _all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND _test_sources ${f})
    elseif(f MATCHES "_tool\\.cpp$")
      list(APPEND _tool_sources ${f})
    else()
      list(APPEND _lib_sources ${f})
    endif()
  endforeach()
  if(_lib_sources OR ARG_EXTRA_SOURCES)
    add_library(quon_${name} STATIC ${_lib_sources} ${ARG_EXTRA_SOURCES})
    target_include_directories(quon_${name} PUBLIC ${QUON_ENGINE_DIR})
    target_link_libraries(quon_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    quon_unity(quon_${name})
  else()
    # Headers only: a leaf of value types.
    add_library(quon_${name} INTERFACE)
    target_include_directories(quon_${name} INTERFACE ${QUON_ENGINE_DIR})
    target_link_libraries(quon_${name} INTERFACE ${ARG_DEPS})
  endif()
  if(QUON_BUILD_TOOLS)
    foreach(t IN LISTS _tool_sources)
      get_filename_component(_tool ${t} NAME_WE)
      string(REGEX REPLACE "_tool$" "" _tool ${_tool})
      add_executable(quon_${_tool} ${t})
      target_link_libraries(quon_${_tool} PRIVATE quon_${name})
    endforeach()
  endif()
  if(QUON_BUILD_TESTS AND _test_sources)
    add_executable(quon_${name}_tests ${_test_sources})
    target_link_libraries(quon_${name}_tests PRIVATE quon_${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    quon_unity(quon_${name}_tests ${QUON_UNITY_TEST_BATCH})
    if(QUON_SANITIZE)
      # ctest starts the executable once per test. Built as a position-
      # independent executable, the sanitizers' instrumented globals leave it
      # millions of relative relocations, which the loader applies at every
      # start: half of a short test's time, in page faults on its 100 MB of
      # data. A test executable is never loaded at another address on purpose.
      target_link_options(quon_${name}_tests PRIVATE -no-pie)
      # The checks UndefinedBehaviorSanitizer puts on every pointer use
      # (null, alignment, dynamic type) make a quarter of a test unit's
      # compile time at -O0, mostly on gtest's and gmock's code. The tests'
      # own sources go without them; the libraries they test keep every
      # check, and a null dereference in a test still stops at
      # AddressSanitizer's report.
      target_compile_options(quon_${name}_tests PRIVATE -fno-sanitize=null,alignment,vptr)
    endif()
    gtest_discover_tests(quon_${name}_tests
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES ENVIRONMENT "QUON_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
