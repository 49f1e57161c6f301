// plugin1::QuorvexImpl: the binary-file members; contents cross the page boundary as base64.
#include "plugin1/QuorvexImpl.h"

#include "Exception.h"
#include "Util.h"

#include <boost/exception/enable_error_info.hpp>
#include <boost/throw_exception.hpp>

namespace plugin1 {

namespace {

// getBinaryFileInfo's only selector (the page's BINARY_FILE_INFO_PRIVATE).
constexpr unsigned long kBinaryFileInfoPrivate = 0;

}  // namespace

FB::StringList QuorvexImpl::enumerateBinaryFiles(ulong deviceId) {
    FB::StringList names;
    for (const BinaryFileInfo& file : core().enumerateBinaryFiles(deviceId)) {
        names.push_back(file.name);
    }
    return names;
}

std::string QuorvexImpl::createBinaryFile(ulong deviceId, const std::string& name,
                                          const std::string& contents, bool isPrivate) {
    // Decoded before the device is looked up: bad contents are refused whatever the device.
    const auto bytes = Base64::decode<QuorvexCore::Bytes>(contents);
    return core().createBinaryFile(deviceId, name, bytes, isPrivate);
}

std::string QuorvexImpl::readBinaryFile(ulong deviceId, const std::string& name) {
    const QuorvexCore::Bytes bytes = core().readBinaryFile(deviceId, name);
    return Base64::encode(bytes.data(), static_cast<unsigned int>(bytes.size()));
}

void QuorvexImpl::deleteBinaryFile(ulong deviceId, const std::string& name) {
    core().deleteBinaryFile(deviceId, name);
}

FB::variant QuorvexImpl::getBinaryFileInfo(ulong deviceId, const std::string& name,
                                           ulong infoType) {
    // The file is looked up first, so a wrong selector is reported only for a file that exists.
    const BinaryFileInfo file = core().getBinaryFileInfo(deviceId, name);
    if (infoType != kBinaryFileInfoPrivate) {
        BOOST_THROW_EXCEPTION(BadParamsException() << tag_comment("Wrong binary file information"));
    }
    return file.isPrivate;
}

}  // namespace plugin1
