// The checks of every length and count a PKCS#11 module answers, made before anything is read,
// copied, allocated or handed on, with the bounds of each kind of value and of every loop over a
// module's answers. The token access library, both engines and the host's wrapper use these and
// no checks of their own. Each gives CKR_OK or the return value the caller raises; the words of a
// refusal, the same in every program, come with them (named by tv/pkcs11_function_list.h).
#pragma once

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>

namespace tv {
namespace p11 {

// A length or count answered with CKR_OK for an output of `room` bytes or entries. More than the
// room means the module wrote only what fitted, or the list grew since the caller asked for its
// count; CK_UNAVAILABLE_INFORMATION is no length at all. Either is CKR_BUFFER_TOO_SMALL.
constexpr CK_RV checkAnswered(CK_ULONG answered, CK_ULONG room) {
    return answered > room || answered == CK_UNAVAILABLE_INFORMATION ? CKR_BUFFER_TOO_SMALL
                                                                     : CKR_OK;
}

// The same for an output whose size the mechanism or key fixes (a signature, a digest, a derived
// key): any other length is an answer the device cannot give, CKR_DEVICE_ERROR.
constexpr CK_RV checkAnsweredSize(CK_ULONG answered, CK_ULONG room, CK_ULONG size) {
    const CK_RV fits = checkAnswered(answered, room);
    if (fits != CKR_OK) {
        return fits;
    }
    return answered == size ? CKR_OK : CKR_DEVICE_ERROR;
}

// One attribute of a C_GetAttributeValue answered with CKR_OK, `room` being the ulValueLen the
// caller gave: no length is CKR_ATTRIBUTE_TYPE_INVALID, a value past a given buffer
// CKR_BUFFER_TOO_SMALL (a size query, with no buffer, has no room to exceed).
constexpr CK_RV checkAttribute(const CK_ATTRIBUTE& answered, CK_ULONG room) {
    if (answered.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    return answered.pValue != nullptr ? checkAnswered(answered.ulValueLen, room) : CKR_OK;
}

// The second read of a two-call read, into the `room` bytes the first answered: a value now
// longer than that was not written, even when, empty before, it was read without a buffer.
constexpr CK_RV checkAttributeRead(const CK_ATTRIBUTE& answered, CK_ULONG room) {
    const CK_RV rv = checkAttribute(answered, room);
    return rv != CKR_OK ? rv : checkAnswered(answered.ulValueLen, room);
}

// A signature of two numbers, each half of it (GOST's s and r, ECDSA's r and s), of the length
// the key fixes (checked first): both lie between 1 and the curve's order, so a half of zero
// bytes is no signature, as a module that failed without saying so gives, CKR_DEVICE_ERROR.
inline CK_RV checkSignatureHalves(const unsigned char* signature, CK_ULONG length) {
    const auto zero = [](const unsigned char* from, CK_ULONG count) {
        return std::all_of(from, from + count, [](unsigned char byte) { return byte == 0; });
    };
    const CK_ULONG half = length / 2;
    return length == 0 || zero(signature, half) || zero(signature + half, length - half)
               ? CKR_DEVICE_ERROR
               : CKR_OK;
}

// Random bytes from a token are asked for into a zeroed buffer of at least this many bytes: so
// many zero bytes in a row come by chance once in 2^128, so a block of them is a buffer the
// module left untouched or zeroed.
constexpr CK_ULONG kRandomBlock = 16;

// Each block of kRandomBlock bytes of `length` random bytes (at least one block), and the last
// kRandomBlock, must not be all zero: else CKR_DEVICE_ERROR.
inline CK_RV checkRandom(const unsigned char* bytes, CK_ULONG length) {
    if (length < kRandomBlock) {
        return CKR_DEVICE_ERROR;
    }
    const auto zero = [bytes](CK_ULONG from) {
        return std::all_of(bytes + from, bytes + from + kRandomBlock,
                           [](unsigned char byte) { return byte == 0; });
    };
    for (CK_ULONG from = 0; from + kRandomBlock <= length; from += kRandomBlock) {
        if (zero(from)) {
            return CKR_DEVICE_ERROR;
        }
    }
    return zero(length - kRandomBlock) ? CKR_DEVICE_ERROR : CKR_OK;
}

// The bytes of `count` entries of `entrySize` each, for a list whose count the module answered;
// false when the product does not fit in size_t.
constexpr bool entriesSize(CK_ULONG count, size_t entrySize, size_t* bytes) {
    if (entrySize != 0 && count > std::numeric_limits<size_t>::max() / entrySize) {
        return false;
    }
    *bytes = static_cast<size_t>(count) * entrySize;
    return true;
}

// The kinds of value a module announces a length or count of, each with the most this system
// takes: more is no token's answer, and is refused before anything is allocated for it.
enum class Kind {
    Slots,        // slots in a slot list
    Mechanisms,   // mechanisms of a slot
    Profiles,     // the vendor's TLS profile list
    Objects,      // objects found by one search, over all its C_FindObjects
    Id,           // CKA_ID
    Label,        // CKA_LABEL, CKA_APPLICATION
    Certificate,  // a certificate's CKA_VALUE
    Journal,      // the vendor's journal
    Output,       // a signature or decryption: the largest RSA modulus is 2048 bytes
    Value,        // any other attribute's value (public keys, parameters, binary files)
};

constexpr CK_ULONG mostOf(Kind kind) {
    switch (kind) {
        case Kind::Slots:
            return 1024;
        case Kind::Mechanisms:
            return 4096;
        case Kind::Profiles:
            return 256;
        case Kind::Objects:
            return 4096;
        case Kind::Id:
            return 1024;
        case Kind::Label:
            return 4096;
        case Kind::Output:
            return 4096;
        case Kind::Certificate:
        case Kind::Journal:
        case Kind::Value:
            return CK_ULONG{1} << 20;
    }
    return 0;
}

// The kind of an attribute's value, for a read that knows no more than its type.
constexpr Kind kindOf(CK_ATTRIBUTE_TYPE type) {
    return type == CKA_ID                                 ? Kind::Id
           : type == CKA_LABEL || type == CKA_APPLICATION ? Kind::Label
                                                          : Kind::Value;
}

// A length or count of the kind, as announced: more than its most is CKR_DEVICE_ERROR.
constexpr CK_RV checkAnnounced(Kind kind, CK_ULONG length) {
    return length > mostOf(kind) ? CKR_DEVICE_ERROR : CKR_OK;
}

// How often a list is asked for again when it grew between its count and its entries (a token
// put in meanwhile): a module that always says so cannot keep the caller.
constexpr int kListAttempts = 3;

// An answer that says a slot, or the token in it, went away since the slot list was read (a
// reader pulled meanwhile): the slot is left out of what the caller lists, not a failure.
constexpr bool slotGone(CK_RV rv) {
    return rv == CKR_SLOT_ID_INVALID || rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_DEVICE_REMOVED;
}

// The words of the refusals above, after "PKCS#11 module FILE: " (tv::p11::moduleFault). The
// name of a kind comes with its article.
inline const char* nameOf(Kind kind) {
    switch (kind) {
        case Kind::Slots:
            return "a slot count";
        case Kind::Mechanisms:
            return "a mechanism count";
        case Kind::Profiles:
            return "a profile count";
        case Kind::Objects:
            return "a found object count";
        case Kind::Id:
            return "an id";
        case Kind::Label:
            return "a label";
        case Kind::Certificate:
            return "a certificate";
        case Kind::Journal:
            return "a journal";
        case Kind::Output:
            return "an output";
        case Kind::Value:
            return "a value";
    }
    return "a value";
}

// A length or count past the kind's most.
inline std::string pastMost(const char* function, Kind kind, CK_ULONG answered) {
    return std::string(function) + " announced " + nameOf(kind) + " of " +
           std::to_string(answered) + ", more than the " + std::to_string(mostOf(kind)) + " taken";
}

// A count or length answered with CKR_OK past the room the caller gave.
inline std::string pastRoom(const char* function, CK_ULONG answered, CK_ULONG room) {
    return std::string(function) + " answered " +
           (answered == CK_UNAVAILABLE_INFORMATION ? std::string("no length")
                                                   : std::to_string(answered)) +
           " for a room of " + std::to_string(room);
}

// The second call of a two-call read answered CKR_BUFFER_TOO_SMALL for the room the first asked
// for: what it reads grew in between.
inline std::string grewSinceAsked(const char* function) {
    return std::string(function) + " answered CKR_BUFFER_TOO_SMALL for the room it had asked for";
}

// A list that kept growing between its count and its entries.
inline std::string listKeptGrowing(const char* function) {
    return std::string(function) + " answered CKR_BUFFER_TOO_SMALL " +
           std::to_string(kListAttempts) + " times in a row";
}

// A search that went on past the most objects a search takes.
inline std::string searchWithoutEnd(const char* function) {
    return std::string(function) + " found more than " + std::to_string(mostOf(Kind::Objects)) +
           " objects without an end";
}

// A signature with a number of zero bytes.
inline std::string zeroInSignature(const char* function) {
    return std::string(function) + " answered a signature whose r or s is zero";
}

// Random bytes with a block of zeros.
inline std::string zerosForRandom(const char* function) {
    return std::string(function) + " answered " + std::to_string(kRandomBlock) +
           " zero bytes in a row for random bytes";
}

// Slot events drained without CKR_NO_EVENT past one for each of the most slots a module has.
inline std::string eventsWithoutEnd(const char* function) {
    return std::string(function) + " answered more than " + std::to_string(mostOf(Kind::Slots)) +
           " events without CKR_NO_EVENT";
}

}  // namespace p11
}  // namespace tv
