// The host's PKCS#11 wrapper over the fuzzed module, as the host's token code uses it: the module
// started (slots that hold a token), the token's identity, its objects searched by class with
// their labels and values read, and the TLS profile list handed back. Whatever the wrapper refuses
// it throws.
#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "module-answers-calls.h"
#include "pkcs11/module.h"
#include "pkcs11/session.h"
#include "pkcs11/tls-profile.h"

namespace {

using namespace tavinel::pkcs11;

std::vector<std::string> labelsOf(const Session& session, ObjectClass objectClass) {
    std::vector<std::string> labels;
    for (const Object& object :
         session.findObjects(AttributeTemplate(ClassAttribute(objectClass)))) {
        const AttributeTemplate values = object.getAttributes({CKA_LABEL, CKA_CLASS});
        labels.push_back(dynamic_cast<LabelAttribute*>(values.find(CKA_LABEL))->value());
    }
    std::sort(labels.begin(), labels.end());
    return labels;
}

}  // namespace

bool callsHostWrapper(StandInModule& module) {
    try {
        Module host(module.functionList());
        const auto slots = host.slots(true);
        const auto token = slots.size() == 1 ? slots[0]->token() : nullptr;
        if (!token) {
            return false;
        }
        bool whole = token->serialNumber() == "0001" && token->model() == "stand-in" &&
                     token->manufacturerId() == TV_MANUFACTURER_ID;
        const Session session = token->openSession(CKF_RW_SESSION);
        const std::vector<std::string> keys{"ec key", "gost key", "rsa key"};
        whole = labelsOf(session, ObjectClass::PrivateKey) == keys && whole;
        whole = labelsOf(session, ObjectClass::PublicKey) == keys && whole;
        whole = labelsOf(session, ObjectClass::Certificate) ==
                    std::vector<std::string>{"certificate"} &&
                whole;
        const std::vector<Object> files =
            session.findObjects(AttributeTemplate(ClassAttribute(ObjectClass::Data)));
        if (files.size() != 1) {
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
    try {
        // The stand-in refuses a hand-back that is not the list it holds.
        return selectTlsProfile(ExtendedFunctionList(module.extendedList()), 0) ==
               std::vector<CK_ULONG>{1, 2};
    } catch (const std::exception&) {
        return false;
    }
}
