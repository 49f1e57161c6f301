# libFuzzer targets beside the parsers of outside input.
#
# tv_add_fuzzer(<name> SOURCES ... [LIBS ...] CORPUS <dir> [DICT <file>] [RUNS n])
#   In a fuzzing build (TV_FUZZ=ON, clang): a libFuzzer program <name> and a test "fuzz_<name>"
#   (label fuzz) that runs it RUNS times (default 2000) from the seed corpus.
#   In every other build: the same entry point linked to a replay driver, and a test
#   "fuzz_<name>_corpus" (label unit) that feeds it each file of the corpus, so the seeds and the
#   regression inputs found later run under GCC, its sanitizers and TSan too.
# DICT names a libFuzzer dictionary (the input's keywords and magic values), used by the short
# run and by scripts/fuzz.sh. Every fuzzer is also a dependency of the target "fuzzers".

set(TV_FUZZ_SUPPORT_DIR ${CMAKE_SOURCE_DIR}/tests/fuzz)
if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
endif()
# The replay driver of a build that is not a fuzzing build, compiled once for every target.
if(NOT TV_FUZZ AND NOT TARGET tv_fuzz_replay_main)
    add_library(tv_fuzz_replay_main OBJECT ${TV_FUZZ_SUPPORT_DIR}/replay-main.cpp)
    if(TV_TEST_OPT)
        target_compile_options(tv_fuzz_replay_main PRIVATE ${TV_TEST_OPT})
    endif()
endif()

function(tv_add_fuzzer name)
    cmake_parse_arguments(ARG "" "CORPUS;RUNS;DICT" "SOURCES;LIBS" ${ARGN})
    if(NOT ARG_CORPUS)
        message(FATAL_ERROR "tv_add_fuzzer(${name}): CORPUS is required")
    endif()
    get_filename_component(corpus ${ARG_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set(dict "")
    if(ARG_DICT)
        get_filename_component(dict ${ARG_DICT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    endif()
    if(NOT ARG_RUNS)
        set(ARG_RUNS 2000)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
    target_include_directories(${name} PRIVATE ${TV_FUZZ_SUPPORT_DIR})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} Threads::Threads)
    add_dependencies(fuzzers ${name})
    set(environment "TV_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp;TV_BUILD_DIR=${CMAKE_BINARY_DIR};TV_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
    if(TV_FUZZ AND TV_ASAN_RUNTIME)
        # With the shared sanitizer runtime, -fsanitize=fuzzer would put libstdc++ ahead of it in
        # the program's libraries (the runtime must come first): libFuzzer is linked by hand.
        target_link_libraries(${name} PRIVATE
                              ${TV_ASAN_RUNTIME_DIR}/libclang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}.a)
    elseif(TV_FUZZ)
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    endif()
    # The target's own sources (the stage that feeds the input in): the test code's level. In a
    # fuzzing tree they keep coverage, and -O0 halves their compile time (the GoogleMock stand-ins).
    if(TV_TEST_OPT)
        target_compile_options(${name} PRIVATE ${TV_TEST_OPT})
    endif()
    if(TV_FUZZ)
        add_test(NAME fuzz_${name}
                 COMMAND ${TV_FUZZ_SUPPORT_DIR}/run-fuzzer.sh $<TARGET_FILE:${name}> ${corpus} ${ARG_RUNS} ${dict})
        set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 300 ENVIRONMENT "${environment}")
    else()
        target_sources(${name} PRIVATE $<TARGET_OBJECTS:tv_fuzz_replay_main>)
        add_test(NAME fuzz_${name}_corpus COMMAND $<TARGET_FILE:${name}> ${corpus})
        set_tests_properties(fuzz_${name}_corpus PROPERTIES LABELS unit TIMEOUT 300 ENVIRONMENT "${environment}")
    endif()
    # scripts/fuzz.sh finds each target and its corpus here.
    set_property(GLOBAL APPEND PROPERTY TV_FUZZERS "${name}=$<TARGET_FILE:${name}>=${corpus}=${dict}")
endfunction()

# Writes the list of fuzzers (name=program=corpus=dictionary, one a line) for scripts/fuzz.sh.
function(tv_write_fuzzer_list)
    get_property(list GLOBAL PROPERTY TV_FUZZERS)
    string(REPLACE ";" "\n" text "${list}")
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers.txt CONTENT "${text}\n")
endfunction()
