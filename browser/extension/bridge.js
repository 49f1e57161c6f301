// Runs in the extension's own world of every page: carries the requests of the page's plug-in
// objects (page.js) to the service worker, one port per plug-in object, and the answers back.
// It trusts nothing of the page: the service worker decides, by the origin Chromium reports
// for this frame, whether the page may use the plug-in at all.
(() => {
    "use strict";

    const CHANNEL = "tavinel-plugin";
    const ports = new Map();  // the page's instance number: its port

    function toPage(instance, message) {
        window.postMessage({channel: CHANNEL, direction: "to-page", instance, message}, "*");
    }

    function open(instance) {
        const port = chrome.runtime.connect({name: CHANNEL});
        ports.set(instance, port);
        port.onMessage.addListener((message) => toPage(instance, message));
        port.onDisconnect.addListener(() => {
            ports.delete(instance);
            toPage(instance, {type: "closed", message: "The plug-in connection ended"});
        });
        return port;
    }

    window.addEventListener("message", (event) => {
        const data = event.data;
        if (event.source !== window || !data || data.channel !== CHANNEL ||
            data.direction !== "to-extension" || !Number.isSafeInteger(data.instance) ||
            !data.message || typeof data.message !== "object") {
            return;
        }
        const {instance, message} = data;
        let port = ports.get(instance);
        try {
            if (!port) {
                if (message.type !== "create") {
                    return;
                }
                port = open(instance);
            }
            port.postMessage(message);
            if (message.type === "release") {
                port.disconnect();
                ports.delete(instance);
            }
        } catch (e) {
            // The extension was reloaded or removed under the page.
            ports.delete(instance);
            toPage(instance, {type: "closed", message: "The Tavinel extension is not available"});
        }
    });
})();
