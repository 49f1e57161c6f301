/* The first step of every program of the project (and of the tools its tests run), in C and C++,
 * and of the token module and the engines in programs not ours: descriptors 0, 1 and 2 made sure
 * to be open before the program opens any file. A browser or a shell may start a program with one
 * of them closed; the first file the program opened would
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
 * writing), and answers which were closed, or -1 when one could not be opened. For a library that
 * programs not ours load (the token module, the engines), at its first call, since any file it
 * opened could take a standard descriptor's place: a number another thread took meanwhile counts
 * as open. */
static inline int tv_open_closed_standard_descriptors(void) {
    int closed = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        /* The lowest free number is taken: this one, unless another thread took it first. */
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened < 0) {
            return -1;
        }
        if (opened != fd) {
            close(opened);
            continue;
        }
        closed |= 1 << fd;
    }
    return closed;
}

/* The same as a program's first step: one that cannot (no /dev/null) ends at once with status 1,
 * telling so on standard error when that is open. */
static inline int tv_open_standard_descriptors(void) {
    const int closed = tv_open_closed_standard_descriptors();
    if (closed < 0) {
        static const char kProblem[] = "cannot open /dev/null for a closed standard descriptor\n";
        if (fcntl(2, F_GETFD) != -1 && write(2, kProblem, sizeof kProblem - 1) < 0) {
            /* nowhere else to tell it */
        }
        _exit(1);
    }
    return closed;
}
