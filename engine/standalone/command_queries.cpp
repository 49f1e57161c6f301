// Command-table questions of an engine that handles them itself.
#include "standalone/command_queries.h"

#include <openssl/err.h>

#include <cstring>

namespace tveng {
namespace {

// The table ends at the first entry whose number is 0 or whose name is NULL. Every walk below
// stops there, so the table must hold such an entry.
bool isEnd(const ENGINE_CMD_DEFN* entry) {
    return entry->cmd_num == 0 || entry->cmd_name == nullptr;
}

// Linear walk. The first entry carrying the number wins; NULL when the end is reached first.
const ENGINE_CMD_DEFN* byNumber(const ENGINE_CMD_DEFN* table, long number) {
    for (; !isEnd(table); ++table) {
        if (static_cast<long>(table->cmd_num) == number) {
            return table;
        }
    }
    return nullptr;
}

// Both the length and the text questions go through this placeholder, so their answers agree for
// an entry without a description.
const char* descriptionOf(const ENGINE_CMD_DEFN* entry) {
    return entry->cmd_desc != nullptr ? entry->cmd_desc : "<NO CTRL_DESCRIPTION>";
}

// Copies `text` into the caller's buffer (sized by the matching length question); its length.
int copyOut(void* argument, const char* text) {
    if (argument == nullptr) {
        ERR_raise(ERR_LIB_ENGINE, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    // The terminating NUL is copied too, so the buffer needs the length answer plus one. For
    // "abc", 4 bytes are written and 3 is returned.
    const size_t length = std::strlen(text);
    std::memcpy(argument, text, length + 1);
    return static_cast<int>(length);
}

}  // namespace

// Relies on the ENGINE_CTRL_GET_* question numbers forming one contiguous range from the
// first-type question to the flags question.
bool isCommandQuery(int command) {
    return command >= ENGINE_CTRL_GET_FIRST_CMD_TYPE && command <= ENGINE_CTRL_GET_CMD_FLAGS;
}

int answerCommandQuery(const ENGINE_CMD_DEFN* table, int command, long number, void* argument) {
    // 0 answers an empty table. A real command number cannot be 0, because 0 marks the end.
    if (command == ENGINE_CTRL_GET_FIRST_CMD_TYPE) {
        return isEnd(table) ? 0 : static_cast<int>(table->cmd_num);
    }
    if (command == ENGINE_CTRL_GET_CMD_FROM_NAME) {
        if (argument == nullptr) {
            ERR_raise(ERR_LIB_ENGINE, ERR_R_PASSED_NULL_PARAMETER);
            return -1;
        }
        for (const ENGINE_CMD_DEFN* entry = table; !isEnd(entry); ++entry) {
            if (std::strcmp(entry->cmd_name, static_cast<const char*>(argument)) == 0) {
                return static_cast<int>(entry->cmd_num);
            }
        }
        ERR_raise(ERR_LIB_ENGINE, ENGINE_R_INVALID_CMD_NAME);
        return -1;
    }
    // Every question left names an existing command by its number.
    const ENGINE_CMD_DEFN* entry = byNumber(table, number);
    if (entry == nullptr) {
        ERR_raise(ERR_LIB_ENGINE, ENGINE_R_INVALID_CMD_NUMBER);
        return -1;
    }
    switch (command) {
        case ENGINE_CTRL_GET_NEXT_CMD_TYPE:
            // The next command is simply the following table entry; 0 after the last one.
            return isEnd(entry + 1) ? 0 : static_cast<int>(entry[1].cmd_num);
        case ENGINE_CTRL_GET_NAME_LEN_FROM_CMD:
            return static_cast<int>(std::strlen(entry->cmd_name));
        case ENGINE_CTRL_GET_NAME_FROM_CMD:
            return copyOut(argument, entry->cmd_name);
        case ENGINE_CTRL_GET_DESC_LEN_FROM_CMD:
            return static_cast<int>(std::strlen(descriptionOf(entry)));
        case ENGINE_CTRL_GET_DESC_FROM_CMD:
            return copyOut(argument, descriptionOf(entry));
        // Only the flags question reaches here, provided the caller first filtered with
        // isCommandQuery.
        default:  // ENGINE_CTRL_GET_CMD_FLAGS
            return static_cast<int>(entry->cmd_flags);
    }
}

}  // namespace tveng
