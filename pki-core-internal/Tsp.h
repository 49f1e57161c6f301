// RFC 3161 time-stamping in the plug-in core: building a request, checking a time-stamp
// authority's reply, verifying a response against its request, and the exchange over plain HTTP.
// Used by the core's time-stamp operations and by CMS signing.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/optional.hpp>
#include <boost/system/error_code.hpp>

#include "DataFormat.h"
#include "OpensslStack.h"
#include "tv/openssl_handles.h"

class Pkcs11DeviceBase;

using TsExtensions = std::map<std::string, std::pair<bool, std::vector<unsigned char>>>;

// A request over the data's digest (the data itself for DATA_FORMAT_HASH). Flags: "cert" asks for
// the TSA certificate (default false), "nonce" adds a 64-bit random nonce (default true).
// Extensions go in key order.
openssl::TsReqPtr createTsRequestInternal(const std::string& data, DataFormat format, int digestNid,
                                          const boost::optional<std::string>& policy,
                                          const TsExtensions& extensions,
                                          const std::map<std::string, bool>& flags);

// Throws unless the body is a time-stamp response that grants a token: EmptyResponseBodyException,
// DeserializeResponseBodyErrorException, TsTokenMissedException.
void checkTsaReply(const std::vector<unsigned char>& body);

// Verifies the response against the request it answers: imprint, policy and nonce as requested,
// TSA name, and the token's signature with a chain to the trusted store. False when the response
// answers another request or its signature fails; throws for the other failures (a signer whose
// chain fails raises the exception of the chain's verification error). makeStore builds the
// trusted store; it is called again when a chain is re-checked. certificates are extra untrusted
// certificates for finding the signer and its chain.
bool verifyTsResponseWithStore(TS_RESP* response, TS_REQ* request,
                               const Openssl::Stack<X509>& certificates,
                               const std::function<openssl::X509StorePtr()>& makeStore);

// The core's verification: certificates are the page's extra certificate texts (PEM or Base64
// DER), and the trusted store holds the page's CA certificates and CRLs and the device's CA
// certificates (NoCaCertificatesFoundException when there is no CA certificate at all).
bool verifyTsResponseInternal(const Pkcs11DeviceBase* device, TS_RESP* response, TS_REQ* request,
                              const std::vector<std::string>& certificates,
                              const std::vector<std::string>& caCertificates,
                              const std::vector<std::string>& crls);

// The addresses of a host and port; a failure sets error (a look-up may take as long as it
// likes: the exchange waits for it only until its deadline).
using TsHostLookup = std::function<std::vector<boost::asio::ip::tcp::endpoint>(
    const std::string& host, const std::string& port, boost::system::error_code& error)>;

// Limits of one exchange with a time-stamp authority; each failure is the transport error of its
// step (name look-up, connection, sending, receiving). An empty lookup is the system's resolver.
struct TsTransportSettings {
    TsHostLookup lookup;
    std::chrono::milliseconds resolveTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds writeTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds readTimeout{std::chrono::seconds(30)};
    std::size_t maxResponseBytes = 10 * 1024 * 1024;
};

// POSTs the DER request to the http:// address (through the user's proxy when one is set) and
// returns the DER response once checkTsaReply accepts it.
std::vector<unsigned char> sendTsRequestInternal(
    const std::vector<unsigned char>& request, const std::string& url,
    const TsTransportSettings& settings = TsTransportSettings());
