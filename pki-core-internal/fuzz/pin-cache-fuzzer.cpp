// Fuzzes the reading of the PIN cache file, which sits in the user's folder where another program
// or a damaged disk may have written it: the input is the file's content, read as the cache reads
// it, and every value it holds is opened under the user's key as a device's look-up does. The key
// is fixed, so the seeds hold values that open. A value opens only under the serial it was
// sealed for, to the PIN sealed: no change to a sealed value (and no value moved to another
// serial, as the seed values-swapped has them) may open to anything else.
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "Exception.h"
#include "Log.h"
#include "PinCache.h"

namespace {

constexpr std::size_t kMaxOpened = 8;
// Any 32 bytes: the seeds' values are sealed under this key.
constexpr char kKey[] = "pin-cache-fuzzer-fixed-key-bytes";
static_assert(sizeof kKey == 33, "a 32-byte key");

// The PINs the seeds' values were sealed from under kKey, by serial.
const std::map<std::string, std::string> kSealed = {
    {"0000012345", "12345678"},
    {"SN-&<B>", "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c-0123456789-long-pin-of-41-bytes"},
};

struct Stage {
    std::string root;
    std::string file;
    std::unique_ptr<PinCache> cache;
};

Stage* g_stage = nullptr;

void write(const std::string& path, const char* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
    if (!out) {
        std::abort();
    }
}

void removeStage() {
    std::error_code ignored;
    std::filesystem::remove_all(g_stage->root, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Damaged files are logged as warnings; a run of the fuzzer would only flood the console.
    FB::Log::initLogging({}, FB::Log::LogLevel_Error);
    const char* base = std::getenv("TV_TEST_TMP");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/pin-cache-fuzz-XXXXXX";
    std::filesystem::create_directories(std::filesystem::path(pattern).parent_path());
    if (mkdtemp(&pattern[0]) == nullptr) {
        std::abort();
    }
    g_stage = new Stage;
    g_stage->root = pattern;
    const std::string folder = pattern + "/Quorvex";
    g_stage->file = folder + "/pcache";
    g_stage->cache = std::make_unique<PinCache>(folder, "tvplugin-pcache-fuzz");
    write(folder + "/pcache.key", kKey, sizeof kKey - 1);
    std::atexit(removeStage);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    write(g_stage->file, reinterpret_cast<const char*>(data), size);
    PinCache::Entries entries;
    try {
        entries = PinCache::readCache(g_stage->file);
    } catch (const Exception&) {
    }
    std::size_t opened = 0;
    for (const auto& entry : entries) {
        if (opened++ == kMaxOpened) {
            break;
        }
        boost::optional<tv::SecureString> pin;
        try {
            pin = g_stage->cache->load(entry.first);
        } catch (const Exception&) {
        }
        const auto sealed = kSealed.find(entry.first);
        if (pin && (sealed == kSealed.end() || *pin != tv::SecureString(sealed->second))) {
            std::fprintf(stderr, "a value opened to a PIN not sealed for its serial\n");
            std::abort();
        }
    }
    ERR_clear_error();
    return 0;
}
