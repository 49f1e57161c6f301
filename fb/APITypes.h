// Shared type names of the plug-in framework layer: containers of script values and the pointers
// by which scriptable objects and page objects travel. Included by every header of fb/.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace FB {

class variant;
class JSAPI;
class JSObject;
class BrowserHost;
class PluginCore;

using VariantMap = std::map<std::string, variant>;
using VariantList = std::vector<variant>;
using StringList = std::vector<std::string>;

using JSAPIPtr = std::shared_ptr<JSAPI>;
using JSAPIWeakPtr = std::weak_ptr<JSAPI>;
using JSObjectPtr = std::shared_ptr<JSObject>;
using BrowserHostPtr = std::shared_ptr<BrowserHost>;
using PluginCorePtr = std::shared_ptr<PluginCore>;

// The script values "undefined" and "null".
struct FBVoid {};
struct FBNull {};

}  // namespace FB
