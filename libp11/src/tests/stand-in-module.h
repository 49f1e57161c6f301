// A PKCS#11 module inside the test program: a function list answered by an object the test or
// fuzz target gives, so the callers of a module can be shown answers no real module gives. Every
// length and count it answers passes through one overridable hook, so a test can lie in any of
// them (more than the caller's buffer, a list that grew, a signature of the wrong size). Used by
// the token access library's tests and by the module-answers fuzz target, which also drives both
// engines and the host's wrapper over it.
#pragma once

#include <map>
#include <vector>

#include "libp11.h"
#include "tv/pkcs11_function_list.h"

class StandInModule {
public:
    using Bytes = std::vector<unsigned char>;
    using Object = std::map<CK_ATTRIBUTE_TYPE, Bytes>;

    // Where the module answers a length or a count.
    enum class Answer {
        SlotList,        // C_GetSlotList
        MechanismList,   // C_GetMechanismList
        ProfileList,     // C_EX_ProfileControl, TV_PROFILE_GET_LIST
        FoundObjects,    // C_FindObjects
        AttributeValue,  // C_GetAttributeValue, one attribute (what: its type)
        Signature,       // C_Sign (what: the mechanism)
        Decrypted,       // C_Decrypt (what: the mechanism)
        Encrypted,       // C_Encrypt (what: the mechanism)
        Digest,          // C_Digest and C_DigestFinal (what: the mechanism)
        Journal,         // C_EX_GetJournal
    };

    // One slot (id 0) holding a maker's token with its hardware-feature object (which asks for
    // the TLS profile to be selected). One module at a time answers the function list.
    StandInModule();
    virtual ~StandInModule();
    StandInModule(const StandInModule&) = delete;
    StandInModule& operator=(const StandInModule&) = delete;

    // This module's lists (every entry a caller may call is filled), and an entry of the
    // standard or vendor's list left empty, as a faulty module leaves it.
    CK_FUNCTION_LIST* functionList();
    TV_FUNCTION_LIST_EXTENDED* extendedList();
    void emptyEntry(const tv::p11::Entry& entry, bool vendor);
    // Whether an entry of the set (of the vendor's list, or the standard one) was left empty.
    bool lacks(const tv::p11::Entries& set, bool vendor) const;
    // A token library context over this module, its lists checked as loading a module file
    // checks them: null (the refusal raised) when they lack an entry; free with PKCS11_CTX_free.
    PKCS11_CTX* newContext();

    // What the caller of an operation took that no sound caller takes, as the fuzz target's
    // oracle knows it (null when nothing): set by an override's answers, read and cleared
    // around each operation.
    void markUnsound(const char* what) { m_unsound = what; }
    const char* unsound() const { return m_unsound; }
    void clearUnsound() { m_unsound = nullptr; }
    // Handles count from 1 in the order objects are added.
    CK_OBJECT_HANDLE addObject(Object attributes);
    // A binary file, a GOST 2012-512, an RSA and an ECDSA (P-256) key pair, a certificate and a
    // GOST 28147-89 key, as the plug-ins and the host keep them.
    void addSampleObjects();
    // The object of the class with the label, or CK_INVALID_HANDLE; one attribute of it, empty
    // when there is none.
    CK_OBJECT_HANDLE handleOf(CK_OBJECT_CLASS objectClass, const char* label) const;
    Bytes valueOf(CK_OBJECT_CLASS objectClass, const char* label, CK_ATTRIBUTE_TYPE type) const;

    static Bytes ulongBytes(CK_ULONG value);
    static Bytes textBytes(const char* text);
    // The bytes the module answers for an output of `size` bytes made from `input`: signatures,
    // digests, decrypted and derived values, so a test knows what a sound answer holds.
    static Bytes outputOf(const Bytes& input, size_t size, CK_ULONG salt);
    // The mechanisms the token lists, and the journal it keeps.
    static const std::vector<CK_MECHANISM_TYPE>& mechanisms();
    static Bytes journal();

