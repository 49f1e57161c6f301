// Base64 and hexadecimal conversions (RFC 4648 vectors and coreutils' base64), DER helpers,
// extensions and the stack owner.
#include <gtest/gtest.h>

#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

#include <boost/exception/get_error_info.hpp>

#include <string>
#include <vector>

#include "Exception.h"
#include "Hex.h"
#include "OpensslStack.h"
#include "Util.h"
#include "tv/openssl_handles.h"
#include "tv/secure_bytes.h"
#include "support/test_util.h"

using Bytes = std::vector<unsigned char>;

namespace {

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The length is narrowed to unsigned int, as Base64::encode takes it.
std::string encode(const Bytes& bytes) {
    return Base64::encode(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

// The comment a Base64DecodeException carries, or "<none>".
std::string decodeFailure(const std::string& text) {
    try {
        Base64::decode<Bytes>(text);
    } catch (const Base64DecodeException& e) {
        const std::string* comment = boost::get_error_info<tag_comment>(e);
        return comment != nullptr ? *comment : "<none>";
    }
    // Returned when the text decoded without an exception.
    return "decoded";
}

}  // namespace

TEST(Base64Test, Rfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(encode(bytesOf(plain)), encoded);
        EXPECT_EQ(Base64::decode<Bytes>(encoded), bytesOf(plain)) << encoded;
    }
    EXPECT_EQ(encode(bytesOf("abc")), "YWJj");
}

// The sizes cover each 3-byte remainder, plus 57 and 58: 57 × 4/3 = 76 characters is exactly one
// coreutils line, and 58 spills onto a second line. 1000 and 4099 span many lines.
TEST(Base64Test, AgreesWithCoreutilsBothWays) {
    const std::string dir = coretest::makeTestFolder("base64");
    ASSERT_FALSE(dir.empty());
    for (const size_t size : {1u, 2u, 3u, 57u, 58u, 1000u, 4099u}) {
        Bytes data(size);
        RAND_bytes(data.data(), static_cast<int>(size));
        const std::string file = dir + "/data";
        coretest::writeText(file, std::string(data.begin(), data.end()));
        // One line however long, as `base64 -w0` writes it.
        const std::string ours = encode(data);
        EXPECT_EQ(ours, coretest::runCommand("base64 -w0 '" + file + "'", false).output);
        EXPECT_EQ(ours.find('\n'), std::string::npos);
        // coretils' default 76-column lines read back as the same bytes.
        const std::string wrapped = coretest::runCommand("base64 '" + file + "'", false).output;
        EXPECT_EQ(Base64::decode<Bytes>(wrapped), data) << size;
    }
    coretest::run("rm -rf '" + dir + "'");
}

TEST(Base64Test, BadTextsCarryTheirComment) {
    struct Case {
        std::string text;
        std::string comment;
    };
    // Each comment quotes the text after line feeds have been removed. Spaces, the URL-safe
    // characters, padding in the middle and a truncated group are each refused.
    const Case cases[] = {
        {"Zm9v\r\nYmFy", "Invalid base64 data: Zm9v\rYmFy"},  // only line feeds are dropped
        {"Zm9vY", "Invalid base64 data: Zm9vY"},
        {"Zm=vYmFy", "Invalid base64 data: Zm=vYmFy"},
        {"Zg===AAA", "Invalid base64 data: Zg===AAA"},
        {"Z===", "Invalid base64 data: Z==="},
        {"Zm9v YmFy", "Invalid base64 data: Zm9v YmFy"},
        {"Zm9v-_Fy", "Invalid base64 data: Zm9v-_Fy"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decodeFailure(c.text), c.comment);
    }
    // Empty input and input made only of line feeds both decode to nothing.
    EXPECT_TRUE(Base64::decode<Bytes>("").empty());
    EXPECT_TRUE(Base64::decode<Bytes>("\n\n").empty());
    EXPECT_EQ(Base64::decode<std::string>("Zm9v\nYmFy\n"), "foobar");
    // Padding alone is not Base64.
    EXPECT_EQ(decodeFailure("===="), "Invalid base64 data: ====");
    EXPECT_TRUE(Base64::isValid("", 0));
    // The length 8 includes the four NUL bytes after "YQ==", and the text is still reported valid.
    EXPECT_TRUE(Base64::isValid("YQ==\0\0\0\0", 8));
}

TEST(HexTest, PairsAndFailures) {
    EXPECT_EQ(toHex(Bytes{}.begin(), Bytes{}.end()), "");
    const Bytes bytes = {0x0A, 0xFF, 0x10};
    // Output is lower case, with a colon between bytes.
    EXPECT_EQ(toHex(bytes.begin(), bytes.end()), "0a:ff:10");
    EXPECT_EQ(fromHex<Bytes>(""), Bytes{});
    EXPECT_EQ(fromHex<Bytes>("0a:FF"), (Bytes{0x0A, 0xFF}));
    EXPECT_EQ(fromHex<Bytes>("00"), Bytes{0});
    // The cases cover a missing separator, a wrong separator, an odd digit count, a non-hex digit,
    // a trailing colon and a leading colon; all of them give the same comment.
    for (const char* bad : {"0aff", "0a-ff", "0a:f", "0g:ff", "0a:ff:", ":0a:f", "zz"}) {
        try {
            fromHex<Bytes>(bad);
            ADD_FAILURE() << bad;
        } catch (const BadParamsException& e) {
            ASSERT_NE(boost::get_error_info<tag_comment>(e), nullptr);
            EXPECT_EQ(*boost::get_error_info<tag_comment>(e), "Cant decode hex string") << bad;
        }
    }
    // A round trip over every byte value.
    Bytes all(256);
    for (int i = 0; i < 256; ++i) {
        all[i] = static_cast<unsigned char>(i);
    }
    // Covers every possible byte, 0 to 255, in both directions.
    EXPECT_EQ(fromHex<Bytes>(toHex(all.begin(), all.end())), all);
}

// Accepts a dotted OID or a known name. The value bytes are stored exactly as given, and the
// caller frees the extension.
TEST(UtilTest, ExtensionsFromOidsAndNames) {
    const Bytes utf8 = {0x0C, 0x03, 'a', 'b', 'c'};
    X509_EXTENSION* dotted = createX509Extension("1.2.643.100.111", true, utf8);
    ASSERT_NE(dotted, nullptr);
    char oid[64];
    OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(dotted), 1);
    EXPECT_STREQ(oid, "1.2.643.100.111");
    EXPECT_EQ(X509_EXTENSION_get_critical(dotted), 1);
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(dotted);
    EXPECT_EQ(Bytes(data->data, data->data + data->length), utf8);
    X509_EXTENSION_free(dotted);

