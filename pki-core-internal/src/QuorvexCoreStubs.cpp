// QuorvexCore: the signing, verification, encryption, certificate-request and time-stamp
// operations that are not built yet; each is removed from here when it is defined.
#include <boost/throw_exception.hpp>

#include "Exception.h"
#include "QuorvexCore.h"

namespace {

// [[noreturn]] is what lets the stubs below end with no return statement even though they return
// values.
[[noreturn]] void notAvailable() {
    BOOST_THROW_EXCEPTION(InternalErrorException() << tag_comment("not available"));
}

}  // namespace

// Ignores every argument and throws InternalErrorException tagged "not available", like each
// definition in this file.
std::string QuorvexCore::sign(unsigned long, const std::string&, const std::vector<std::string>&,
                              const std::string&, const std::string&,
                              const boost::optional<Pkcs11DeviceBase::HashAlgorithm>&, DataFormat,
                              boost::optional<std::string>, const Options&,
                              const boost::optional<TspOptions>&) {
    notAvailable();
}

// Throws at once, and no argument is looked at.
std::string QuorvexCore::authenticate(unsigned long, const std::string&, const std::string&) {
    notAvailable();
}

// Throws at once, whatever the hash algorithm or options.
std::string QuorvexCore::rawSign(unsigned long, const std::string&, const std::string&,
                                 const boost::optional<Pkcs11DeviceBase::HashAlgorithm>&,
                                 const Options&) {
    notAvailable();
}

// Throws at once, whatever the arguments.
std::string QuorvexCore::digest(unsigned long, unsigned long, const std::string&, const Options&) {
    notAvailable();
}

// The text form of derive throws at once.
std::string QuorvexCore::derive(unsigned long, const std::string&, const std::string&,
                                const std::string&) {
    notAvailable();
}

// The byte form of derive also throws, and never touches the key pointer.
QuorvexCore::Bytes QuorvexCore::derive(PrivateKeyBase*, const Bytes&, const Bytes&) {
    notAvailable();
}

// Throws at once, whatever the cipher algorithm.
std::string QuorvexCore::cmsEncrypt(unsigned long, const std::string&,
                                    const std::vector<std::string>&, const std::string&,
                                    const boost::optional<Pkcs11DeviceBase::CipherAlgorithm>&,
                                    const Options&) {
    notAvailable();
}

// Throws at once.
QuorvexCore::Bytes QuorvexCore::cmsDecrypt(unsigned long, const std::string&, const std::string&) {
    notAvailable();
}

// Throws and never returns true or false.
bool QuorvexCore::verify(unsigned long, const std::string&, const std::string&,
                         const std::vector<std::string>&, const std::vector<std::string>&,
                         const std::vector<std::string>&, const Options&) {
    notAvailable();
}
