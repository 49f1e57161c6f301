// The persistent state of one token ("<token>/token.json"): identity texts, PIN records (which
// hold the token key) and PIN policy, the PBKDF2 iteration count of new PINs, profile list.
// Written atomically; writers hold the token's folder lock.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "pin_record.h"

namespace softtoken {

// A token file that cannot be used: the text names the file and why, cut short; the system's
// error number when a call of the system failed (0 for a file that does not parse).
class TokenFileError final : public std::runtime_error {
public:
    explicit TokenFileError(const std::string& what, int error = 0)
        : std::runtime_error(what), m_error(error) {}
    int error() const { return m_error; }

private:
    int m_error;
};

// Why a token file could not be used, fit for standard error: no JSON parser's quotation of the
// file, nothing longer than a line.
std::string tokenFileReason(const std::exception& failure);

struct TokenState {
    std::string instance;  // changes whenever the token is made or formatted
    std::string label;
    std::string serial;
    std::string model;
    bool initialized = false;
    PinRecord so;
    PinRecord user;
    CK_ULONG pinChangePolicy = 2;
    CK_ULONG minSoPinLen = 6;
    CK_ULONG minUserPinLen = 6;
    bool soPinChanged = false;
    bool userPinChanged = false;
    std::vector<CK_ULONG> profiles;
    std::vector<CK_ULONG> selectedProfiles;
    // The token's setting for the PINs it stores from now on.
    unsigned long kdfIterations = kDefaultKdfIterations;
    // Key objects of the earlier form, with their values in the clear, still to be re-stored
    // sealed (a re-storing that stopped half-way; the next login finishes it): their list sealed
    // under the token key (clear_key_list), empty when there are none.
    Bytes clearKeysLeft;

    // The token as the earlier form left it: no PIN record holds the token key yet. load refuses
    // a file that mixes the forms.
    bool isEarlierForm() const { return so.isEarlierForm() || user.isEarlierForm(); }

    static constexpr unsigned long kDefaultKdfIterations = 600000;
    // The iteration count a token takes when it is made, or re-stored from the earlier form (which
    // had none): TV_SOFTTOKEN_KDF_ITERATIONS (test tokens set it low) or the default. Throws
    // std::runtime_error naming the setting when it is not a whole number from 1000 to 100000000.
    static unsigned long kdfIterationsFromSetting();

    static bool existsIn(const std::string& folder);
    // Throws TokenFileError on a missing, damaged or oversized file, and on one that mixes the
    // earlier form with the new (a PIN record of each, or an earlier record beside the new
    // fields): only a token wholly of the earlier form is re-stored.
    static TokenState load(const std::string& folder);
    // The same for a token in use, which a call of the module reads again: CkError
    // CKR_DEVICE_REMOVED when it cannot be used (taken out, replaced, damaged), CKR_FUNCTION_FAILED
    // with the file and the reason when the process has no descriptor left to read it (the token
    // is there all the same).
    static TokenState loadPresent(const std::string& folder);
    void save(const std::string& folder) const;

private:
    static TokenState parse(const Bytes& file);
};

std::string newInstanceId();

// The longest token label, in bytes (the width of CK_TOKEN_INFO's label).
constexpr size_t kMaxLabelBytes = 32;
// A token label as the token keeps it: UTF-8 text of at most 32 bytes. A label that fills all 32
// bytes and ends inside a letter (a longer label cut at 32 bytes, as pkcs11-tool cuts one) is taken
// up to its last whole letter. Throws std::invalid_argument for a longer label, one that is not
// UTF-8 (a Latin-1 "café"), and one with a control character (a new line, an escape, a NUL),
// which would fake lines or terminal commands wherever the label is shown.
std::string tokenLabel(const std::string& bytes);
// A text of a token file (that another program may have written) as a listing shows it: control
// characters, bytes that are not UTF-8 and backslashes as "\xNN"; cut at limit bytes (a label at
// the 32 that the token shows), with "..." after.
std::string printableText(const std::string& text, size_t limit = std::string::npos);
// A text of a token file as a field of CK_TOKEN_INFO shows it: each control character, byte that
// is not UTF-8 and backslash as "\xNN" (a label that another program wrote into the file must not
// reach a client's screen as a new line or a terminal's command, nor the text "\x0a" pass for
// an escaped one), the whole letters and escapes that fit width bytes.
std::string tokenInfoText(const std::string& text, size_t width);

// The token file's name in the token folder.
constexpr const char* kTokenFileName = "token.json";

// The largest token file read: a few PIN records and texts take a kilobyte or two.
constexpr size_t kMaxTokenFileBytes = 64 * 1024;

}  // namespace softtoken
