// How the page hands data to be digested or time-stamped: the text's own bytes, Base64, or the
// digest itself as ":"-joined hexadecimal pairs. The numbers are the page's DATA_FORMAT_ constants.
#pragma once

enum DataFormat : int {
    DATA_FORMAT_PLAIN = 0,
    DATA_FORMAT_BASE64 = 1,
    DATA_FORMAT_HASH = 2,
};
