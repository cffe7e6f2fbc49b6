# zw_library(<name> DEPS <libs...> [PRIVATE <libs...>]): a static library of
# every .cpp in the current folder; headers are included as
# "<folder>/<file>.hpp" from lib/. DEPS reach the library's users (its headers
# include them); PRIVATE ones serve its own sources only (users still link
# them, but see neither their headers nor their definitions).
function(zw_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    # A folder not filled yet still gives a target, so dependants link.
    set(srcs ${PROJECT_BINARY_DIR}/empty.cpp)
    file(WRITE ${srcs} "")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/lib ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  if(ARG_PRIVATE)
    target_link_libraries(${name} PRIVATE ${ARG_PRIVATE})
  endif()
endfunction()

# Header-only helpers of the tests that the benchmarks and the fuzz seed
# writer share (such as the small vector-tile writer), included as
# "<folder>/<file>.hpp" from tests/.
add_library(zw_test_helpers INTERFACE)
target_include_directories(zw_test_helpers INTERFACE ${PROJECT_SOURCE_DIR}/tests)

# zw_test(<name> DIR <folder> DEPS <libs...>): one test program of every .cpp
# in tests/<folder>, each test case registered with CTest.
function(zw_test name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} zw_testsupport GTest::gtest GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ZW_TEST_TMP=${PROJECT_BINARY_DIR}/test-tmp")
endfunction()
