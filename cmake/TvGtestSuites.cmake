# Run by ctest before the tests (a test include file that tv_add_gtest writes under
# TV_GTEST_PER_SUITE): one test a GoogleTest suite of TV_PROGRAM, named <TV_NAME>:<suite>, which
# runs that suite's cases in one process. The program's suite list is kept beside it and asked for
# again only when the program changed. A program whose suites cannot be listed runs whole, as the
# one test <TV_NAME>, so that none of its cases goes missing. Cases named in the environment's
# TV_GTEST_EXCLUDE ("Suite.Case:...", a GoogleTest filter) are left out.
# In: TV_PROGRAM, TV_NAME, TV_WORKDIR, TV_LABELS, TV_ENVIRONMENT, TV_TIMEOUT.
set(listing_file "${TV_PROGRAM}.suites")
set(suites "")
if(NOT EXISTS "${listing_file}" OR "${TV_PROGRAM}" IS_NEWER_THAN "${listing_file}")
    if(EXISTS "${TV_PROGRAM}")
        # The flag, not a GTEST_FILTER the caller may have set, decides what is listed.
        execute_process(COMMAND "${TV_PROGRAM}" --gtest_list_tests --gtest_filter=*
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
            if(NOT suites STREQUAL "")
                # Written whole, then renamed: another ctest never reads half a list.
                file(WRITE "${listing_file}.tmp" "${suites}")
                file(RENAME "${listing_file}.tmp" "${listing_file}")
            endif()
        endif()
    endif()
else()
    file(READ "${listing_file}" suites)
endif()
set(excluded "")
if(NOT "$ENV{TV_GTEST_EXCLUDE}" STREQUAL "")
    set(excluded "-$ENV{TV_GTEST_EXCLUDE}")
endif()
if(suites STREQUAL "")
    add_test("${TV_NAME}" "${TV_PROGRAM}" "--gtest_filter=*${excluded}")
    set_tests_properties("${TV_NAME}" PROPERTIES LABELS "${TV_LABELS}" TIMEOUT ${TV_TIMEOUT}
                         WORKING_DIRECTORY "${TV_WORKDIR}" ENVIRONMENT "${TV_ENVIRONMENT}")
    return()
endif()
foreach(suite IN LISTS suites)
    add_test("${TV_NAME}:${suite}" "${TV_PROGRAM}" "--gtest_filter=${suite}.*${excluded}")
    set_tests_properties("${TV_NAME}:${suite}" PROPERTIES LABELS "${TV_LABELS}" TIMEOUT ${TV_TIMEOUT}
                         WORKING_DIRECTORY "${TV_WORKDIR}" ENVIRONMENT "${TV_ENVIRONMENT}")
endforeach()
