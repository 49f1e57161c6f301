# Nothing outside crypt/ reaches the library's private sources: compile commands, CMake files and
# include lines are checked.
tv_add_script_test(tv_crypt_private_headers
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/private_headers_check.py LABELS unit)
