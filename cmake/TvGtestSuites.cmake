# Run by ctest before the tests (a test include file that tv_add_gtest writes under
# TV_GTEST_PER_SUITE): one test a GoogleTest suite of TV_PROGRAM, named <TV_NAME>:<suite>, which
# runs that suite's cases in one process. The program's suite list is kept beside it and asked for
# again only when the program changed. A program that cannot list its tests gets a test that
# fails, showing why. Cases named in the environment's TV_GTEST_EXCLUDE ("Suite.Case:...", a
# GoogleTest filter) are left out.
# In: TV_PROGRAM, TV_NAME, TV_WORKDIR, TV_LABELS, TV_ENVIRONMENT, TV_TIMEOUT.
set(listing_file "${TV_PROGRAM}.suites")
if(NOT EXISTS "${listing_file}" OR "${TV_PROGRAM}" IS_NEWER_THAN "${listing_file}")
    set(suites "")
    if(EXISTS "${TV_PROGRAM}")
        execute_process(COMMAND "${TV_PROGRAM}" --gtest_list_tests
                        WORKING_DIRECTORY "${TV_WORKDIR}" TIMEOUT 60
                        OUTPUT_VARIABLE listing ERROR_QUIET RESULT_VARIABLE result)
        if(result EQUAL 0)
            # Suite lines start in the first column and end in a dot ("Suite." or
            # "Prefix/Suite/0.  # TypeParam = ..."); the cases below them are indented.
            string(REGEX MATCHALL "(^|\n)[^ \n#][^ \n]*\\." lines "${listing}")
            foreach(line IN LISTS lines)
                string(REGEX REPLACE "^\n?(.*)\\.$" "\\1" suite "${line}")
                list(APPEND suites "${suite}")
            endforeach()
            file(WRITE "${listing_file}" "${suites}")
        endif()
    endif()
else()
    file(READ "${listing_file}" suites)
endif()
if(NOT suites)
    add_test("${TV_NAME}:listing" "${TV_PROGRAM}" --gtest_list_tests)
    set_tests_properties("${TV_NAME}:listing" PROPERTIES LABELS "${TV_LABELS}"
                         WORKING_DIRECTORY "${TV_WORKDIR}" ENVIRONMENT "${TV_ENVIRONMENT}")
    return()
endif()
set(excluded "")
if(NOT "$ENV{TV_GTEST_EXCLUDE}" STREQUAL "")
    set(excluded "-$ENV{TV_GTEST_EXCLUDE}")
endif()
foreach(suite IN LISTS suites)
    add_test("${TV_NAME}:${suite}" "${TV_PROGRAM}" "--gtest_filter=${suite}.*${excluded}")
    set_tests_properties("${TV_NAME}:${suite}" PROPERTIES LABELS "${TV_LABELS}" TIMEOUT ${TV_TIMEOUT}
                         WORKING_DIRECTORY "${TV_WORKDIR}" ENVIRONMENT "${TV_ENVIRONMENT}")
endforeach()
