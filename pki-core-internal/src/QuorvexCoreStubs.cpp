// QuorvexCore: the certificate-request and time-stamp operations that are not built yet; each is
// removed from here when it is defined.
#include <boost/throw_exception.hpp>

#include "Exception.h"
#include "QuorvexCore.h"

namespace {

[[noreturn]] void notAvailable() {
    BOOST_THROW_EXCEPTION(InternalErrorException() << tag_comment("not available"));
}

}  // namespace

std::string QuorvexCore::createPkcs10(unsigned long, const std::string&, const SubjectEntries&,
                                      const RequestExtensions&,
                                      const boost::optional<std::pair<bool, std::string>>&,
                                      Pkcs11DeviceBase::HashAlgorithm,
                                      const PrivateKeyBase::KeyUsagePeriod&, const Extensions&,
                                      const CustomAttributes&) {
    notAvailable();
}

std::string QuorvexCore::createTsRequest(const std::string&, DataFormat, unsigned long,
                                         const boost::optional<std::string>&, const Extensions&,
                                         const Options&) {
    notAvailable();
}

bool QuorvexCore::verifyTsResponse(unsigned long, const std::string&, const std::string&,
                                   const std::vector<std::string>&, const std::vector<std::string>&,
                                   const std::vector<std::string>&) {
    notAvailable();
}
