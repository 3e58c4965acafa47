# kd_add_test(<name> SOURCES <file>... LIBS <target>...
#             [LABELS gpu|display...] [LOCKS <resource>] [SHADERS <file>...]
#             [INCLUDES <dir>...] [DEFINITIONS <def>...] [DEPENDS <target>...])
#
# One test program: GoogleTest's main, the project's warnings, each test case
# registered with CTest under the given labels. Programs labelled gpu or display
# keep the Vulkan drivers resident (the leak checker can then name the drivers'
# memory); display programs also carry the session-bus leak suppression, since
# every SDL window opens that connection. Tests sharing a resource (the X
# clipboard) name it in LOCKS and never run at the same time.
# How much slower a sanitized build's tests may take, and their time limit.
set(KD_SANITIZE_TIME_SCALE 4)
set(KD_SANITIZE_TEST_TIMEOUT 2400)
set(KD_TEST_SUPPORT_SOURCES_GPU ${CMAKE_SOURCE_DIR}/platform/gpu/tests/keep_drivers_loaded.cpp)
set(KD_TEST_SUPPORT_SOURCES_DISPLAY ${CMAKE_SOURCE_DIR}/platform/window/tests/display/session_bus_leaks.cpp)

function(kd_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 T "" "" "SOURCES;LIBS;LABELS;LOCKS;SHADERS;INCLUDES;DEFINITIONS;DEPENDS")
  if(NOT T_SOURCES)
    message(FATAL_ERROR "kd_add_test(${name}): no SOURCES")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock)
  # Vulkan and SDL structures are filled by designated fields; the rest stay zero.
  target_compile_options(${name} PRIVATE -Wno-missing-field-initializers)
  if("gpu" IN_LIST T_LABELS OR "display" IN_LIST T_LABELS)
    target_sources(${name} PRIVATE ${KD_TEST_SUPPORT_SOURCES_GPU})
  endif()
  if("display" IN_LIST T_LABELS)
    target_sources(${name} PRIVATE ${KD_TEST_SUPPORT_SOURCES_DISPLAY})
  endif()
  if(T_INCLUDES)
    target_include_directories(${name} PRIVATE ${T_INCLUDES})
  endif()
  if(T_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${T_DEFINITIONS})
  endif()
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  if(T_SHADERS)
    kd_add_shaders(${name} ${T_SHADERS})
  endif()
  set(properties LABELS "${T_LABELS}")
  if(KD_SANITIZE)
    # A sanitized build runs several times slower: every wait inside a test,
    # and the test's own time limit, stretch by the same factor.
    # With no session bus to reach, SDL's bus library forks a launcher; the
    # child allocates before it execs, and the sanitizer's allocator, locked by
    # another thread at the fork, then never returns: the window never opens.
    # An address that fails at once means no fork.
    # (A property of its own: discovery would split a list of two variables.)
    list(APPEND properties ENVIRONMENT "KD_TEST_TIME_SCALE=${KD_SANITIZE_TIME_SCALE}"
         ENVIRONMENT_MODIFICATION "DBUS_SESSION_BUS_ADDRESS=set:unix:path=/nonexistent/kd-no-session-bus"
         TIMEOUT "${KD_SANITIZE_TEST_TIMEOUT}")
  endif()
  if(T_LOCKS)
    # Test discovery flattens a list of locks into property names of their own.
    list(LENGTH T_LOCKS lock_count)
    if(lock_count GREATER 1)
      message(FATAL_ERROR "kd_add_test(${name}): one lock only, got ${T_LOCKS}")
    endif()
    list(APPEND properties RESOURCE_LOCK "${T_LOCKS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
