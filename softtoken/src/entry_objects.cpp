// C_* entry points: creating, copying, destroying, reading, changing and finding objects.
#include "entry_util.h"
#include "key_import.h"
#include "module.h"
#include "object_rules.h"

using namespace softtoken;

extern "C" {

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject) {
    Module& m = Module::instance();
    return m.call("C_CreateObject", [&] {
        require(phObject != nullptr, CKR_ARGUMENTS_BAD);
        const Session& s = m.session(hSession);
        Attributes attrs = Attributes::fromTemplate(pTemplate, ulCount);
        // CKA_CLASS is mandatory here, unlike in the key-making calls that set it themselves.
        // Hardware-feature objects cannot be created.
        require(attrs.has(CKA_CLASS), CKR_TEMPLATE_INCOMPLETE);
        require(attrs.getUlong(CKA_CLASS) != CKO_HW_FEATURE, CKR_ATTRIBUTE_VALUE_INVALID);
        // Unlike refuseTokenSetAttributes in the key calls, this list leaves CKA_VALUE,
        // CKA_MODULUS and similar attributes open, because an object created here brings its own
        // material. checkKeyMaterial then examines that material.
        require(!attrs.has(CKA_LOCAL) && !attrs.has(CKA_KEY_GEN_MECHANISM) &&
                    !attrs.has(CKA_ALWAYS_SENSITIVE) && !attrs.has(CKA_NEVER_EXTRACTABLE),
                CKR_ATTRIBUTE_READ_ONLY);
        key_import::checkKeyMaterial(attrs);
        object_rules::completeNewObject(attrs, object_rules::Origin::Created);
        *phObject = m.storeObject(s, std::move(attrs));
        return CKR_OK;
    });
}

CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                   CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject) {
    Module& m = Module::instance();
    return m.call("C_CopyObject", [&] {
        require(phNewObject != nullptr, CKR_ARGUMENTS_BAD);
        const Session& s = m.session(hSession);
        // copy is a local Attributes value, so every change below touches only the new object and
        // never the source.
        Attributes copy = m.openObject(s, hObject);
        // CKA_COPYABLE counts as true when absent, and hardware features can never be copied.
        require(copy.getBool(CKA_COPYABLE, true) && !object_rules::isHardwareFeature(copy),
                CKR_ACTION_PROHIBITED);
        const Attributes changes = Attributes::fromTemplate(pTemplate, ulCount);
        for (const auto& kv : changes.values()) {
            // Each requested change is checked against the source object's attributes, together
            // with whether the slot is logged in as SO.
            object_rules::checkCopyChange(copy, kv.first, kv.second,
                                          m.loggedIn(s.slot()) == CKU_SO);
        }
        // A source with CKA_PRIVATE true and a template saying false is refused. A public source
        // may still become private.
        if (changes.has(CKA_PRIVATE)) {
            // A private object may not become public by copying.
            require(changes.getBool(CKA_PRIVATE, false) || !copy.getBool(CKA_PRIVATE, false),
                    CKR_ATTRIBUTE_READ_ONLY);
        }
        // The merge happens only after every check has passed, and the result is stored as a new
        // object.
        copy.merge(changes);
        *phNewObject = m.storeObject(s, std::move(copy));
        return CKR_OK;
    });
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    Module& m = Module::instance();
    return m.call("C_DestroyObject", [&] {
        const Session& s = m.session(hSession);
        const Attributes& attrs = m.visibleObject(s, hObject);
        // CKA_DESTROYABLE counts as true when absent, and hardware features can never be
        // destroyed.
        require(attrs.getBool(CKA_DESTROYABLE, true) && !object_rules::isHardwareFeature(attrs),
                CKR_ACTION_PROHIBITED);
        // checkCanWrite runs before removal, so a refused write leaves the object in place.
        m.checkCanWrite(s, attrs);
        m.tokenOf(s).objects().remove(hObject);
        return CKR_OK;
    });
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
    Module& m = Module::instance();
    return m.call("C_GetObjectSize", [&] {
        require(pulSize != nullptr, CKR_ARGUMENTS_BAD);
        const Session& s = m.session(hSession);
        CK_ULONG size = 0;
        for (const auto& kv : m.visibleObject(s, hObject).values()) {
            // Each attribute counts its value's length plus one CK_ATTRIBUTE. For example, two
            // attributes of 8 and 3 bytes, where CK_ATTRIBUTE takes 24 bytes, give 11 + 48 = 59.
            size += kv.second.size() + sizeof(CK_ATTRIBUTE);
        }
        *pulSize = size;
        return CKR_OK;
    });
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    Module& m = Module::instance();
    return m.call("C_GetAttributeValue", [&] {
        require(pTemplate != nullptr || ulCount == 0, CKR_ARGUMENTS_BAD);
        const Session& s = m.session(hSession);
        const Attributes& attrs = m.visibleObject(s, hObject);
        // Sealed secret parts stay out of reach until the user logs in.
        const bool closed = m.isClosed(s, hObject);
        bool sensitive = false;
        bool invalid = false;
        bool tooSmall = false;
        // Every entry is processed even after a failure, and each failing entry gets
        // CK_UNAVAILABLE_INFORMATION. The three flags decide the result afterwards.
        for (CK_ULONG i = 0; i < ulCount; ++i) {
            CK_ATTRIBUTE& a = pTemplate[i];
            // The sealed-part test comes first, so while closed such a type reports sensitive
            // whether or not the object holds it.
            if (closed && object_rules::isSecretPart(attrs, a.type)) {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                sensitive = true;
                continue;
            }
            if (!attrs.has(a.type)) {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                invalid = true;
                continue;
            }
            if (object_rules::isSensitive(attrs, a.type)) {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                sensitive = true;
                continue;
            }
            const Bytes& value = attrs.get(a.type);
            // A null pValue asks only for the length.
            if (a.pValue == nullptr) {
                a.ulValueLen = value.size();
            } else if (a.ulValueLen < value.size()) {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                tooSmall = true;
            } else {
                // An empty value copies nothing, which keeps the possibly null data pointer of an
                // empty vector out of memcpy.
                if (!value.empty()) {
                    std::memcpy(a.pValue, value.data(), value.size());
                }
                a.ulValueLen = value.size();
            }
        }
        // Errors follow a fixed precedence: sensitive, then invalid type, then buffer too small. A
        // template with one sensitive and one unknown attribute returns CKR_ATTRIBUTE_SENSITIVE,
        // with both entries marked unavailable.
        if (sensitive) {
            return CKR_ATTRIBUTE_SENSITIVE;
        }
        if (invalid) {
            return CKR_ATTRIBUTE_TYPE_INVALID;
        }
        return tooSmall ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    });
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                          CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    Module& m = Module::instance();
    return m.call("C_SetAttributeValue", [&] {
        const Session& s = m.session(hSession);
        // The object is looked up before the template is parsed, so an invisible or unknown handle
        // fails first.
        m.visibleObject(s, hObject);
        const Attributes changes = Attributes::fromTemplate(pTemplate, ulCount);
        const bool so = m.loggedIn(s.slot()) == CKU_SO;
        // Checked against the object as it is when the change is made.
        m.tokenOf(s).objects().update(hObject, [&](Attributes& attrs) {
            // Visibility is tested again inside update, this time against the stored owner.
            require(m.canSee(s, attrs, m.tokenOf(s).objects().owner(hObject)),
                    CKR_OBJECT_HANDLE_INVALID);
            m.checkCanWrite(s, attrs);
            // merge runs only after every requested attribute passes checkSettable, so one refused
            // attribute stops the call before anything is merged.
            for (const auto& kv : changes.values()) {
                object_rules::checkSettable(attrs, kv.first, kv.second, so);
            }
            attrs.merge(changes);
        });
        return CKR_OK;
    });
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    Module& m = Module::instance();
    return m.call("C_FindObjectsInit", [&] {
        Session& s = m.session(hSession);
        // Only one search may be active per session, so a second init before C_FindObjectsFinal
        // fails.
        require(!s.search.active, CKR_OPERATION_ACTIVE);
        const Attributes templ = Attributes::fromTemplate(pTemplate, ulCount);
        Token& t = m.tokenOf(s);
        // Objects are refreshed and the results are gathered now, so objects added later are not
        // returned by this search.
        t.objects().refresh();
        s.search = Session::Search();
        for (const CK_OBJECT_HANDLE h : t.objects().handles()) {
            const Attributes& attrs = *t.objects().find(h);
            // Only objects the session can see and that match the template join the results.
            if (m.canSee(s, attrs, t.objects().owner(h)) && attrs.matches(templ)) {
                s.search.results.push_back(h);
            }
        }
        s.search.active = true;
        return CKR_OK;
    });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                    CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
    Module& m = Module::instance();
    return m.call("C_FindObjects", [&] {
        // phObject may be null only when ulMaxObjectCount is 0.
        require(pulObjectCount != nullptr && (phObject != nullptr || ulMaxObjectCount == 0),
                CKR_ARGUMENTS_BAD);
        Session& s = m.session(hSession);
        require(s.search.active, CKR_OPERATION_NOT_INITIALIZED);
        CK_ULONG n = 0;
        // Results are handed out in order from the saved position, and once they are exhausted
        // each call returns a count of 0 with CKR_OK. For example, five results with a maximum of
        // 2 give 2, 2, 1, then 0.
        while (n < ulMaxObjectCount && s.search.position < s.search.results.size()) {
            phObject[n++] = s.search.results[s.search.position++];
        }
        *pulObjectCount = n;
        return CKR_OK;
    });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    Module& m = Module::instance();
    return m.call("C_FindObjectsFinal", [&] {
        Session& s = m.session(hSession);
        require(s.search.active, CKR_OPERATION_NOT_INITIALIZED);
        // Resetting the search clears its results and position, which allows a new
        // C_FindObjectsInit on this session.
        s.search = Session::Search();
        return CKR_OK;
    });
}

}  // extern "C"
