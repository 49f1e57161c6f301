// Pkcs11Device: binary files, the data objects of the plug-in's application on the token. The
// token library checks names, sizes and counts and names each refusal.
#include "Pkcs11Device.h"

#include <boost/throw_exception.hpp>

#include <cstring>

#include "Exception.h"
#include "Libp11Wrapper.h"

std::string Pkcs11Device::createBinaryFile(const std::string& name,
                                           const std::vector<unsigned char>& contents,
                                           bool isPrivate) {
    std::vector<char> nameBytes(name.begin(), name.end());
    std::vector<unsigned char> value(contents);
    PKCS11_data_object_st object{};
    object.name = nameBytes.data();
    object.name_len = static_cast<uint32_t>(nameBytes.size());
    object.value = value.data();
    object.value_len = static_cast<uint32_t>(value.size());
    object.isPrivate = isPrivate ? 1 : 0;
    if (libp11()->PKCS11_create_data_object(token(), &object) != 0) {
        BOOST_THROW_EXCEPTION(sessionFailure());
    }
    return name;
}

std::vector<unsigned char> Pkcs11Device::readBinaryFile(const std::string& name) const {
    if (name.empty()) {
        BOOST_THROW_EXCEPTION(BfEmptyNameException());
    }
    checkToken();  // the token library answers from what it read before, as for the list
    PKCS11_data_object_st* objects = nullptr;
    unsigned int count = 0;
    if (libp11()->PKCS11_enum_data_objects(token(), &objects, &count) != 0) {
        BOOST_THROW_EXCEPTION(sessionFailure());
    }
    for (unsigned int i = 0; i < count; ++i) {
        PKCS11_data_object_st& entry = objects[i];
        if (entry.name_len != name.size() ||
            std::memcmp(entry.name, name.data(), name.size()) != 0) {
            continue;
        }
        if (libp11()->PKCS11_read_data_object(token(), &entry) != 0) {
            BOOST_THROW_EXCEPTION(sessionFailure());
        }
        return std::vector<unsigned char>(entry.value, entry.value + entry.value_len);
    }
    BOOST_THROW_EXCEPTION(BfNotFoundException());
}

void Pkcs11Device::deleteBinaryFile(const std::string& name) {
    if (name.empty()) {
        BOOST_THROW_EXCEPTION(BfEmptyNameException());
    }
    if (libp11()->PKCS11_delete_data_object(token(), name.data(), name.size()) != 0) {
        BOOST_THROW_EXCEPTION(sessionFailure());
    }
}

// The token library keeps the list it read and answers from it without a session: the slot must
// still hold the token it was read from.
std::set<BinaryFileInfo> Pkcs11Device::enumerateBinaryFiles() const {
    checkToken();
    PKCS11_data_object_st* objects = nullptr;
    unsigned int count = 0;
    if (libp11()->PKCS11_enum_data_objects(token(), &objects, &count) != 0) {
        BOOST_THROW_EXCEPTION(sessionFailure());
    }
    std::set<BinaryFileInfo> files;
    for (unsigned int i = 0; i < count; ++i) {
        const PKCS11_data_object_st& entry = objects[i];
        if (entry.name == nullptr || entry.name_len == 0) {
            continue;
        }
        files.insert(BinaryFileInfo{std::string(entry.name, entry.name_len), entry.isPrivate != 0});
    }
    return files;
}
