// The user's folders and identity on Linux, in place of the Windows ones the plug-in start-up
// asks for: the roaming app-data folder of the PIN cache, the user's security identifier that
// names the PIN cache's lock, and the company's log folder. Used by Quorvex and PluginFactory.
#pragma once

#include <string>

// "$XDG_CONFIG_HOME/Morvik Co/Quorvex" (the config home defaults to "~/.config"), made with its
// missing parents; the two folders of the company are private (0700). Throws
// std::runtime_error("Error while obtaining AppData path") when there is no home folder, and a
// std::filesystem::filesystem_error when a folder cannot be made.
std::string getAppDataPath();

// "uid-" followed by the numeric user id of the process.
std::string getCurrentUserSid();

// "$XDG_STATE_HOME/Morvik Co./logs" (the state home defaults to "~/.local/state"); not made:
// file logging is on only when it exists. std::runtime_error when there is no home folder.
std::string getLogFolder();
