// The GOST engine's two settings: CRYPT_PARAMS, the default GOST 28147-89 parameter set of gost89
// and gost89-cbc, and PBE_PARAMS, the digest of password-based encryption's PRF; the environment
// variables CRYPT_PARAMS and GOST_PBE_HMAC override them. Values are checked when they are given;
// one that cannot be honoured, a setting OpenSSL passes no value for and a misspelt setting name
// stop the engine at init, named, as tvengine's settings do; given to the started engine, they
// are refused at once and stop it (a valid value is taken, for the next cipher init). Used by the
// control function, the engine's binding, init and destruction, and the ciphers.
#pragma once

#include "tv/raising_function.h"

// Takes the environment's values (binding); a bad one is recorded and stops the engine at init.
void gost_settings_bind();
// Setting of control command `cmd` (GOST_CTRL_CRYPT_PARAMS or GOST_CTRL_PBE_PARAMS) takes
// `value`: 1, or 0 with a named error that is also kept for init. -1 for another command.
int gost_settings_set(int cmd, const char* value);
// A name OpenSSL asked the command table for, with the table's answer: a setting asked for before
// the start is recorded as given no value until its command runs (OpenSSL passes none for a
// configuration's EMPTY), a form of a setting's name that is not the name as an unknown setting.
void gost_settings_note_name(const char* name, int answer);
// Engine init succeeded (true) or engine finish ran (false).
void gost_settings_note_started(bool started);
// Raises the failures that stop the engine from starting (engine init), naming the raising
// function; false when none.
bool gost_settings_raise_start_failure(const char* file, int line, const char* function);
#define GOST_SETTINGS_RAISE_START_FAILURE() \
    gost_settings_raise_start_failure(__FILE__, __LINE__, TV_RAISING_FUNCTION)
// Back to no values and no failures (engine destruction).
void gost_settings_forget();

// A setting's value as a NID, or 0 with the setting's failure raised (named after the raising
// function): index 0, the default GOST 28147-89 parameter set (CryptoPro-A unless set); 1, the
// PRF of password-based encryption (HMAC-Streebog-512 unless set).
int gost_settings_value(int index, const char* file, int line, const char* function);
#define GOST_SETTING_CRYPT_PARAMS() gost_settings_value(0, __FILE__, __LINE__, TV_RAISING_FUNCTION)
#define GOST_SETTING_PBE_PRF() gost_settings_value(1, __FILE__, __LINE__, TV_RAISING_FUNCTION)
