// Runs in the page's own world, before the page's scripts. Every <object> or <embed> element
// whose type is one of the plug-ins' MIME types becomes that plug-in's scriptable object: the
// element gets the properties, constants and methods of the page API. Values come from a
// plug-in instance of its own, reached through the extension (bridge.js) and the
// native-messaging host. The element's "valid" is undefined while the instance starts, then
// true, or false when it gets no working object (a site not on the allow-list, no host); it
// fires "tavinelready" or "tavinelerror" (detail: the reason) when that is known, and methods
// of an object that is not valid reject with the reason.
(() => {
    "use strict";

    const CHANNEL = "tavinel-plugin";
    const MIME_TYPES = ["application/x-tavinel-plugin", "application/x-tavinel-pki"];
    // Plug-in 1 answers a call that ends in a success and an error function through them.
    const CALLBACK_MIME = "application/x-tavinel-pki";
    // What such a call's error function gets once the plug-in object is gone.
    const INVALID_PLUGIN = [1, "The plugin is invalid"];
    // The code it gets, with the reason, for a call that the plug-in never answers through
    // those functions: refused on the way, thrown at once, or with an answer too large to carry.
    const OTHER_FAILURE = 1;
    const CONSOLE_LEVELS = ["log", "info", "warn", "error"];

    // The page API: both plug-ins have the same members. Plug-in 2's methods answer with
    // promises; plug-in 1's take a success and an error function after their arguments.
    const METHODS = [
        "authenticate", "changePin", "cmsDecrypt", "cmsEncrypt", "createBinaryFile",
        "createPkcs10", "createTsRequest", "deleteBinaryFile", "deleteCertificate",
        "deleteKeyPair", "derive", "digest", "enumerateBinaryFiles", "enumerateCertificates",
        "enumerateStoreCertificates", "enumerateDevices", "enumerateKeys", "formatToken",
        "generateKeyPair", "getCertificate", "getStoreCertificate", "getCertificateInfo",
        "getCertLabel", "getDeviceInfo", "getDeviceLabel", "getDeviceModel", "getDeviceType",
        "getJournal", "getKeyByCertificate", "getKeyLabel", "getKeyInfo", "getPublicKeyValue",
        "getBinaryFileInfo", "importCertificate", "login", "logout", "parseCertificate",
        "parseCertificateFromString", "rawSign", "readBinaryFile", "removePin", "savePin",
        "setCertLabel", "setKeyLabel", "sign", "unblockUserPin", "verify", "verifyTsResponse",
    ];
    // The constants by family; their values come from the plug-in.
    const CONSTANT_FAMILIES = [
        ["CERT_CATEGORY_", ["UNSPEC", "USER", "CA", "OTHER"]],
        ["CERT_INFO_", ["SERIAL_NUMBER"]],
        ["CIPHER_ALGORITHM_", ["AES128", "AES192", "AES256", "GOST28147"]],
        ["PUBLIC_KEY_ALGORITHM_EXCHANGE_",
         ["VKO_GOST3410_2001", "VKO_GOST3410_2012_256", "VKO_GOST3410_2012_512"]],
        ["KEY_TYPE_", ["COMMON", "JOURNAL"]],
        ["TOKEN_TYPE_",
         ["TAVINEL_ONYX", "TAVINEL_ONYX_SC", "TAVINEL_LUMEN", "TAVINEL_VERIPAD_2", "UNKNOWN"]],
        ["INTERFACE_TYPE_", ["USB", "BT", "UART", "ISO", "SD", "NFC_TYPE_A", "NFC_TYPE_B"]],
        ["TOKEN_INFO_",
         ["MODEL", "READER", "LABEL", "DEVICE_TYPE", "SERIAL", "IS_PIN_CACHED", "IS_LOGGED_IN",
          "FORMATS", "ALGORITHMS", "SUPPORTED_MECHANISMS", "SPEED", "FREE_MEMORY", "FEATURES",
          "PIN_RETRIES_LEFT", "PINS_INFO", "FKN_SUPPORTED", "VENDOR_MODEL_NAME"]],
        ["BIO_TYPE_", ["NOT_SUPPORTED", "NOT_SPECIFIED"]],
        ["SECURE_MESSAGING_", ["OFF", "ON", "ENHANCED", "UNSUPPORTED", "NOT_SPECIFIED"]],
        ["KEY_INFO_", ["ALGORITHM", "SPEC", "USAGE_PERIOD"]],
        ["DATA_FORMAT_", ["BASE64", "PLAIN", "HASH"]],
        ["HASH_TYPE_",
         ["GOST3411_94", "GOST3411_12_256", "GOST3411_12_512", "MD5", "SHA1", "SHA256", "SHA384",
          "SHA512"]],
        ["PUBLIC_KEY_ALGORITHM_",
         ["GOST3410_2001", "GOST3410_2012_256", "GOST3410_2012_512", "RSA", "RSA_512", "RSA_768",
          "RSA_1024", "RSA_1280", "RSA_1536", "RSA_1792", "RSA_2048", "RSA_4096"]],
        ["DEVICE_DATA_FORMAT_", ["PLAIN", "RAW", "VERIPAD2", "XML", "SAFETOUCH"]],
        ["ENUMERATE_DEVICES_", ["UNDEFINED", "LIST", "EVENTS"]],
        ["BINARY_FILE_INFO_", ["PRIVATE"]],
        ["KEY_SPEC_", ["SIGN", "SIGN_AND_EXCHANGE"]],
    ];
    // "value" and "valid" are the scripting platform's own; "getAttribute", "setAttribute" and
    // "toString" are left to the element, whose DOM methods they would hide.
    const PROPERTIES = ["version", "errorCodes", "value", "valid"].concat(
        ...CONSTANT_FAMILIES.map(([family, members]) => members.map((m) => family + m)));

    // The page's own scripts run after this one and may replace these.
    const postMessage = window.postMessage.bind(window);
    const addListener = window.addEventListener.bind(window);
    const stringify = JSON.stringify;
    const parse = JSON.parse;
    const defineProperty = Object.defineProperty;
    const freeze = Object.freeze;
    const warn = console.warn.bind(console);
    const ObjectElement = HTMLObjectElement;
    const EmbedElement = HTMLEmbedElement;

    const instances = new Map();
    const byElement = new WeakMap();
    let nextInstance = 1;

    function deepFreeze(value) {
        if (value && typeof value === "object") {
            Object.values(value).forEach(deepFreeze);
            freeze(value);
        }
        return value;
    }

    // A call's arguments less the trailing undefined ones, as when the page does not pass them.
    function withoutTrailingUndefined(args) {
        let count = args.length;
        while (count && args[count - 1] === undefined) {
            --count;
        }
        return args.slice(0, count);
    }

    class Instance {
        constructor(element, mime) {
            this.id = nextInstance++;
            this.element = element;
            this.mime = mime;
            this.state = "connecting";  // then "created", "ready", or "failed"
            this.failure = "";
            this.values = new Map();
            this.calls = new Map();  // id: {resolve, reject}
            this.waiting = [];       // messages held until the instance exists
            this.functions = new Map();
            this.unanswered = new Map();  // function id: {error} of its call
            this.nextCall = 1;
            this.nextFunction = 1;
            instances.set(this.id, this);
            this.decorate();
            this.send({type: "create", mime});
        }

        decorate() {
            const self = this;
            for (const name of METHODS) {
                defineProperty(this.element, name, {
                    configurable: true,
                    enumerable: true,
                    value: function(...args) { return self.call(name, args); },
                });
            }
            for (const name of PROPERTIES) {
                defineProperty(this.element, name, {
                    configurable: true,
                    enumerable: true,
                    get: name === "valid" ? () => self.valid() : () => self.values.get(name),
                    set: (value) => self.write(name, value),
                });
            }
        }

        valid() {
            if (this.state === "ready") {
                return this.values.get("valid") === true;
            }
            return this.state === "failed" ? false : undefined;
        }

        send(message) {
            postMessage({channel: CHANNEL, direction: "to-extension", instance: this.id, message},
                        "*");
        }

        // A request that is answered by id; held until the instance exists.
        request(message) {
            return new Promise((resolve, reject) => {
                if (this.state === "failed") {
                    reject(new Error(this.failure));
                    return;
                }
                const id = this.nextCall++;
                this.calls.set(id, {resolve, reject});
                const withId = Object.assign({id}, message);
                if (this.state === "connecting") {
                    this.waiting.push(withId);
                } else {
                    this.send(withId);
                }
            });
        }

        call(method, args) {
            let encoded;
            try {
                encoded = this.encode(args);
            } catch (e) {
                const error = this.errorFunctionOf(args);
                if (error) {
                    setTimeout(() => this.answerError(error, e));
                }
                return Promise.reject(e);
            }
            const waiting = this.awaitCallbacks(args, encoded);
            if (waiting && this.state === "failed") {
                this.invalid([waiting]);
                return Promise.resolve(undefined);
            }
            const answer = this.request({type: "call", method, args: encoded});
            if (waiting) {
                // Refused or thrown at once: the plug-in calls neither function, so the error
                // function answers the call; the returned promise still tells what happened.
                answer.catch((reason) => {
                    if (this.forget(waiting)) {
                        this.answerError(waiting.error, reason);
                    }
                });
            }
            return answer;
        }

        // Whether the call was still waiting for one of its functions; it waits no more.
        forget(waiting) {
            let found = false;
            for (const [id, noted] of [...this.unanswered]) {
                if (noted === waiting) {
                    this.unanswered.delete(id);
                    found = true;
                }
            }
            return found;
        }

        // The error function of a plug-in 1 call in callback form (the last two arguments,
        // trailing undefined ones left out, are functions), or null.
        errorFunctionOf(args) {
            const list = withoutTrailingUndefined(args);
            const count = list.length;
            if (this.mime !== CALLBACK_MIME || count < 2 ||
                typeof list[count - 2] !== "function" || typeof list[count - 1] !== "function") {
                return null;
            }
            return list[count - 1];
        }

        // A plug-in 1 call in callback form: the error function, noted until one of the two
        // functions is called, so that it still hears of a plug-in that goes away meanwhile.
        awaitCallbacks(args, encoded) {
            const error = this.errorFunctionOf(args);
            if (!error) {
                return null;
            }
            const waiting = {error};
            for (const encodedFunction of encoded.slice(encoded.length - 2)) {
                this.unanswered.set(encodedFunction["$function"], waiting);
            }
            return waiting;
        }

        answerError(error, reason) {
            const text = reason instanceof Error ? reason.message : String(reason);
            try {
                error.apply(undefined, [OTHER_FAILURE, text]);
            } catch (e) {
                setTimeout(() => { throw e; });
            }
        }

        // Each call's error function hears, later, that the plug-in object is gone.
        invalid(calls) {
            for (const waiting of new Set(calls)) {
                setTimeout(() => waiting.error.apply(undefined, INVALID_PLUGIN));
            }
        }

        write(name, value) {
            let encoded;
            try {
                encoded = this.encode([value])[0];
            } catch (e) {
                warn("Tavinel plug-in: " + name + " not written: " + e.message);
                return;
            }
            this.request({type: "set", name, value: encoded}).catch((e) => {
                warn("Tavinel plug-in: " + name + " not written: " + (e.message || e));
            });
        }

        // Arguments as JSON values; page functions travel as {"$function": id}. Trailing
        // undefined arguments are left out, as when the page does not pass them.
        encode(args) {
            const list = withoutTrailingUndefined(args);
            const text = stringify(list, (key, value) => {
                if (typeof value === "function") {
                    const id = this.nextFunction++;
                    this.functions.set(id, value);
                    return {"$function": id};
                }
                return value;
            });
            return parse(text);
        }

        receive(message) {
            switch (message.type) {
                case "created":
                    this.created();
                    break;
                case "failed":
                case "refused":
                case "closed":
                    this.fail(message.message || "The plug-in is not available");
                    break;
                case "result":
                    this.settle(message);
                    break;
                case "function":
                    this.callFunction(message);
                    break;
                case "dropped":
                    this.dropped(message);
                    break;
                case "console":
                    this.writeConsole(message);
                    break;
                default:
                    break;
            }
        }

        created() {
            if (this.state !== "connecting") {
                return;
            }
            this.state = "created";
            const reads = PROPERTIES.map((name) =>
                this.request({type: "get", name}).then((value) => {
                    this.values.set(name, deepFreeze(value));
                }));
            for (const message of this.waiting.splice(0)) {
                this.send(message);
            }
            Promise.allSettled(reads).then(() => {
                if (this.state === "created") {
                    this.state = "ready";
                    this.element.dispatchEvent(new Event("tavinelready"));
                }
            });
        }

        fail(reason) {
            if (this.state === "failed") {
                return;
            }
            const before = this.state;
            this.state = "failed";
            this.failure = reason;
            this.waiting = [];
            const calls = [...this.calls.values()];
            this.calls.clear();
            for (const call of calls) {
                call.reject(new Error(reason));
            }
            const unanswered = [...this.unanswered.values()];
            this.unanswered.clear();
            this.invalid(unanswered);
            instances.delete(this.id);
            if (before !== "ready") {
                this.element.dispatchEvent(new CustomEvent("tavinelerror", {detail: reason}));
            }
        }

        settle(message) {
            const call = this.calls.get(message.id);
            if (!call) {
                return;
            }
            this.calls.delete(message.id);
            switch (message.status) {
                case "resolved":
                    call.resolve(message.value);
                    break;
                case "rejected":
                    // The plug-in's rejection text as it is: an error code such as "17".
                    call.reject(message.message);
                    break;
                default:
                    // Thrown at the call, or not carried out.
                    call.reject(new Error(message.message));
                    break;
            }
        }

        callFunction(message) {
            const target = this.functions.get(message.function);
            if (typeof target !== "function") {
                return;
            }
            const answered = this.unanswered.get(message.function);
            if (answered) {
                // The call is answered: neither of its functions waits any more.
                this.forget(answered);
            }
            try {
                target.apply(undefined, Array.isArray(message.args) ? message.args : []);
            } catch (e) {
                setTimeout(() => { throw e; });
            }
        }

        // A page-function call of the plug-in that was too large to carry: the call in callback
        // form it would have answered gets its error function instead.
        dropped(message) {
            const text = typeof message.message === "string" ? message.message
                                                             : "The answer is too large";
            const waiting = this.unanswered.get(message.function);
            if (waiting && this.forget(waiting)) {
                this.answerError(waiting.error, text);
            } else {
                warn("Tavinel plug-in: a call of a page function was dropped: " + text);
            }
        }

        // A line of the plug-in for the page's console: the console the page has now, as a
        // browser writes to it.
        writeConsole(message) {
            const level = CONSOLE_LEVELS.includes(message.level) ? message.level : "log";
            if (typeof message.text !== "string") {
                return;
            }
            try {
                window.console[level](message.text);
            } catch (e) {
                warn("Tavinel plug-in: " + message.text);
            }
        }

        release() {
            if (this.state !== "failed") {
                this.send({type: "release"});
                this.fail("The plug-in object was removed from the page");
            }
        }
    }

    function mimeOf(element) {
        const type = (element.getAttribute("type") || "").trim().toLowerCase();
        return MIME_TYPES.includes(type) ? type : "";
    }

    function visit(element) {
        if (!(element instanceof ObjectElement || element instanceof EmbedElement)) {
            return;
        }
        const mime = mimeOf(element);
        const current = byElement.get(element);
        if (current && current.state !== "failed" && current.mime === mime && element.isConnected) {
            return;
        }
        if (current) {
            current.release();
            byElement.delete(element);
        }
        if (mime && element.isConnected) {
            byElement.set(element, new Instance(element, mime));
        }
    }

    function visitTree(node) {
        if (node.nodeType !== Node.ELEMENT_NODE) {
            return;
        }
        visit(node);
        node.querySelectorAll("object, embed").forEach(visit);
    }

    addListener("message", (event) => {
        const data = event.data;
        if (event.source !== window || !data || data.channel !== CHANNEL ||
            data.direction !== "to-page") {
            return;
        }
        const instance = instances.get(data.instance);
        if (instance && data.message && typeof data.message === "object") {
            instance.receive(data.message);
        }
    });

    new MutationObserver((records) => {
        for (const record of records) {
            if (record.type === "attributes") {
                visit(record.target);
                continue;
            }
            record.addedNodes.forEach(visitTree);
            record.removedNodes.forEach(visitTree);
        }
    }).observe(document, {childList: true, subtree: true, attributes: true,
                          attributeFilter: ["type"]});
    document.querySelectorAll("object, embed").forEach(visit);
})();
