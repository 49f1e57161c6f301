// The host's PKCS#11 wrapper over the fuzzed module, as the host's token code uses it: the module
// started (slots that hold a token), the token's identity, its objects searched by class with
// their labels and values read, and the TLS profile list handed back. Whatever the wrapper refuses
// it throws.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "host-exception.h"
#include "module-answers-calls.h"
#include "pkcs11/exceptions.h"
#include "pkcs11/module.h"
#include "pkcs11/session.h"
#include "pkcs11/tls-profile.h"

namespace {

using namespace tavinel::pkcs11;

using fuzzcalls::checkedLists;
using fuzzcalls::succeeds;

// Runs one call of the wrapper under the oracle: what it throws is its failure.
template <typename Call>
bool runs(StandInModule& module, const char* name, Call call) {
    // The call's failure is whatever it throws, so succeeds only sees a bool.
    return succeeds(module, name, [&] {
        try {
            call();
            return true;
        } catch (const std::exception&) {
            return false;
        }
    });
}

// Finds the objects of one class and reads each one's label. The labels are sorted so the
// comparison does not depend on the order the module returns. A failed search gives an empty list.
std::vector<std::string> labelsOf(StandInModule& module, const Session& session,
                                  ObjectClass objectClass) {
    std::vector<Object> objects;
    if (!runs(module, "Session::findObjects", [&] {
            objects = session.findObjects(AttributeTemplate(ClassAttribute(objectClass)));
        })) {
        return {};
    }
    std::vector<std::string> labels;
    for (const Object& object : objects) {
        const AttributeTemplate values = object.getAttributes({CKA_LABEL, CKA_CLASS});
        labels.push_back(dynamic_cast<LabelAttribute*>(values.find(CKA_LABEL))->value());
    }
    std::sort(labels.begin(), labels.end());
    return labels;
}

}  // namespace

bool callsHostWrapper(StandInModule& module) {
    std::unique_ptr<Module> host;
    // Cleared first so unsound() reports only what happened while the wrapper started the module.
    module.clearUnsound();
    try {
        // A RuntimeException is taken as the wrapper's list check refusing the module; any other
        // exception is reported as not refused.
        host = std::make_unique<Module>(module.functionList());
    } catch (const RuntimeException&) {
        // The one check of the list refuses it whole.
        checkedLists(module, "the host's wrapper", true,
                     {tv::p11::hostEntries(), tv::p11::engineSessionEntries()});
        return false;
    } catch (const std::exception&) {
        checkedLists(module, "the host's wrapper", false,
                     {tv::p11::hostEntries(), tv::p11::engineSessionEntries()});
        return false;
    }
    checkedLists(module, "the host's wrapper", false,
                 {tv::p11::hostEntries(), tv::p11::engineSessionEntries()});
    // A start that succeeded over an unsound answer stops the process, naming what was unsound.
    if (module.unsound() != nullptr) {
        std::fprintf(stderr, "the host's module started over %s\n", module.unsound());
        std::abort();
    }
    try {
        const auto slots = host->slots(true);
        // Exactly one slot is expected, and that slot must have a token.
        const auto token = slots.size() == 1 ? slots[0]->token() : nullptr;
        if (!token) {
            return false;
        }
        bool whole = token->serialNumber() == "0001" && token->model() == "stand-in" &&
                     token->manufacturerId() == TV_MANUFACTURER_ID;
        const Session session = token->openSession(CKF_RW_SESSION);
        const std::vector<std::string> keys{"ec key", "gost key", "rsa key"};
        whole = labelsOf(module, session, ObjectClass::PrivateKey) == keys && whole;
        whole = labelsOf(module, session, ObjectClass::PublicKey) == keys && whole;
        whole = labelsOf(module, session, ObjectClass::Certificate) ==
                    std::vector<std::string>{"certificate"} &&
                whole;
        // Exactly one data object is expected: "notes", holding "a binary file", with CKA_PRIVATE
        // false.
        std::vector<Object> files;
        if (!runs(module, "Session::findObjects",
                  [&] {
                      files =
                          session.findObjects(AttributeTemplate(ClassAttribute(ObjectClass::Data)));
                  }) ||
            files.size() != 1) {
            return false;
        }
        const AttributeTemplate file = files[0].getAttributes({CKA_LABEL, CKA_VALUE, CKA_PRIVATE});
        const auto& value = dynamic_cast<ValueAttribute*>(file.find(CKA_VALUE))->value();
        return dynamic_cast<LabelAttribute*>(file.find(CKA_LABEL))->value() == "notes" &&
               std::string(value.begin(), value.end()) == "a binary file" &&
               dynamic_cast<PrivateAttribute*>(file.find(CKA_PRIVATE))->value() == CK_FALSE &&
               whole;
    } catch (const std::exception&) {
        return false;
    }
}

bool callsHostTlsProfile(StandInModule& module) {
    std::unique_ptr<ExtendedFunctionList> vendor;
    try {
        // A ModuleAnswerException is taken as the wrapper refusing the vendor list.
        vendor = std::make_unique<ExtendedFunctionList>(module.extendedList());
    } catch (const ModuleAnswerException&) {
        checkedLists(module, "the host's wrapper", true, {}, {tv::p11::hostVendorEntries()});
        return false;
    }
    checkedLists(module, "the host's wrapper", false, {}, {tv::p11::hostVendorEntries()});
    std::vector<CK_ULONG> profiles;
    // The stand-in refuses a hand-back that is not the list it holds.
    return runs(module, "selectTlsProfile", [&] { profiles = selectTlsProfile(*vendor, 0); }) &&
           profiles == std::vector<CK_ULONG>{1, 2};
}
