#include "token_state.h"

#include <cctype>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "ck_error.h"
#include "file_util.h"
#include "json_fields.h"
#include "tv/json_parse.h"

namespace softtoken {

namespace {
const std::string kFile = std::string("/") + kTokenFileName;
}  // namespace

std::string newInstanceId() {
    Bytes rnd(8);
    RAND_bytes(rnd.data(), static_cast<int>(rnd.size()));
    return toHex(rnd);
}

namespace {

// The length of the UTF-8 sequence that starts at text[at] (1 to 4); 0 when it is not one, and
// the negative count of its bytes there when it is cut short by the end of the text.
int utf8SequenceAt(const std::string& text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        return 1;
    }
    int length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong form
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    for (int i = 1; i < length; ++i) {
        if (at + i == text.size()) {
            return -i;
        }
        const unsigned char next = byte(at + i);
        if (i == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xBF)) {
            return 0;
        }
    }
    return length;
}

// True for a control character (C0, DEL or C1) at the start of a UTF-8 sequence: a label holding
// one could end a line of a listing, or move a terminal's cursor.
bool isControlCharacter(const std::string& text, size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const bool c1 =
        lead == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
    return lead < 0x20 || lead == 0x7F || c1;
}

// True for a backslash that starts what reads as an escape, "\x" and two hexadecimal digits.
bool startsEscapeText(const std::string& text, size_t at) {
    return text.compare(at, 2, "\\x") == 0 && at + 3 < text.size() &&
           std::isxdigit(static_cast<unsigned char>(text[at + 2])) != 0 &&
           std::isxdigit(static_cast<unsigned char>(text[at + 3])) != 0;
}

// Each letter of text (up to end) as it is, and each control character, byte that is not UTF-8
// and backslash that starts an escape's text as "\xNN" (so that a text "\x0a" is not taken for an
// escaped new line, while a label such as "C:\Keys" reads as it was written); the pieces in turn.
template <class Piece>
void forEachShownPiece(const std::string& text, size_t end, Piece&& piece) {
    for (size_t at = 0; at < end;) {
        const int length = utf8SequenceAt(text, at);
        const bool whole = length > 0 && at + static_cast<size_t>(length) <= end;
        if (whole && !isControlCharacter(text, at) && !startsEscapeText(text, at)) {
            piece(text.substr(at, static_cast<size_t>(length)));
            at += static_cast<size_t>(length);
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[at]));
        piece(std::string(escaped));
        ++at;
    }
}

}  // namespace

std::string printableText(const std::string& text, size_t limit) {
    std::string out;
    const size_t end = std::min(text.size(), limit);
    forEachShownPiece(text, end, [&out](const std::string& piece) { out += piece; });
    return end < text.size() ? out + "..." : out;
}

std::string tokenInfoText(const std::string& text, size_t width) {
    std::string out;
    bool full = false;
    forEachShownPiece(text, text.size(), [&](const std::string& piece) {
        full = full || out.size() + piece.size() > width;
        if (!full) {
            out += piece;
        }
    });
    return out;
}

std::string tokenLabel(const std::string& bytes) {
    if (bytes.size() > kMaxLabelBytes) {
        throw std::invalid_argument("longer than " + std::to_string(kMaxLabelBytes) + " bytes");
    }
    for (size_t at = 0; at < bytes.size();) {
        const int length = utf8SequenceAt(bytes, at);
        if (length < 0 && bytes.size() == kMaxLabelBytes) {
            return bytes.substr(0, at);  // cut inside its last letter
        }
        if (length <= 0) {
            throw std::invalid_argument("not UTF-8 text");
        }
        if (isControlCharacter(bytes, at)) {
            throw std::invalid_argument("a control character");
        }
        at += static_cast<size_t>(length);
    }
    return bytes;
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
    if (dynamic_cast<const nlohmann::json::exception*>(&failure) != nullptr) {
        return "not a token file";  // the parser's own words would tell nothing more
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
        const auto* storage = dynamic_cast<const StorageError*>(&e);
        throw TokenFileError(folder + kFile + ": " + tokenFileReason(e),
                             storage != nullptr ? storage->error() : 0);
    }
}

TokenState TokenState::loadPresent(const std::string& folder) {
    try {
        return load(folder);
    } catch (const TokenFileError& e) {
        if (e.error() == EMFILE || e.error() == ENFILE) {
            throw CkError(CKR_FUNCTION_FAILED, e.what());
        }
        throw CkError(CKR_DEVICE_REMOVED);
    }
}

TokenState TokenState::parse(const Bytes& data) {
    using namespace json_fields;
    const nlohmann::json j = tv::parseJson(std::string(data.begin(), data.end()));
    TokenState s;
    s.instance = text(j, "", "instance");
    s.label = text(j, "", "label");
    s.serial = text(j, "", "serial");
    s.model = text(j, "", "model");
    s.initialized = flag(j, "", "initialized");
    s.so = PinRecord::fromJson(field(j, "", "soPin"), "soPin");
    s.user = PinRecord::fromJson(field(j, "", "userPin"), "userPin");
    s.pinChangePolicy = number(j, "", "pinChangePolicy");
    s.minSoPinLen = number(j, "", "minSoPinLen");
    s.minUserPinLen = number(j, "", "minUserPinLen");
    s.soPinChanged = flag(j, "", "soPinChanged");
    s.userPinChanged = flag(j, "", "userPinChanged");
    s.profiles = numbers(j, "", "profiles");
    s.selectedProfiles = numbers(j, "", "selectedProfiles");
    // Tokens of the earlier form have neither.
    if (j.contains("kdfIterations")) {
        s.kdfIterations = number(j, "", "kdfIterations", kMinKdfIterations, kMaxKdfIterations);
    }
    // A flag in earlier versions, which nothing bound to the token: it brings no key back.
    if (j.contains("clearKeysLeft") && !j.at("clearKeysLeft").is_boolean()) {
        s.clearKeysLeft = hex(j, "", "clearKeysLeft");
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
