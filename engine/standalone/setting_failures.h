// The standalone settings ("enable_rand", "pkcs11_path", "rand_token") that could not be
// honoured, each with the reason of its failure and a text naming the setting, its value and the
// cause, and a setting of a name the engine does not know, in the record both engines keep of
// their failed settings. The failure is raised again where the setting would be used: engine
// init, key loads, random. Used by the control commands, engine init and the key loaders.
#pragma once

#include <string_view>

#include "tv/raising_function.h"

namespace tveng {

// In the order of the control commands, then a name that is none of them.
enum class Setting { enable_rand, pkcs11_path, rand_token, unknown };

// Engine init succeeded (true) or engine finish ran (false): a setting that fails on the started
// engine stops it at once (it leaves OpenSSL's default method tables; the next init raises the
// failure), as init will not run again to raise it.
void noteEngineStarted(bool started);
bool engineStarted();
// Records the failure of the setting from the engine error that its command left last on the
// queue (its reason and detail), and raises it once more naming the setting and the value.
void noteSettingFailure(Setting setting, std::string_view name, std::string_view shownValue);
// Records a setting the engine does not know (wrong_ctrl, naming it and the settings there are)
// and raises it.
void noteUnknownSetting(std::string_view name);
// Records, without raising it, that the setting stops the engine from starting for want of
// something: its value, or another setting it needs.
void noteSettingIncomplete(Setting setting, int reason, std::string_view detail);
// The setting was honoured after all: its failure is forgotten.
void clearSettingFailure(Setting setting);
// Every failure is forgotten: the engine is gone.
void forgetSettingFailures();

// Raises the setting's recorded failure again, naming the raising function; false when none.
bool raiseSettingFailure(Setting setting, const char* file, int line, const char* function);
// Raises the failures of the settings that stop the engine from starting (every one but a
// "rand_token" that was given but failed, which makes the random method fail instead; an unknown
// one too, as OpenSSL skips the settings after it); false when none.
bool raiseStartFailure(const char* file, int line, const char* function);

}  // namespace tveng

#define TVENG_RAISE_SETTING_FAILURE(setting) \
    ::tveng::raiseSettingFailure((setting), __FILE__, __LINE__, TV_RAISING_FUNCTION)
#define TVENG_RAISE_START_FAILURE() \
    ::tveng::raiseStartFailure(__FILE__, __LINE__, TV_RAISING_FUNCTION)
