/* The first step of every program of the project (and of the tools its tests run), in C and C++:
 * descriptors 0, 1 and 2 made sure to be open before the program opens any file. A browser or a
 * shell may start a program with one of them closed; the first file the program opened would
 * then take its number and get what is written to standard output or error (a module's warning
 * inside a signature), or be read as standard input. */
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

/* The bits of tv_open_standard_descriptors' answer: the descriptors it found closed. */
enum {
    TV_STANDARD_INPUT_WAS_CLOSED = 1,
    TV_STANDARD_OUTPUT_WAS_CLOSED = 2,
    TV_STANDARD_ERROR_WAS_CLOSED = 4
};

/* Opens each of descriptors 0, 1 and 2 that is closed on /dev/null (0 for reading, 1 and 2 for
 * writing), and answers which were closed. A program that cannot (no /dev/null) ends at once
 * with status 1, telling so on standard error when that is open: any file it opened could take
 * a standard descriptor's place. */
static inline int tv_open_standard_descriptors(void) {
    int closed = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        /* The lowest free number is taken: this one, as those below it are open by now. */
        if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd) {
            static const char kProblem[] =
                "cannot open /dev/null for a closed standard descriptor\n";
            if (fd != 2 && write(2, kProblem, sizeof kProblem - 1) < 0) {
                /* nowhere else to tell it */
            }
            _exit(1);
        }
        closed |= 1 << fd;
    }
    return closed;
}
