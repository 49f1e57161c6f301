// Openssl::Stack<T>: owner of an OpenSSL STACK_OF(T) and of every element in it, lent to OpenSSL
// calls (signer chains, extension lists, policies) without giving up ownership. Used across the
// plug-in core.
#pragma once

#include <openssl/safestack.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/throw_exception.hpp>

#include "Exception.h"

namespace Openssl {

// The typed STACK_OF(T) of each element type a Stack holds.
template <typename T>
struct StackOf;
template <>
struct StackOf<X509> {
    using type = STACK_OF(X509);
};
template <>
struct StackOf<X509_EXTENSION> {
    using type = STACK_OF(X509_EXTENSION);
};
template <>
struct StackOf<POLICYINFO> {
    using type = STACK_OF(POLICYINFO);
};
template <>
struct StackOf<X509_CRL> {
    using type = STACK_OF(X509_CRL);
};

template <typename T>
class Stack {
public:
    using Free = void (*)(T*);

    explicit Stack(Free free) : m_stack(OPENSSL_sk_new_null()), m_free(free) {
        if (m_stack == nullptr) {
            BOOST_THROW_EXCEPTION(OpensslException());
        }
    }
    ~Stack() {
        while (OPENSSL_sk_num(m_stack) > 0) {
            m_free(static_cast<T*>(OPENSSL_sk_pop(m_stack)));
        }
        OPENSSL_sk_free(m_stack);
    }
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    // Takes the item; when OpenSSL refuses it, the item is freed before the exception leaves.
    int push(T* item) {
        const int count = OPENSSL_sk_push(m_stack, item);
        if (count <= 0) {
            m_free(item);
            BOOST_THROW_EXCEPTION(OpensslException());
        }
        return count;
    }

    int size() const { return OPENSSL_sk_num(m_stack); }

    // The stack for OpenSSL calls; it stays owned here.
    typename StackOf<T>::type* get() const {
        return reinterpret_cast<typename StackOf<T>::type*>(m_stack);
    }

private:
    OPENSSL_STACK* m_stack;
    Free m_free;
};

}  // namespace Openssl
