// QuorvexImpl: the binary-file entries; contents cross to the page as Base64.
#include "QuorvexImpl.h"

#include "Exception.h"
#include "Util.h"
#include "WorkFunction.h"

#include <boost/throw_exception.hpp>

// The contents arrive from the page as Base64 and are decoded inside the work function.
QuorvexImpl::Work<std::string> QuorvexImpl::createBinaryFileAsync(ulong deviceId,
                                                                  const std::string& name,
                                                                  const std::string& data,
                                                                  bool isPrivate) {
    return work::resolved<std::string>([this, deviceId, name, data, isPrivate]() {
        // Malformed Base64 fails here, before the device is touched.
        const QuorvexCore::Bytes contents = Base64::decodeBytes(data);
        return core().createBinaryFile(deviceId, name, contents, isPrivate);
    });
}

QuorvexImpl::Work<std::string> QuorvexImpl::readBinaryFileAsync(ulong deviceId,
                                                                const std::string& name) {
    return work::resolved<std::string>([this, deviceId, name]() {
        const QuorvexCore::Bytes contents = core().readBinaryFile(deviceId, name);
        // The byte count is narrowed to unsigned int for Base64::encode.
        return Base64::encode(contents.data(), static_cast<unsigned int>(contents.size()));
    });
}

QuorvexImpl::Work<void> QuorvexImpl::deleteBinaryFileAsync(ulong deviceId,
                                                           const std::string& name) {
    return work::resolved<void>(
        [this, deviceId, name]() { core().deleteBinaryFile(deviceId, name); });
}

QuorvexImpl::Work<FB::StringList> QuorvexImpl::enumerateBinaryFilesAsync(ulong deviceId) {
    return work::resolved<FB::StringList>([this, deviceId]() {
        FB::StringList names;
        // Only the names reach the page, in the core's order. The other file details are dropped.
        for (const BinaryFileInfo& file : core().enumerateBinaryFiles(deviceId)) {
            names.push_back(file.name);
        }
        return names;
    });
}

FB::variant QuorvexImpl::getBinaryFileInfo(ulong deviceId, const std::string& name, ulong info) {
    // The file is looked up first: a missing one reports the core's error, not the kind's.
    const BinaryFileInfo file = core().getBinaryFileInfo(deviceId, name);
    // Kind 0, the private flag, is the only kind accepted.
    if (info != 0) {
        BOOST_THROW_EXCEPTION(BadParamsException());
    }
    return file.isPrivate;
}

QuorvexImpl::Work<FB::variant> QuorvexImpl::getBinaryFileInfoAsync(ulong deviceId,
                                                                   const std::string& name,
                                                                   ulong info) {
    return work::resolved<FB::variant>(
        [this, deviceId, name, info]() { return getBinaryFileInfo(deviceId, name, info); });
}
