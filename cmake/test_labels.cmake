# The labels of the CTest tests (README, "For contributors"). Each test has
# the label of its program (unit, e2e, reliability) and, by its name, the
# ones below. Read twice: by CMake for the tests it registers itself, and
# by CTest for the GoogleTest cases, whose names are known only once their
# programs are built and listed.

# Needs the test PostgreSQL server (started by the fixture zelt_postgres).
set(ZELT_POSTGRES_TEST_REGEX "^(Sql|Pg|zelt_postgres_start$)")
# Runs code on several threads at once: the ThreadSanitizer stage of
# scripts/test.sh runs these. The window's tests stay out: Qt itself is not
# built with the sanitizer. The file store's cases are parameterized
# (IndexedOrListed/FileStoreTest...), so FileStoreTest\.Concurrent reaches
# none of them: the stage has never run them, and this keeps its set as it
# was. The cache index's cases that run lookups beside its reader thread
# are in.
set(ZELT_TSAN_TEST_REGEX
    "^(Listener|ClientTable|FileStoreTest\\.Concurrent|FileIndexTest\\.(Concurrent|ChangeMadeRightBeforeACallIsSeenWhile|CatchingUp)|FileCacheStoreTest\\.ChangeByHand|ConnectionPool|SqlStoreTest\\.ManyThreads|AccessLogTest\\.Concurrent|RequestHandler|ExpiryTest|ProxyRelayTest\\.ManyClients|ProxyCounters|ClientThreads|FileCacheStoreTest\\.PageServed|SqlCacheRestart|FloodTest\\.Idle|FaultTest|SqlReliability|zelt_postgres)")
# Long, or needs a browser or a display: the floods and the soak, the
# counters past 4 GiB, the 100 MB relay, the window and browser tests (the
# benchmark's page loads too), building and installing the package, and
# what took ten seconds or more on two busy cores (the error pages and the
# counters that wait out the proxy's time-outs, the database restarts).
set(ZELT_SLOW_TEST_REGEX
    "^(FloodTest\\.|LongRunTest\\.(Soak|Counters)|ProxyRelayTest\\.HundredMegabytes|WindowE2eTest\\.|AdminBrowserTest\\.|PageLoadBrowserTest\\.|ProxyPagesTest\\.ErrorPagesByteForByte|ProxyCountersTest\\.EachWayOut|SqlCacheRestart|SqlReliability|package_installs_into_a_scratch_root$)")

# Gives each test named after `labels` those labels plus the ones its name
# earns.
function(zelt_label_tests labels)
  foreach(name IN LISTS ARGN)
    set(all ${labels})
    if(name MATCHES "${ZELT_POSTGRES_TEST_REGEX}")
      list(APPEND all postgres)
    endif()
    if(name MATCHES "${ZELT_TSAN_TEST_REGEX}")
      list(APPEND all tsan)
    endif()
    if(name MATCHES "${ZELT_SLOW_TEST_REGEX}")
      list(APPEND all slow)
    endif()
    set_tests_properties("${name}" PROPERTIES LABELS "${all}")
  endforeach()
endfunction()
