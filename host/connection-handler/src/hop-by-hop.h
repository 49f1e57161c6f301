// The fields that concern one hop of a connection only: the proxy neither forwards them to the
// site nor relays them to the browser. Used by the forwarded request header and the relay.
#pragma once

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>

// Connection management, proxy authentication, upgrades and the announcement of trailers (which
// are never passed on).
bool isHopByHop(boost::beast::http::field name);

// Whether the fields of a site's answer hold anything of this hop: a field of the set above other
// than a Connection field of "close" and "keep-alive" alone.
bool hasHopByHopFields(const boost::beast::http::fields& fields);

// Removes them: the Connection field with the fields it names, except those that frame the body
// (the relay frames it by them), and the set above.
void removeHopByHopFields(boost::beast::http::fields& fields);
