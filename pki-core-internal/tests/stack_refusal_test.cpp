// A push that OpenSSL refuses (its allocator fails) frees the pushed item before the exception
// leaves. Own main: OpenSSL's allocator can only be replaced before its first allocation.
#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/x509v3.h>

#include <cstdlib>

#include "OpensslStack.h"

namespace {

bool g_failAllocations = false;
int g_freed = 0;

void* failingMalloc(size_t size, const char*, int) {
    return g_failAllocations ? nullptr : std::malloc(size);
}
void* failingRealloc(void* pointer, size_t size, const char*, int) {
    return g_failAllocations ? nullptr : std::realloc(pointer, size);
}
void plainFree(void* pointer, const char*, int) {
    std::free(pointer);
}

void countFree(X509_EXTENSION* extension) {
    ++g_freed;
    X509_EXTENSION_free(extension);
}

}  // namespace

TEST(StackRefusalTest, RefusedItemIsFreed) {
    Openssl::Stack<X509_EXTENSION> stack(countFree);
    X509_EXTENSION* item = X509_EXTENSION_new();
    ASSERT_NE(item, nullptr);
    g_failAllocations = true;
    EXPECT_THROW(stack.push(item), OpensslException);
    g_failAllocations = false;
    EXPECT_EQ(g_freed, 1);
    EXPECT_EQ(stack.size(), 0);
}

int main(int argc, char** argv) {
    if (CRYPTO_set_mem_functions(failingMalloc, failingRealloc, plainFree) != 1) {
        return 2;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
