// The framing fields of a site's response as the relay passes them on. Used by the relay on
// every response header it reads, before the header goes to the browser.
#pragma once

#include <boost/beast/http/fields.hpp>

// Several Transfer-Encoding fields become one, their codings in order. Beast's parser frames the
// body by the last coding of all the fields, as the browser does, but its serializer by the first
// field alone: without this, the browser would read the relayed body with other framing than the
// relay wrote it with (a chunked body sent raw, or a raw one chunked).
void joinTransferEncoding(boost::beast::http::fields& fields);
