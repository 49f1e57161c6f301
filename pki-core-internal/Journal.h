// Journal: a token's journal and the signature of its digest by a journal key, as the core's
// journal operation hands them to the page; both empty when the journal is empty.
#pragma once

#include <vector>

struct Journal {
    std::vector<unsigned char> journal;
    std::vector<unsigned char> signature;
};
