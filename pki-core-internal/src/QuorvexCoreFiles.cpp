// QuorvexCore: the token's binary files.
#include <boost/throw_exception.hpp>

#include "CryptoBase.h"
#include "Exception.h"
#include "QuorvexCore.h"

namespace {

using Lock = boost::mutex::scoped_lock;

}  // namespace

// Creating and deleting a file need a logged-in device, while reading and enumerating below do not
// check the login state. Every call holds the m_crypto mutex while it runs.
std::string QuorvexCore::createBinaryFile(unsigned long id, const std::string& name,
                                          const Bytes& data, bool isPrivate) {
    const Lock lock(*m_crypto);
    Pkcs11DeviceBase* device = getDevice(id);
    checkLoggedState(device);
    return device->createBinaryFile(name, data, isPrivate);
}

QuorvexCore::Bytes QuorvexCore::readBinaryFile(unsigned long id, const std::string& name) {
    const Lock lock(*m_crypto);
    return getDevice(id)->readBinaryFile(name);
}

void QuorvexCore::deleteBinaryFile(unsigned long id, const std::string& name) {
    const Lock lock(*m_crypto);
    Pkcs11DeviceBase* device = getDevice(id);
    checkLoggedState(device);
    device->deleteBinaryFile(name);
}

std::set<BinaryFileInfo> QuorvexCore::enumerateBinaryFiles(unsigned long id) {
    const Lock lock(*m_crypto);
    return getDevice(id)->enumerateBinaryFiles();
}

// An empty name is rejected before the lock is taken. An unknown name raises BfNotFoundException
// instead of returning an empty record.
BinaryFileInfo QuorvexCore::getBinaryFileInfo(unsigned long id, const std::string& name) {
    if (name.empty()) {
        BOOST_THROW_EXCEPTION(BfEmptyNameException());
    }
    const Lock lock(*m_crypto);
    const std::set<BinaryFileInfo> files = getDevice(id)->enumerateBinaryFiles();
    // The probe pairs the name with false. The entry that equals it under the set's ordering is
    // returned as stored, not the probe itself.
    const auto file = files.find(BinaryFileInfo{name, false});
    if (file == files.end()) {
        BOOST_THROW_EXCEPTION(BfNotFoundException());
    }
    return *file;
}
