# Helpers that register GoogleTest suites and benchmarks with labels.
include(GoogleTest)

# TV_TEST_OPT: an optimisation flag for test code alone (every target defined in a tests/ folder,
# and the fuzz targets' own sources), the code under test keeping the build's level. The
# GoogleMock-heavy suites compile in half the time at -O1 and in a quarter under the sanitizers
# at -O0 (scripts/test.sh).
set(TV_TEST_OPT "" CACHE STRING "Optimisation flag for test code only (e.g. -O0); empty keeps the build's")
# TV_TEST_PCH (the sanitizer tree of scripts/test.sh): the test programs share one precompiled
# GoogleTest and GoogleMock (tests/support), which each test file would otherwise parse anew. With
# clang that saves about a third of the test files' compile time; GCC reads the whole header into every
# file, which costs as much system time as it saves.
option(TV_TEST_PCH "Share one precompiled GoogleTest header among the test programs" OFF)

# Test code: TV_TEST_OPT, and no libFuzzer coverage in a fuzzing tree (only the code a fuzzer
# drives needs it; on test code it triples the compile time).
function(tv_test_code_options target)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
        return()
    endif()
    if(TV_TEST_OPT)
        target_compile_options(${target} PRIVATE ${TV_TEST_OPT})
    endif()
    if(TV_FUZZ)
        target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
    endif()
    # Test files share helper names freely; each stays its own unit.
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
    if(TV_TEST_PCH AND type STREQUAL "EXECUTABLE" AND NOT target STREQUAL "tv_test_pch")
        get_target_property(libraries ${target} LINK_LIBRARIES)
        if("${libraries}" MATCHES "GTest::")
            target_precompile_headers(${target} REUSE_FROM tv_test_pch)
        endif()
    endif()
endfunction()

# Gives every target defined in a tests/ folder below `dir` the test code's options; called once,
# after every folder is added.
function(tv_apply_test_code_options dir)
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${dir})
    if("/${relative}/" MATCHES "/tests/")
        get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
        foreach(target IN LISTS targets)
            tv_test_code_options(${target})
        endforeach()
    endif()
    get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(subdirectory IN LISTS subdirectories)
        tv_apply_test_code_options(${subdirectory})
    endforeach()
endfunction()

# What every test runs with. The user's config and state homes point into the test folder: code
# that keeps per-user files there (the plug-ins' PIN cache and logs) never touches the real home in
# a test. Software tokens made by tests derive their PIN keys with a cheap PBKDF2 count (real
# tokens take a slow one), so that logins cost milliseconds.
# The folder is made here, open to other users: tests run as root drop to nobody for what root
# cannot show (unreadable and read-only files), and nobody must reach their folders. Left to the
# first test, it could be made 0700 by the token's own folder creation.
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/test-tmp")
file(CHMOD "${CMAKE_BINARY_DIR}/test-tmp" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE
     OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(TV_TEST_ENVIRONMENT "TV_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp;TV_BUILD_DIR=${CMAKE_BINARY_DIR};TV_SOURCE_DIR=${CMAKE_SOURCE_DIR};XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/test-tmp/xdg-config;XDG_STATE_HOME=${CMAKE_BINARY_DIR}/test-tmp/xdg-state;TV_SOFTTOKEN_KDF_ITERATIONS=1000")

# TV_GTEST_PER_SUITE (the Release and ASan+UBSan trees of scripts/test.sh): each GoogleTest suite
# is one CTest test, <program>:<suite>, its cases run in one process as GoogleTest runs them, so a
# suite's set-up (a PKI, a token, servers) runs once, not once a case. Otherwise (a developer's
# build, the ThreadSanitizer tree) every case is a test of its own, run in its own process.
option(TV_GTEST_PER_SUITE "Register each GoogleTest suite as one CTest test" OFF)
set(TV_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TvGtestSuites.cmake)

# tv_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS unit|peer|browser|slow ...] [TIMEOUT s])
# Builds one test executable and registers each of its tests with CTest under the labels (with
# TV_GTEST_PER_SUITE, each suite as one test; TIMEOUT is then the whole suite's).
function(tv_add_gtest name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
    if(NOT ARG_LABELS)
        set(ARG_LABELS unit)
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    if(TV_SANITIZE)
        # Sanitized code runs a few times slower.
        math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3")
    endif()
    add_executable(${name} ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    set(environment "${TV_TEST_ENVIRONMENT}")
    if(ARG_ENVIRONMENT)
        string(APPEND environment ";${ARG_ENVIRONMENT}")
    endif()
    if(TV_GTEST_PER_SUITE)
        set(suites_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
        string(CONCAT content
            "set(TV_PROGRAM [==[$<TARGET_FILE:${name}>]==])\n"
            "set(TV_NAME [==[${name}]==])\n"
            "set(TV_WORKDIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
            "set(TV_LABELS [==[${ARG_LABELS}]==])\n"
            "set(TV_ENVIRONMENT [==[${environment}]==])\n"
            "set(TV_TIMEOUT ${ARG_TIMEOUT})\n"
            "include([==[${TV_GTEST_SUITES_SCRIPT}]==])\n")
        file(GENERATE OUTPUT ${suites_file} CONTENT "${content}")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${suites_file})
        return()
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT ${ARG_TIMEOUT})
    # List-valued properties cannot pass through gtest_discover_tests (they are split into
    # property pairs), so they are set by a script that runs after discovery.
    set(properties_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
    file(WRITE ${properties_file}
        "if(${name}_TESTS)\n"
        "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS [==[${ARG_LABELS}]==]\n"
        "    ENVIRONMENT [==[${environment}]==])\n"
        "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties_file})
endfunction()

# tv_add_script_test(<name> COMMAND ... [LABELS ...]): a shell or python test run as is.
function(tv_add_script_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "COMMAND;LABELS;ENVIRONMENT" ${ARGN})
    if(NOT ARG_LABELS)
        set(ARG_LABELS peer)
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    if(TV_SANITIZE)
        # Sanitized code runs a few times slower.
        math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3")
    endif()
    add_test(NAME ${name} COMMAND ${ARG_COMMAND})
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
        ENVIRONMENT "${TV_TEST_ENVIRONMENT};${ARG_ENVIRONMENT}")
endfunction()

# tv_add_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark program (not a test).
function(tv_add_bench name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    if(NOT benchmark_FOUND)
        return()
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