    X509_EXTENSION* named = createX509Extension("subjectKeyIdentifier", false, {0x04, 0x01, 0x07});
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(named)), NID_subject_key_identifier);
    EXPECT_EQ(X509_EXTENSION_get_critical(named), 0);
    X509_EXTENSION_free(named);

    EXPECT_THROW(createX509Extension("no such name", false, utf8), OpensslException);
}

TEST(UtilTest, DerRoundTripAndGarbage) {
    TS_REQ* request = TS_REQ_new();
    ASSERT_EQ(TS_REQ_set_version(request, 1), 1);
    // TS_REQ_set_msg_imprint and TS_MSG_IMPRINT_set_algo store copies, so the originals are freed
    // right after they are set. The digest is 1, 2, 3 followed by 29 zero bytes.
    TS_MSG_IMPRINT* imprint = TS_MSG_IMPRINT_new();
    X509_ALGOR* algorithm = X509_ALGOR_new();
    X509_ALGOR_set0(algorithm, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
    TS_MSG_IMPRINT_set_algo(imprint, algorithm);
    const unsigned char digest[32] = {1, 2, 3};
    TS_MSG_IMPRINT_set_msg(imprint, const_cast<unsigned char*>(digest), sizeof digest);
    TS_REQ_set_msg_imprint(request, imprint);
    TS_MSG_IMPRINT_free(imprint);
    X509_ALGOR_free(algorithm);

    const Bytes der = serializeOpensslObject(i2d_TS_REQ, request);
    const openssl::TsReqPtr back(deserializeOpensslObject(d2i_TS_REQ, der));
    EXPECT_EQ(TS_REQ_get_version(back.get()), 1);
    // Encoding the decoded request again gives the same bytes.
    EXPECT_EQ(serializeOpensslObject(i2d_TS_REQ, back.get()), der);
    // The owning form frees the request it is handed.
    EXPECT_EQ(serializeOpensslObject(i2d_TS_REQ, openssl::TsReqPtr(request)), der);

    // A sequence header claims 5 bytes but only one follows.
    const Bytes garbage = {0x30, 0x05, 0x01};
    try {
        // The temporary owner would free the response if decoding succeeded.
        openssl::TsRespPtr(deserializeOpensslObject(d2i_TS_RESP, garbage));
        ADD_FAILURE();
    } catch (const OpensslException& e) {
        // Pins the error code that a failed decode carries.
        EXPECT_EQ(e.errorCode(), 33);
    }
    EXPECT_THROW(deserializeOpensslObject(d2i_TS_RESP, garbage), OpensslException);
}

namespace {
// Counts the calls made through countFree; the test resets it before it starts.
int g_freed = 0;
void countFree(X509_EXTENSION* extension) {
    ++g_freed;
    X509_EXTENSION_free(extension);
}
}  // namespace

TEST(StackTest, OwnsAndFreesEveryElement) {
    g_freed = 0;
    {
        Openssl::Stack<X509_EXTENSION> stack(countFree);
        for (int i = 1; i <= 5; ++i) {
            // push returns the new element count, which grows 1 to 5.
            EXPECT_EQ(stack.push(createX509Extension("1.2.3.4", false, {0x05, 0x00})), i);
        }
        EXPECT_EQ(sk_X509_EXTENSION_num(stack.get()), 5);
    }
    // Leaving the scope destroys the stack, which must call the freer once for each element.
    EXPECT_EQ(g_freed, 5);
}

TEST(SecureStringTest, WipeClearsHeapAndInObjectBuffers) {
    // One PIN is short enough to stay inside the object's own buffer, and the other lives on the
    // heap. Both must leave a zeroed buffer behind after wipe().
    for (const std::string pin : {"1234", "a PIN long enough to live on the heap, 48 bytes"}) {
        tv::SecureString secret(pin);
        const char* storage = secret.data();
        const size_t capacity = secret.capacity();
        secret.wipe();
        EXPECT_TRUE(secret.empty());
        // Short texts stay in the object's buffer, which must now hold no trace of the PIN.
        if (storage == secret.data()) {
            EXPECT_EQ(std::string(storage, capacity), std::string(capacity, '\0')) << pin;
        }
        // The buffer the string holds after wipe() must be zero across its whole capacity.
        EXPECT_EQ(std::string(secret.data(), secret.capacity()),
                  std::string(secret.capacity(), '\0'));
    }
}
