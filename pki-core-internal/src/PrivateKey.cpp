// PrivateKey: attributes and usage dates through the token library, label and OpenSSL key.
#include "PrivateKey.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/throw_exception.hpp>

#include <cstring>
#include <stdexcept>

#include "CryptoBase.h"
#include "Exception.h"
#include "Hex.h"
#include "Libp11Wrapper.h"

namespace {

// Sentinel copied into the date buffer before each read. If the token library leaves the buffer
// untouched, readDate still finds these eight characters and reports no date. A stored date of
// exactly this text also reads as absent.
constexpr char kNoDate[] = "00000000";

// Seconds from the epoch to 00:00:00 UTC of a PKCS#11 date "YYYYMMDD"; throws the date or cast
// library's exception for anything else.
int64_t secondsOfDate(const char (&text)[8]) {
    const std::string value(text, 8);
    // Only digits reach the casts below, so each piece parses as plain decimal. A sign, space or
    // letter ends here with invalid_argument, which readDate turns into the usage-period
    // exception.
    if (value.find_first_not_of("0123456789") != std::string::npos) {
        throw std::invalid_argument("date is not YYYYMMDD: " + value);
    }
    const auto year = boost::lexical_cast<unsigned short>(value.substr(0, 4));
    const auto month = boost::lexical_cast<unsigned short>(value.substr(4, 2));
    const auto day = boost::lexical_cast<unsigned short>(value.substr(6, 2));
    // gregorian::date throws for an impossible date such as month 13 or 20230230. Example:
    // "20240301" gives 2024-03-01, which is 19783 days after 1970-01-01, so the result is 19783 *
    // 86400 = 1709251200.
    const boost::gregorian::date date(year, month, day);
    return (date - boost::gregorian::date(1970, 1, 1)).days() * int64_t{86400};
}

}  // namespace

PrivateKey::PrivateKey(const CryptoBase* crypto, PKCS11_key_st* key)
    : m_crypto(crypto), m_key(key) {
    // A null key is refused at once, because every other member dereferences m_key without
    // checking.
    if (key == nullptr) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    // The id bytes are copied into m_id. A key record without an id leaves m_id empty, and id()
    // then yields the hex of no bytes.
    if (key->id != nullptr) {
        m_id.assign(key->id, key->id + key->id_len);
    }
}

std::string PrivateKey::label() const {
    // A record without a label reads as the empty string instead of building a string from a null
    // pointer.
    return m_key->label != nullptr ? m_key->label : std::string();
}

std::string PrivateKey::id() const {
    return toHex(m_id.begin(), m_id.end());
}

bool PrivateKey::getAttributeBool(Attribute attribute) const {
    CK_ATTRIBUTE_TYPE type = 0;
    switch (attribute) {
        case DERIVE:
            type = CKA_DERIVE;
            break;
        case DECRYPT:
            type = CKA_DECRYPT;
            break;
        default:
            BOOST_THROW_EXCEPTION(InternalErrorException());
    }
    // value starts at zero and only one byte is asked for, so any nonzero byte the library writes
    // makes the result true whatever the byte order.
    uint32_t value = 0;
    size_t length = 1;
    if (m_crypto->libp11()->PKCS11_get_key_attr_value(m_key, type, &value, &length) != 0) {
        BOOST_THROW_EXCEPTION(InternalErrorException());
    }
    return value != 0;
}

boost::optional<int64_t> PrivateKey::readDate(CK_ATTRIBUTE_TYPE type) const {
    char text[8];
    std::memcpy(text, kNoDate, sizeof text);
    size_t length = sizeof text;
    if (m_crypto->libp11()->PKCS11_get_key_attr_value(m_key, type, text, &length) != 0) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    // An absent or empty date leaves the buffer as it was.
    if (std::memcmp(text, kNoDate, sizeof text) == 0) {
        return boost::none;
    }
    try {
        // Parse errors of the date text become PrivateKeyUsagePeriodValueInvalidException carrying
        // the parser's message. A failed attribute read above is an OpensslException instead.
        return secondsOfDate(text);
    } catch (const std::exception& e) {
        BOOST_THROW_EXCEPTION(PrivateKeyUsagePeriodValueInvalidException()
                              << tag_comment(e.what()));
    }
}

PrivateKeyBase::KeyUsagePeriod PrivateKey::getUsagePeriod() const {
    KeyUsagePeriod period;
    // Each bound is read on its own, so either one can be none while the other holds a date.
    period.start = readDate(CKA_START_DATE);
    period.end = readDate(CKA_END_DATE);
    return period;
}

void PrivateKey::setLabel(const std::string& label) {
    // With its terminating zero, so the record's cached label stays a C string.
    if (m_crypto->libp11()->PKCS11_set_key_attr_value(m_key, CKA_LABEL, label.c_str(),
                                                      label.size() + 1) == -1) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
}

EVP_PKEY* PrivateKey::getEvpPkey() const {
    EVP_PKEY* key = m_crypto->libp11()->PKCS11_get_private_key(m_key);
    if (key == nullptr) {
        BOOST_THROW_EXCEPTION(OpensslException());
    }
    return key;
}

PKCS11_key_st* PrivateKey::pkcs11Key() const {
    return m_key;
}
