# zelt_folder_library(<name> [DEPS <targets>...] [TEST_DEPS ...] [EXCLUDE <files>...])
# Builds every *.cc of the calling folder except *_test.cc (and EXCLUDE) into the static
# library <name>, and every *_test.cc into the test program <name>_test,
# registered with CTest (label "unit") and built by the target zelt_unit_tests.
# Files are globbed so that a new source or test file needs no edit of a
# shared list.
# zelt_unit_tests: every folder's test program, for a build that runs only
# those (scripts/test-clang.sh).
add_custom_target(zelt_unit_tests)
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
    zelt_discover_tests(${name}_test TIMEOUT 300 LABELS unit)
    add_dependencies(zelt_unit_tests ${name}_test)
  endif()
endfunction()

# zelt_discover_tests(<target> TIMEOUT <seconds> [SERIAL] [LABELS <label>...])
# Registers the GoogleTest cases of <target> with CTest. Suites named Sql* or
# Pg* talk to the test PostgreSQL server: they require the fixture
# zelt_postgres (scripts/start-test-postgres.sh, run once per ctest run).
# SERIAL: each case runs alone (floods and measurements of a process).
# LABELS: for `ctest -L`; the folders' own test programs are labelled
# "unit", which the clang stage of scripts/test.sh runs.
set(ZELT_POSTGRES_TESTS "Sql*:Pg*")
function(zelt_discover_tests target)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "LABELS" ${ARGN})
  set(serial)
  if(ARG_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  set(labels)
  if(ARG_LABELS)
    set(labels LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 TEST_FILTER "-${ZELT_POSTGRES_TESTS}"
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${serial} ${labels})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 TEST_FILTER "${ZELT_POSTGRES_TESTS}"
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT} FIXTURES_REQUIRED zelt_postgres ${serial}
                                  ${labels})
endfunction()

include(GoogleTest)
