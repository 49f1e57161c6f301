// Quorvex: the plug-in instance of npTavinelPlugin, one per page object: the shared instance
// (start-up, one-thread worker pool) that makes the page's scriptable object over the process
// context.
#pragma once

#include "QuorvexBase.h"

class Quorvex : public QuorvexBase {
public:
    FB::JSAPIPtr createJSAPI() override;
};
