// A PKCS#11 module inside the test program: a function list answered by an object the test or
// fuzz target gives, so the token access library can be shown answers no real module gives
// (lengths past the caller's buffer, lists that grow between calls). Used by the library's tests
// and its module-answers fuzz target.
#pragma once

#include <map>
#include <vector>

#include "libp11.h"

class StandInModule {
public:
    using Bytes = std::vector<unsigned char>;
    using Object = std::map<CK_ATTRIBUTE_TYPE, Bytes>;

    // One slot (id 0) holding a maker's token with its hardware-feature object. One module at a
    // time answers the function list.
    StandInModule();
    virtual ~StandInModule();
    StandInModule(const StandInModule&) = delete;
    StandInModule& operator=(const StandInModule&) = delete;

    // A context over this module, as loading a module file makes it; free with PKCS11_CTX_free.
    PKCS11_CTX* newContext();
    // Handles count from 1 in the order objects are added.
    CK_OBJECT_HANDLE addObject(Object attributes);
    // A binary file, a GOST 2012-512 and an RSA key pair and a certificate, as the plug-ins
    // keep them.
    void addSampleObjects();

    static Bytes ulongBytes(CK_ULONG value);
    static Bytes textBytes(const char* text);

    // Each answer defaults to a sound module's.
    virtual CK_RV getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
    virtual CK_RV getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info);
    virtual CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info);
    virtual CK_RV findObjectsInit(CK_ATTRIBUTE_PTR search, CK_ULONG count);
    virtual CK_RV findObjects(CK_OBJECT_HANDLE_PTR objects, CK_ULONG most, CK_ULONG_PTR found);
    virtual CK_RV getAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                                    CK_ULONG count);
    virtual CK_RV profileControl(CK_SLOT_ID slot, CK_ULONG code, CK_VOID_PTR data);

protected:
    std::vector<Object> m_objects;

private:
    std::vector<CK_OBJECT_HANDLE> m_found;
    size_t m_next = 0;
};
