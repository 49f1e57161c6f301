// OBJ_create and ASN1_STRING_TABLE_add for the program's objects, in their fixed order.
#include "ProgramObjects.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>

namespace {

// One object for OBJ_create: short name, long name and dotted identifier text.
struct ObjectRow {
    const char* shortName;
    const char* longName;
    const char* oid;
};

// An object plus the arguments ASN1_STRING_TABLE_add takes for its NID: the allowed length range,
// the mask of allowed string types and the table flags.
struct RuleRow {
    ObjectRow object;
    long minSize;
    long maxSize;
    unsigned long mask;
    unsigned long flags;
};

const ObjectRow kObjects[] = {
    {"KC1", "KC1", "1.2.643.100.113.1"},
    {"KC2", "KC2", "1.2.643.100.113.2"},
    {"KC3", "KC3", "1.2.643.100.113.3"},
    {"KB1", "KB1", "1.2.643.100.113.4"},
    {"KB2", "KB2", "1.2.643.100.113.5"},
    {"KA1", "KA1", "1.2.643.100.113.6"},
    {"subjectSignTool", "Subject Sign Tool", "1.2.643.100.111"},
    {"systemInfo", "Tavinel Plugin Sign Function System Information", "1.2.643.2.74.2.1.1.1"},
    {"securityProductsInfo", "Tavinel Plugin Sign Function Security Products Information",
     "1.2.643.2.74.2.1.1.2"},
};

constexpr unsigned long kTextStrings =
    B_ASN1_PRINTABLESTRING | B_ASN1_T61STRING | B_ASN1_BMPSTRING | B_ASN1_UTF8STRING;

// The numeric attributes allow only NumericString, and STABLE_NO_MASK keeps OpenSSL's global
// string mask from narrowing that. The two FSS rows allow the four text types with no flags.
const RuleRow kRules[] = {
    {{"INN", "INN", "1.2.643.3.131.1.1"}, 1, 12, B_ASN1_NUMERICSTRING, STABLE_NO_MASK},
    {{"INNLE", "INNLE", "1.2.643.100.4"}, 1, 10, B_ASN1_NUMERICSTRING, STABLE_NO_MASK},
    {{"OGRN", "OGRN", "1.2.643.100.1"}, 1, 13, B_ASN1_NUMERICSTRING, STABLE_NO_MASK},
    {{"OGRNIP", "OGRNIP", "1.2.643.100.5"}, 1, 15, B_ASN1_NUMERICSTRING, STABLE_NO_MASK},
    {{"SNILS", "SNILS", "1.2.643.100.3"}, 1, 11, B_ASN1_NUMERICSTRING, STABLE_NO_MASK},
    {{"kpFSS", "KP FSS", "1.2.643.3.141.1.2"}, 1, 5, kTextStrings, 0},
    {{"rnsFSS", "RNS FSS", "1.2.643.3.141.1.1"}, 1, 10, kTextStrings, 0},
};

// Peeks at the newest queued error without removing it. Only the OBJ library's "OID exists" reason
// counts as an object already registered.
bool latestErrorIsExistingOid() {
    const unsigned long error = ERR_peek_last_error();
    return ERR_GET_LIB(error) == ERR_LIB_OBJ && ERR_GET_REASON(error) == OBJ_R_OID_EXISTS;
}

// Creates the row's object; an existing one is accepted. nid: the new NID, or the one already
// registered under the long name (or, when OpenSSL names it otherwise, under the identifier).
bool createObject(const ObjectRow& row, int* nid) {
    *nid = OBJ_create(row.oid, row.shortName, row.longName);
    if (*nid != NID_undef) {
        return true;
    }
    if (!latestErrorIsExistingOid()) {
        return false;
    }
    // The accepted error is dropped so it neither lingers in the queue nor is later read as a
    // failure of this call or the caller's.
    ERR_clear_error();
    *nid = OBJ_txt2nid(row.longName);
    // When the long name is unknown to OpenSSL, the lookup falls back to the identifier text. This
    // finds objects OpenSSL registered under its own names.
    if (*nid == NID_undef) {
        *nid = OBJ_txt2nid(row.oid);
    }
    return true;
}

}  // namespace

// Plain objects go first, then each rule's object. The NID that createObject returns for a rule's
// object is the one its string rule is added under. The first failure returns false at once, and
// everything registered before it stays registered.
bool registerProgramObjects() {
    int nid = NID_undef;
    for (const ObjectRow& row : kObjects) {
        if (!createObject(row, &nid)) {
            return false;
        }
    }
    for (const RuleRow& rule : kRules) {
        if (!createObject(rule.object, &nid) ||
            ASN1_STRING_TABLE_add(nid, rule.minSize, rule.maxSize, rule.mask, rule.flags) != 1) {
            return false;
        }
    }
    return true;
}
