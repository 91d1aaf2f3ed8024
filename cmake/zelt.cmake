# zelt_folder_library(<name> [DEPS <targets>...] [TEST_DEPS ...] [EXCLUDE <files>...])
# Builds every *.cc of the calling folder except *_test.cc (and EXCLUDE) into the static
# library <name>, and every *_test.cc into the test program <name>_test,
# registered with CTest (label "unit") and built by the target zelt_unit_tests.
# Files are globbed so that a new source or test file needs no edit of a
# shared list.
# zelt_unit_tests: every folder's test program, for a build that runs only
# those (ninja zelt_unit_tests && ctest -L unit).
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

include(${CMAKE_CURRENT_LIST_DIR}/test_labels.cmake)

# zelt_label_discovered(<target> LABELS <labels>... LISTS <variables>...)
# Labels the GoogleTest cases that gtest_discover_tests put in the TEST_LIST
# <variables> (zelt_label_tests, cmake/test_labels.cmake). The names exist
# only when CTest reads the directory, after the discovered tests: the
# labelling is a CTest include file of its own, read after theirs.
function(zelt_label_discovered target)
  cmake_parse_arguments(ARG "" "" "LABELS;LISTS" ${ARGN})
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  set(names)
  foreach(list IN LISTS ARG_LISTS)
    string(APPEND names " \${${list}}")
  endforeach()
  file(WRITE "${file}" "include(\"${PROJECT_SOURCE_DIR}/cmake/test_labels.cmake\")\n"
                       "zelt_label_tests(\"${ARG_LABELS}\"${names})\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# zelt_discover_tests(<target> TIMEOUT <seconds> LABELS <labels>... [SERIAL])
# Registers the GoogleTest cases of <target> with CTest, labelled <labels>
# and by name (cmake/test_labels.cmake). Suites named Sql* or Pg* talk to
# the test PostgreSQL server: they require the fixture zelt_postgres
# (scripts/start-test-postgres.sh, run once per ctest run).
# SERIAL: each case runs alone (floods and measurements of a process).
# The folders' own test programs are labelled "unit", which the clang stage
# of scripts/test.sh runs.
set(ZELT_POSTGRES_TESTS "Sql*:Pg*")
function(zelt_discover_tests target)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "LABELS" ${ARGN})
  set(serial)
  if(ARG_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 TEST_FILTER "-${ZELT_POSTGRES_TESTS}"
                       TEST_LIST ${target}_local_tests
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT} ${serial})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 TEST_FILTER "${ZELT_POSTGRES_TESTS}"
                       TEST_LIST ${target}_postgres_tests
                       PROPERTIES TIMEOUT ${ARG_TIMEOUT} FIXTURES_REQUIRED zelt_postgres ${serial})
  zelt_label_discovered(${target} LABELS ${ARG_LABELS}
                        LISTS ${target}_local_tests ${target}_postgres_tests)
endfunction()

include(GoogleTest)
