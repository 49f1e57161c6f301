// The service worker: for every plug-in object of a page (one port from bridge.js) it checks
// the page's origin against the allow-list and, when the site may use the plug-in, relays the
// messages both ways to a tvplugin-host started with connectNative. The objects of one plug-in
// type on one page share one host, each as an instance of its own there. A site taken off the
// list loses its live connections.
import {isAllowed} from "./allowlist.js";

const CHANNEL = "tavinel-plugin";
const HOST = "com.morvik.tavinel.plugin";
const MIME_TYPES = ["application/x-tavinel-plugin", "application/x-tavinel-pki"];
const TYPES = ["create", "call", "get", "set", "release"];
// The host refuses frames over 1 MiB and ends the connection: such a request fails alone.
const MAX_MESSAGE_BYTES = 1024 * 1024;
// The same for frames nested deeper than this (the message itself is the first level) and for
// texts that are no well-formed UTF-16 (a lone surrogate, which JSON cannot carry as UTF-8).
const MAX_MESSAGE_DEPTH = 160;

// Why the host could not read the message as one frame, or "" when it can.
function unreadable(message) {
    const todo = [[message, 1]];
    while (todo.length) {
        const [value, depth] = todo.pop();
        if (typeof value === "string") {
            if (!value.isWellFormed()) {
                return "The request holds a text with a lone surrogate";
            }
            continue;
        }
        if (!value || typeof value !== "object") {
            continue;
        }
        if (depth > MAX_MESSAGE_DEPTH) {
            return "The request nests deeper than " + MAX_MESSAGE_DEPTH + " levels";
        }
        for (const [key, item] of Object.entries(value)) {
            if (!key.isWellFormed()) {
                return "The request holds a text with a lone surrogate";
            }
            todo.push([item, depth + 1]);
        }
    }
    return "";
}

const connections = new Set();
// Page and plug-in type: the PageHost serving them.
const pageHosts = new Map();

function refusal(origin) {
    return "This site (" + origin + ") is not allowed to use the Tavinel plug-in: " +
        "allow it on the options page of the Tavinel plug-in extension";
}

// The one tvplugin-host of a page's objects of one plug-in type. Its connection ends when the
// last of them goes; when the host ends, so do they all.
class PageHost {
    constructor(key, mime) {
        this.key = key;
        this.mime = mime;
        this.members = new Map();  // instance number: Connection
        this.nextInstance = 1;
        this.ended = false;
        pageHosts.set(key, this);
        this.native = chrome.runtime.connectNative(HOST);
        this.native.onMessage.addListener((message) => {
            const member = message && this.members.get(message.instance);
            if (member) {
                delete message.instance;
                member.fromHost(message);
            }
        });
        this.native.onDisconnect.addListener(() => {
            const why = chrome.runtime.lastError ? chrome.runtime.lastError.message : "";
            this.end();
            for (const member of [...this.members.values()]) {
                member.hostEnded(why);
            }
            this.members.clear();
        });
    }

    static for(connection, mime) {
        const sender = connection.port.sender || {};
        const page = sender.documentId ||
            (sender.tab ? sender.tab.id : "") + "/" + (sender.frameId || 0);
        const key = connection.origin + " " + page + " " + mime;
        return pageHosts.get(key) || new PageHost(key, mime);
    }

    // The instance number of a new object of the page.
    attach(connection) {
        const instance = this.nextInstance++;
        this.members.set(instance, connection);
        this.send({type: "create", mime: this.mime, instance});
        return instance;
    }

    // A message that names its instance.
    send(message) {
        if (!this.ended) {
            this.native.postMessage(message);
        }
    }

    detach(instance) {
        if (!this.members.delete(instance)) {
            return;
        }
        this.send({type: "release", instance});
        if (!this.members.size) {
            this.end();
            this.native.disconnect();
        }
    }

    end() {
        this.ended = true;
        if (pageHosts.get(this.key) === this) {
            pageHosts.delete(this.key);
        }
    }
}

class Connection {
    constructor(port) {
        this.port = port;
        this.origin = port.sender && port.sender.origin ? port.sender.origin : "null";
        this.host = null;
        this.instance = 0;
        this.closed = false;
        // Messages are handled one after the other, after the origin check.
        this.chain = isAllowed(this.origin).catch(() => false).then((allowed) => {
            if (!allowed) {
                this.refuse();
            }
        });
        connections.add(this);
        port.onMessage.addListener((message) => {
            this.chain = this.chain.then(() => this.fromPage(message)).catch((e) => {
                console.error("Tavinel plug-in: a page message was not handled:", e);
            });
        });
        port.onDisconnect.addListener(() => this.close());
    }

    refuse() {
        if (!this.closed) {
            this.port.postMessage({type: "refused", message: refusal(this.origin)});
            this.close();
        }
    }

    close() {
        if (this.closed) {
            return;
        }
        this.closed = true;
        connections.delete(this);
        if (this.host) {
            this.host.detach(this.instance);
        }
        this.port.disconnect();
    }

    fromPage(message) {
        if (this.closed || !message || typeof message !== "object" ||
            !TYPES.includes(message.type)) {
            return;
        }
        if (message.type === "create") {
            this.create(message.mime);
            return;
        }
        if (message.type === "release") {
            this.close();
            return;
        }
        if (!this.host) {
            return;
        }
        // The object's own number, whatever the page wrote there, is part of the frame.
        const request = Object.assign({}, message, {instance: this.instance});
        const why = unreadable(request);
        if (why) {
            this.port.postMessage({type: "result", id: message.id, status: "refused",
                                   message: why});
            return;
        }
        const size = new TextEncoder().encode(JSON.stringify(request)).length;
        if (size > MAX_MESSAGE_BYTES) {
            this.port.postMessage({type: "result", id: message.id, status: "refused",
                                   message: "The request is larger than 1 MiB"});
            return;
        }
        this.host.send(request);
    }

    create(mime) {
        if (this.host) {
            return;
        }
        if (!MIME_TYPES.includes(mime)) {
            this.port.postMessage({type: "failed", message: "No plug-in serves this MIME type"});
            return;
        }
        this.host = PageHost.for(this, mime);
        this.instance = this.host.attach(this);
    }

    fromHost(message) {
        if (!this.closed) {
            this.port.postMessage(message);
        }
    }

    hostEnded(why) {
        this.host = null;
        if (!this.closed) {
            this.port.postMessage({type: "closed", message: "The plug-in host ended" +
                                   (why ? ": " + why : "")});
            this.close();
        }
    }
}

chrome.runtime.onConnect.addListener((port) => {
    if (port.name === CHANNEL) {
        new Connection(port);
    }
});

chrome.storage.onChanged.addListener(async () => {
    for (const connection of [...connections]) {
        if (!(await isAllowed(connection.origin))) {
            connection.refuse();
        }
    }
});
