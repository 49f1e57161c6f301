// FB::JSAPI: the interface of a scriptable object as the browser side sees it: members by name,
// property reads (promise based), property writes and method calls. Errors for the page are
// thrown as script_error and its subclasses.
#pragma once

#include "Deferred.h"
#include "variant.h"

#include <boost/noncopyable.hpp>

#include <memory>
#include <string>
#include <vector>

namespace FB {

class JSAPI : public std::enable_shared_from_this<JSAPI>, private boost::noncopyable {
public:
    virtual ~JSAPI() = default;

    virtual std::vector<std::string> getMemberNames() const = 0;
    virtual bool HasMethod(const std::string& name) const = 0;
    virtual bool HasProperty(const std::string& name) const = 0;

    virtual Promise<variant> GetProperty(const std::string& name) = 0;
    virtual void SetProperty(const std::string& name, const variant& value) = 0;
    virtual Promise<variant> Invoke(const std::string& name, const VariantList& args) = 0;
};

}  // namespace FB
