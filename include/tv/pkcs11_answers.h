// The checks of every length and count a PKCS#11 module answers, made before anything is read,
// copied or handed on. The token access library, both engines and the host's wrapper use these
// and no checks of their own. Each gives CKR_OK or the return value the caller raises.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <limits>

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

// The bytes of `count` entries of `entrySize` each, for a list whose count the module answered;
// false when the product does not fit in size_t.
constexpr bool entriesSize(CK_ULONG count, size_t entrySize, size_t* bytes) {
    if (entrySize != 0 && count > std::numeric_limits<size_t>::max() / entrySize) {
        return false;
    }
    *bytes = static_cast<size_t>(count) * entrySize;
    return true;
}

}  // namespace p11
}  // namespace tv
