// plugin1::QuorvexImpl: the members whose PKI core operation is not built yet; each answers the
// internal error (code 11) naming its operation and leaves this file when its operation exists.
#include "plugin1/QuorvexImpl.h"

#include "Exception.h"

#include <boost/exception/enable_error_info.hpp>
#include <boost/throw_exception.hpp>

namespace plugin1 {

namespace {

// An operation the core cannot do yet: the internal error, with the operation named for the log.
[[noreturn]] void notAvailable(const char* operation) {
    BOOST_THROW_EXCEPTION(InternalErrorException()
                          << tag_comment(std::string(operation) + " is not available yet"));
}

}  // namespace

std::string QuorvexImpl::authenticate(ulong, const std::string&, const std::string&) {
    notAvailable("authenticate");
}

std::string QuorvexImpl::cmsDecrypt(ulong, const std::string&, const std::string&,
                                    const FB::VariantMap&) {
    notAvailable("cmsDecrypt");
}

std::string QuorvexImpl::cmsEncrypt(ulong, const std::string&, const FB::variant&,
                                    const std::string&, const FB::VariantMap&) {
    notAvailable("cmsEncrypt");
}

std::string QuorvexImpl::derive(ulong, const std::string&, const std::string&,
                                const FB::VariantMap&) {
    notAvailable("derive");
}

std::string QuorvexImpl::digest(ulong, ulong, const std::string&, const FB::VariantMap&) {
    notAvailable("digest");
}

std::string QuorvexImpl::rawSign(ulong, const std::string&, const std::string&,
                                 const FB::VariantMap&) {
    notAvailable("rawSign");
}

std::string QuorvexImpl::sign(ulong, const std::string&, const std::string&, ulong,
                              const FB::VariantMap&) {
    notAvailable("sign");
}

bool QuorvexImpl::verify(ulong, const std::string&, const FB::VariantMap&) {
    notAvailable("verify");
}

}  // namespace plugin1
