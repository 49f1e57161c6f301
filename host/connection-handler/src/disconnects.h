// How a peer of the proxy ends a connection in the ordinary course (a reset, a closed pipe, data
// after close_notify): logged at debug, not as errors. Used by the handler and the relay.
#pragma once

#include <boost/system/error_code.hpp>

bool isOrdinaryDisconnect(const boost::system::error_code& ec);
