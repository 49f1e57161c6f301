/* The C entry of the browser plug-in libraries (libnpQuorvex.so, and libnpTavinelPlugin.so in
 * the same shape): what a program that hosts pages, such as the browser route's native-messaging
 * host, calls to make plug-in instances and use their scriptable objects. Nothing else is
 * exported. Values cross as JSON text:
 *  - arguments are a JSON array; a page object or array is a JSON object or array; a page
 *    function is written {"$function": id}, and calling it later reaches call_function with
 *    that id;
 *  - a result is a JSON array holding the value, or nothing when the value is undefined;
 *  - a script exception or rejection is its message as a JSON string.
 * The thread that creates an instance is its browser thread: every call of the instance but
 * wake happens there, and page functions and late results reach the caller only inside
 * tvplugin_pump. Texts handed out are freed with tvplugin_free. */
#ifndef TVPLUGIN_H
#define TVPLUGIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tvplugin_instance tvplugin_instance;

enum tvplugin_status {
    TVPLUGIN_OK = 0,       /* *result: the result array */
    TVPLUGIN_THROWN = 1,   /* *result: the message of the script exception the page would see */
    TVPLUGIN_PENDING = 2,  /* a promise: settle() is called later with the call's id */
    TVPLUGIN_REJECTED = 3, /* a promise already rejected; *result: the rejection's message */
    TVPLUGIN_ERROR = -1    /* refused by the entry (instance, thread, name or JSON); *result: why */
};

struct tvplugin_callbacks {
    void* context;
    /* Browser thread, in tvplugin_pump: the page function `function_id` is called with the
     * arguments `args_json`. */
    void (*call_function)(void* context, uint64_t function_id, const char* args_json);
    /* Browser thread, in tvplugin_pump: the promise of call `call_id` settled: resolved with the
     * result array, or rejected with the message. */
    void (*settle)(void* context, uint64_t call_id, int rejected, const char* json);
    /* Any thread: events wait for tvplugin_pump. It must not call into the entry. May be NULL. */
    void (*wake)(void* context);
    /* Browser thread, in tvplugin_pump: the plug-in writes `text` to the page's script console
     * at `level` ("warn"). May be NULL: the text then goes to the plug-in's log. */
    void (*console)(void* context, const char* level, const char* text);
};

/* A plug-in instance for a page object of `mime_type`, with its scriptable object. NULL on
 * failure, with the reason in *error when `error` is not NULL. */
tvplugin_instance* tvplugin_create(const char* mime_type,
                                   const struct tvplugin_callbacks* callbacks, char** error);

/* Calls method `method` of the scriptable object with the arguments `args_json`. */
int tvplugin_invoke(tvplugin_instance* instance, uint64_t call_id, const char* method,
                    const char* args_json, char** result);

/* Reads property `name` (a result array) or writes it with the JSON value `value_json`. */
int tvplugin_get_property(tvplugin_instance* instance, const char* name, char** result);
int tvplugin_set_property(tvplugin_instance* instance, const char* name, const char* value_json,
                          char** result);

/* Waits up to `timeout_ms` for events of the instance's browser thread, then runs those queued:
 * the number run, or -1 when refused. */
int tvplugin_pump(tvplugin_instance* instance, int timeout_ms);

/* The page goes away: no callback is called any more, queued work finishes (its answers are
 * dropped), and the instance is freed. */
void tvplugin_release(tvplugin_instance* instance);

void tvplugin_free(char* text);

#ifdef __cplusplus
}
#endif

#endif
