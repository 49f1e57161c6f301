// Fuzzes the CMS messages a page hands the core: a signature to verify (as it is, and as a
// detached one over fixed data), an envelope to open and a SignedData to co-sign, through the
// core's operations over a stand-in device whose only key is the fixed GOST fuzz key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Util.h"
#include "core-fuzz-stage.h"

namespace {

using tvfuzz::quietly;

tvfuzz::CoreStage* g_stage = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_stage = tvfuzz::makeCoreStage();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    QuorvexCore& core = *g_stage->core;
    const std::string message = Base64::encode(data, static_cast<unsigned int>(size));
    const std::vector<std::string> anchors = {tvfuzz::kFuzzGostCertPem};
    quietly([&] { core.verify(0, message, "", {}, anchors, {}, {}); });
    quietly([&] {
        core.verify(0, message, "fuzz", {}, anchors, {}, {{"verifyCertificate", false}});
    });
    quietly([&] { core.cmsDecrypt(0, "01", message); });
    quietly([&] {
        core.sign(0, "handle", {}, "", message, boost::none, DATA_FORMAT_PLAIN, boost::none, {},
                  boost::none);
    });
    quietly([&] {
        core.sign(0, "handle", {}, "fuzz", message, boost::none, DATA_FORMAT_PLAIN, boost::none,
                  {{"detached", true}, {"addSignTime", true}}, boost::none);
    });
    return 0;
}
