// ErrorCodesApi: the object a page reads through QuorvexApi's "errorCodes" property. It holds one
// read-only number per named error code that a rejected promise can carry.
#pragma once

#include "JSAPIAuto.h"

class ErrorCodesApi : public FB::JSAPIAuto {
public:
    ErrorCodesApi();
    ~ErrorCodesApi() override;
};