    // Every length or count passes here after the sound answer was made into the caller's
    // buffer (what fits of it). `room` is what the caller gave (0 for a query without buffer),
    // `what` the attribute type or mechanism. An override may change the length and the code.
    virtual CK_RV answer(Answer where, CK_ULONG what, CK_ULONG room, CK_ULONG& length, CK_RV rv);
    // Called first in every entry (name without "C_"): CKR_OK goes on, another code is answered.
    virtual CK_RV enter(const char* function);
    // The bytes of an output as made, before they are answered; an override may change them.
    virtual void made(Answer where, Bytes& output);

    // Each answer defaults to a sound module's.
    virtual CK_RV getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
    virtual CK_RV getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info);
    virtual CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info);
    virtual CK_RV findObjectsInit(CK_ATTRIBUTE_PTR search, CK_ULONG count);
    virtual CK_RV findObjects(CK_OBJECT_HANDLE_PTR objects, CK_ULONG most, CK_ULONG_PTR found);
    virtual CK_RV getAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                                    CK_ULONG count);
    virtual CK_RV profileControl(CK_SLOT_ID slot, CK_ULONG code, CK_VOID_PTR data);
    // RSA: 512 to 2048 bits, signs and decrypts; the others: no sizes; all in hardware.
    virtual CK_RV getMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type,
                                   CK_MECHANISM_INFO_PTR info);

    // The operations a session runs between an Init and its output, one of each kind at a time.
    enum class Operating { Signing, Decrypting, Encrypting, Digesting };

    // The entries below run the sound module and pass their lengths through answer().
    CK_RV getMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count);
    CK_RV operationInit(Operating kind, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
    CK_RV operationUpdate(CK_BYTE_PTR data, CK_ULONG length);
    // The output of the active operation for `input` (nullptr: the data of its updates, for a
    // final), in PKCS#11's two-call convention: no buffer or a short one keeps it active.
    CK_RV operationOutput(Answer where, const Bytes* input, CK_BYTE_PTR out,
                          CK_ULONG_PTR outLength);
    CK_RV deriveKey(CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE base, CK_ATTRIBUTE_PTR templ,
                    CK_ULONG count, CK_OBJECT_HANDLE_PTR key);
    CK_RV unwrapKey(CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE unwrapping, CK_BYTE_PTR wrapped,
                    CK_ULONG wrappedLength, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                    CK_OBJECT_HANDLE_PTR key);
    CK_RV destroyObject(CK_OBJECT_HANDLE object);
    CK_RV getJournal(CK_SLOT_ID slot, CK_BYTE_PTR journal, CK_ULONG_PTR length);
    CK_RV getTokenInfoExtended(CK_SLOT_ID slot, TV_TOKEN_INFO_EXTENDED_PTR info);

protected:
    std::vector<Object> m_objects;
    CK_FUNCTION_LIST m_list;
    TV_FUNCTION_LIST_EXTENDED m_extended;
    const char* m_unsound = nullptr;
    std::vector<std::pair<size_t, bool>> m_emptied;  // offset, vendor

private:
    struct Operation {
        bool active = false;
        Operating kind = Operating::Signing;
        CK_MECHANISM_TYPE mechanism = 0;
        CK_OBJECT_HANDLE key = 0;
        Bytes data;
    };
    // The sound output of an operation for `input`, or the code a module refuses it with.
    CK_RV soundOutput(const Operation& operation, const Bytes& input, Bytes& output) const;
    CK_OBJECT_HANDLE newSecretKey(CK_ATTRIBUTE_PTR templ, CK_ULONG count, Bytes value);

    std::vector<CK_OBJECT_HANDLE> m_found;
    size_t m_next = 0;
    CK_ULONG m_profilesAnswered = 0;  // the profile count last answered with the list
    Operation m_operations[4];        // by Operating
};
