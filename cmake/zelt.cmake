# zelt_folder_library(<name> [DEPS <targets>...] [TEST_DEPS ...] [EXCLUDE <files>...])
# Builds every *.cc of the calling folder except *_test.cc (and EXCLUDE) into the static
# library <name>, and every *_test.cc into the test program <name>_test,
# registered with CTest. Files are globbed so that a new source or test file
# needs no edit of a shared list.
function(zelt_folder_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    zelt_discover_tests(${name}_test TIMEOUT 300)
  endif()
endfunction()

# zelt_discover_tests(<target> TIMEOUT <seconds>)
# Registers the GoogleTest cases of <target> with CTest. Suites named Sql* or
# Pg* talk to the test PostgreSQL server: they require the fixture
# zelt_postgres (scripts/start-test-postgres.sh, run once per ctest run).
set(ZELT_POSTGRES_TESTS "Sql*:Pg*")
function(zelt_discover_tests target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "" ${ARGN})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 TEST_FILTER "-${ZELT_POSTGRES_TESTS}"
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 TEST_FILTER "${ZELT_POSTGRES_TESTS}"
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT} FIXTURES_REQUIRED zelt_postgres)
endfunction()

include(GoogleTest)
