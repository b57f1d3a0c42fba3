# velmor_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [COST <seconds>])
# One GoogleTest executable; every test case becomes a ctest test. COST,
# for a program with a long case, has its cases start first even on a first
# run (ctest's own record of times, once it has one, takes over).
include(GoogleTest)
function(velmor_test name)
  cmake_parse_arguments(VT "" "COST" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT VT_SOURCES)
    return()
  endif()
  add_executable(${name} ${VT_SOURCES})
  target_link_libraries(${name} PRIVATE ${VT_LIBS} velmor_test_main GTest::gtest GTest::gmock)
  set(props "")
  if(VT_LABELS)
    list(APPEND props LABELS "${VT_LABELS}")
  endif()
  if(VT_COST)
    list(APPEND props COST ${VT_COST})
  endif()
  if(props)
    set(props PROPERTIES ${props})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${props})
endfunction()

# Tests that bind the fixed ports of the port table (20000-20010). Where this
# configure can make network namespaces (as root, with unshare permitted),
# each such test runs in one of its own through scripts/in_private_network,
# listing included, so they all run side by side and never meet another
# run's servers. Elsewhere they keep to one at a time (SERIAL) or take the
# one lock of the fixed ports. VELMOR_TEST_NAMESPACES=ON or OFF overrides the
# probe.
set(VELMOR_TEST_NAMESPACES AUTO CACHE STRING "Fixed-port tests each in a network namespace of its own: AUTO, ON or OFF")
set(VELMOR_PRIVATE_NETWORK ${CMAKE_CURRENT_LIST_DIR}/../scripts/in_private_network)
cmake_path(NORMAL_PATH VELMOR_PRIVATE_NETWORK)
if(VELMOR_TEST_NAMESPACES STREQUAL "AUTO")
  execute_process(COMMAND ${VELMOR_PRIVATE_NETWORK} true RESULT_VARIABLE velmor_namespace_probe OUTPUT_QUIET ERROR_QUIET)
  if(velmor_namespace_probe EQUAL 0)
    set(velmor_namespaces ON)
  else()
    set(velmor_namespaces OFF)
  endif()
else()
  set(velmor_namespaces ${VELMOR_TEST_NAMESPACES})
endif()
if(velmor_namespaces)
  message(STATUS "Fixed-port tests: each in a network namespace of its own, side by side")
else()
  message(STATUS "Fixed-port tests: one at a time (no network namespaces here)")
endif()

# The ctest properties of a fixed-port test, in `out`, from the arguments of
# either helper below (the others are left to it): RUN_SERIAL (SERIAL) or
# the fixed ports' lock without namespaces; PROCESSORS <n>, so that the
# heaviest do not all run at once, and COST <seconds>, so that the longest
# start first even on a first run (ctest's own record of times, once it has
# one, takes over).
function(velmor_fixed_port_properties out)
  cmake_parse_arguments(FP "SERIAL" "PROCESSORS;COST;FILTER" "COMMAND;PROPERTIES" ${ARGN})
  set(props "")
  if(NOT velmor_namespaces)
    if(FP_SERIAL)
      list(APPEND props RUN_SERIAL TRUE)
    else()
      list(APPEND props RESOURCE_LOCK fixed_ports)
    endif()
  endif()
  if(FP_PROCESSORS)
    list(APPEND props PROCESSORS ${FP_PROCESSORS})
  endif()
  if(FP_COST)
    list(APPEND props COST ${FP_COST})
  endif()
  set(${out} ${props} PARENT_SCOPE)
endfunction()

# velmor_fixed_port_tests(<target> [SERIAL] [PROCESSORS <n>] [COST <seconds>] [FILTER <gtest filter>]
#                         [PROPERTIES <ctest properties...>])
# Discovers the GoogleTest cases of <target> (those the filter takes, when
# given: a target may be listed more than once, its cases parted by filters
# that give them different properties) as fixed-port tests.
function(velmor_fixed_port_tests target)
  cmake_parse_arguments(FP "SERIAL" "PROCESSORS;COST;FILTER" "PROPERTIES" ${ARGN})
  velmor_fixed_port_properties(props ${ARGN})
  if(velmor_namespaces)
    # gtest_discover_tests lists and runs the cases through the emulator.
    set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${VELMOR_PRIVATE_NETWORK})
  endif()
  set(filter "")
  if(FP_FILTER)
    set(filter TEST_FILTER ${FP_FILTER})
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 ${filter} PROPERTIES ${FP_PROPERTIES} ${props})
endfunction()

# velmor_fixed_port_test(<name> [SERIAL] [PROCESSORS <n>] [COST <seconds>] COMMAND <command...> [PROPERTIES <ctest properties...>])
# One ctest test of a plain command that binds fixed ports.
function(velmor_fixed_port_test name)
  cmake_parse_arguments(FP "SERIAL" "PROCESSORS;COST" "COMMAND;PROPERTIES" ${ARGN})
  velmor_fixed_port_properties(props ${ARGN})
  set(wrapper "")
  if(velmor_namespaces)
    set(wrapper ${VELMOR_PRIVATE_NETWORK})
  endif()
  add_test(NAME ${name} COMMAND ${wrapper} ${FP_COMMAND})
  set_tests_properties(${name} PROPERTIES ${FP_PROPERTIES} ${props})
endfunction()
