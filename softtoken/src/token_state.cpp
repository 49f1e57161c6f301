#include "token_state.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "file_util.h"
#include "tv/json_integer.h"
#include "tv/json_parse.h"

namespace softtoken {

namespace {
const char* kFile = "/token.json";

// A list of CK_ULONG values, each one checked as a whole number in range.
std::vector<CK_ULONG> ulongList(const nlohmann::json& list) {
    std::vector<CK_ULONG> values;
    for (const auto& value : list.get_ref<const nlohmann::json::array_t&>()) {
        values.push_back(tv::jsonInteger<CK_ULONG>(value));
    }
    return values;
}

}  // namespace

std::string newInstanceId() {
    Bytes rnd(8);
    RAND_bytes(rnd.data(), static_cast<int>(rnd.size()));
    return toHex(rnd);
}

unsigned long TokenState::kdfIterationsFromSetting() {
    const char* setting = std::getenv("TV_SOFTTOKEN_KDF_ITERATIONS");
    if (setting == nullptr || *setting == '\0') {
        return kDefaultKdfIterations;
    }
    const std::string text = setting;
    const bool digits =
        text.size() <= 9 && text.find_first_not_of("0123456789") == std::string::npos;
    const unsigned long value = digits ? std::stoul(text) : 0;
    if (value < kMinKdfIterations || value > kMaxKdfIterations) {
        throw std::runtime_error("TV_SOFTTOKEN_KDF_ITERATIONS must be a whole number from " +
                                 std::to_string(kMinKdfIterations) + " to " +
                                 std::to_string(kMaxKdfIterations));
    }
    return value;
}

bool TokenState::existsIn(const std::string& folder) {
    return fileExists(folder + kFile);
}

std::string tokenFileReason(const std::exception& failure) {
    if (dynamic_cast<const nlohmann::json::parse_error*>(&failure) != nullptr) {
        return "not valid JSON";
    }
    const auto* storage = dynamic_cast<const StorageError*>(&failure);
    if (storage != nullptr && storage->error() == EFBIG) {
        return "larger than " + std::to_string(kMaxTokenFileBytes) + " bytes";
    }
    // A number too long for its type comes back whole in the parser's message.
    constexpr size_t kMaxReason = 120;
    const std::string reason = failure.what();
    return reason.size() <= kMaxReason ? reason : reason.substr(0, kMaxReason) + "...";
}

TokenState TokenState::load(const std::string& folder) {
    try {
        return parse(readFile(folder + kFile, kMaxTokenFileBytes));
    } catch (const std::exception& e) {
        throw TokenFileError(folder + kFile + ": " + tokenFileReason(e));
    }
}

TokenState TokenState::parse(const Bytes& data) {
    const nlohmann::json j = tv::parseJson(std::string(data.begin(), data.end()));
    TokenState s;
    s.instance = j.at("instance").get<std::string>();
    s.label = j.at("label").get<std::string>();
    s.serial = j.at("serial").get<std::string>();
    s.model = j.at("model").get<std::string>();
    s.initialized = j.at("initialized").get<bool>();
    s.so = PinRecord::fromJson(j.at("soPin"));
    s.user = PinRecord::fromJson(j.at("userPin"));
    s.pinChangePolicy = tv::jsonInteger<CK_ULONG>(j.at("pinChangePolicy"));
    s.minSoPinLen = tv::jsonInteger<CK_ULONG>(j.at("minSoPinLen"));
    s.minUserPinLen = tv::jsonInteger<CK_ULONG>(j.at("minUserPinLen"));
    s.soPinChanged = j.at("soPinChanged").get<bool>();
    s.userPinChanged = j.at("userPinChanged").get<bool>();
    s.profiles = ulongList(j.at("profiles"));
    s.selectedProfiles = ulongList(j.at("selectedProfiles"));
    // Tokens of the earlier form have neither.
    if (j.contains("kdfIterations")) {
        s.kdfIterations = tv::jsonInteger<unsigned long>(j.at("kdfIterations"), kMinKdfIterations,
                                                         kMaxKdfIterations);
    }
    // A flag in earlier versions, which nothing bound to the token: it brings no key back.
    if (j.contains("clearKeysLeft") && !j.at("clearKeysLeft").is_boolean()) {
        s.clearKeysLeft = fromHex(j.at("clearKeysLeft").get<std::string>());
    }
    const bool earlier = s.isEarlierForm();
    // The previous version wrote its count and a false flag on every counted try, also on a token
    // of the earlier form: that count is not used (re-storing takes the module's), the flag brings
    // nothing back. A flag that says clear keys are left belongs to no token of the earlier form.
    const bool clearKeysSaidLeft =
        j.contains("clearKeysLeft") && j.at("clearKeysLeft") != nlohmann::json(false);
    const bool mixed = (s.so.isSet() && s.so.isEarlierForm() != earlier) ||
                       (s.user.isSet() && s.user.isEarlierForm() != earlier) ||
                       (earlier && clearKeysSaidLeft);
    if (mixed) {
        throw std::invalid_argument("PIN records of the earlier form in a token of the new form");
    }
    return s;
}

void TokenState::save(const std::string& folder) const {
    nlohmann::json j;
    j["instance"] = instance;
    j["label"] = label;
    j["serial"] = serial;
    j["model"] = model;
    j["initialized"] = initialized;
    j["soPin"] = so.isSet() ? so.toJson() : nlohmann::json();
    j["userPin"] = user.isSet() ? user.toJson() : nlohmann::json();
    j["pinChangePolicy"] = pinChangePolicy;
    j["minSoPinLen"] = minSoPinLen;
    j["minUserPinLen"] = minUserPinLen;
    j["soPinChanged"] = soPinChanged;
    j["userPinChanged"] = userPinChanged;
    j["profiles"] = profiles;
    j["selectedProfiles"] = selectedProfiles;
    if (!isEarlierForm()) {  // a try counted on a token of the earlier form leaves it so
        j["kdfIterations"] = kdfIterations;
    }
    if (!clearKeysLeft.empty()) {
        j["clearKeysLeft"] = toHex(clearKeysLeft);
    }
    const std::string text = j.dump(1);
    writeFileAtomic(folder + kFile, Bytes(text.begin(), text.end()));
}

}  // namespace softtoken
