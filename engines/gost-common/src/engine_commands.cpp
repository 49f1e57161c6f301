// Command-table questions of an engine that handles them itself.
#include "gost-common/engine_commands.h"

#include <openssl/err.h>

#include <cstring>

namespace engine_settings {
namespace {

// OpenSSL's own engine-library error, as it raises it for other engines, naming our function.
int refuse(int reason, const char* function, int line) {
    // ERR_new opens a new error before ERR_set_debug and ERR_set_error fill it in, so that the
    // position lands on this error. -1 is the failure answer of answerCommandQuery.
    ERR_new();
    ERR_set_debug(__FILE__, line, function);
    ERR_set_error(ERR_LIB_ENGINE, reason, nullptr);
    return -1;
}

// The table ends at the first entry with number 0 or no name, so a command numbered 0 is never
// found by name or number.
bool isEnd(const ENGINE_CMD_DEFN* entry) {
    return entry->cmd_num == 0 || entry->cmd_name == nullptr;
}

const ENGINE_CMD_DEFN* byNumber(const ENGINE_CMD_DEFN* table, long number) {
    for (; !isEnd(table); ++table) {
        if (static_cast<long>(table->cmd_num) == number) {
            return table;
        }
    }
    return nullptr;
}

const char* descriptionOf(const ENGINE_CMD_DEFN* entry) {
    // Used by both the length question and the copy question, so a missing description still gets
    // a length that matches the text copied.
    return entry->cmd_desc != nullptr ? entry->cmd_desc : "<NO CTRL_DESCRIPTION>";
}

// Copies `text` into the caller's buffer (sized by the matching length question); its length.
int copyOut(void* argument, const char* text) {
    // Writes length + 1 bytes, terminator included, but returns the length without it: "rand"
    // writes 5 bytes and answers 4.
    if (argument == nullptr) {
        return refuse(ERR_R_PASSED_NULL_PARAMETER, __func__, __LINE__);
    }
    const size_t length = std::strlen(text);
    std::memcpy(argument, text, length + 1);
    return static_cast<int>(length);
}

}  // namespace

bool isCommandQuery(int command) {
    return command >= ENGINE_CTRL_GET_FIRST_CMD_TYPE && command <= ENGINE_CTRL_GET_CMD_FLAGS;
}

int answerCommandQuery(const ENGINE_CMD_DEFN* table, int command, long number, void* argument) {
    if (command == ENGINE_CTRL_GET_FIRST_CMD_TYPE) {
        // An empty table answers 0, which tells OpenSSL there are no commands.
        return isEnd(table) ? 0 : static_cast<int>(table->cmd_num);
    }
    if (command == ENGINE_CTRL_GET_CMD_FROM_NAME) {
        if (argument == nullptr) {
            return refuse(ERR_R_PASSED_NULL_PARAMETER, __func__, __LINE__);
        }
        // Names compare exactly, case included, and the first entry with the name wins.
        for (const ENGINE_CMD_DEFN* entry = table; !isEnd(entry); ++entry) {
            if (std::strcmp(entry->cmd_name, static_cast<const char*>(argument)) == 0) {
                return static_cast<int>(entry->cmd_num);
            }
        }
        return refuse(ENGINE_R_INVALID_CMD_NAME, __func__, __LINE__);
    }
    // Every remaining question names its command by number, so an unknown number fails here before
    // any answer is given.
    const ENGINE_CMD_DEFN* entry = byNumber(table, number);
    if (entry == nullptr) {
        return refuse(ENGINE_R_INVALID_CMD_NUMBER, __func__, __LINE__);
    }
    switch (command) {
        case ENGINE_CTRL_GET_NEXT_CMD_TYPE:
            // The last entry answers 0, which ends OpenSSL's walk from command to command.
            return isEnd(entry + 1) ? 0 : static_cast<int>(entry[1].cmd_num);
        case ENGINE_CTRL_GET_NAME_LEN_FROM_CMD:
            return static_cast<int>(std::strlen(entry->cmd_name));
        case ENGINE_CTRL_GET_NAME_FROM_CMD:
            return copyOut(argument, entry->cmd_name);
        case ENGINE_CTRL_GET_DESC_LEN_FROM_CMD:
            return static_cast<int>(std::strlen(descriptionOf(entry)));
        case ENGINE_CTRL_GET_DESC_FROM_CMD:
            return copyOut(argument, descriptionOf(entry));
        // Of the range isCommandQuery accepts, only the flags question is left for this branch.
        default:  // ENGINE_CTRL_GET_CMD_FLAGS
            return static_cast<int>(entry->cmd_flags);
    }
}

}  // namespace engine_settings
