// The sites that may use the plug-in: origins preset by policy (managed storage) or by the
// file allowed-origins.json beside the extension, and those the user adds on the options page.
// Used by the service worker, which checks every page connection, and by the options page.

const KEY = "allowedOrigins";

// The origin of a site as the user or a policy writes it ("https://example.org",
// "http://127.0.0.1:8080/any/page"); null when it is not an http or https address.
export function normalizeOrigin(text) {
    let url;
    try {
        url = new URL(String(text).trim());
    } catch (e) {
        return null;
    }
    if (url.protocol !== "http:" && url.protocol !== "https:") {
        return null;
    }
    return url.origin;
}

function originsOf(list) {
    return Array.isArray(list) ? list.map(normalizeOrigin).filter((o) => o !== null) : [];
}

async function fileOrigins() {
    try {
        const response = await fetch(chrome.runtime.getURL("allowed-origins.json"));
        return originsOf((await response.json())[KEY]);
    } catch (e) {
        return [];
    }
}

async function policyOrigins() {
    try {
        return originsOf((await chrome.storage.managed.get(KEY))[KEY]);
    } catch (e) {
        return [];
    }
}

// The preset origins, which the options page shows but cannot remove.
export async function presetOrigins() {
    const [file, policy] = await Promise.all([fileOrigins(), policyOrigins()]);
    return [...new Set([...policy, ...file])].sort();
}

export async function userOrigins() {
    return originsOf((await chrome.storage.local.get(KEY))[KEY]).sort();
}

export async function isAllowed(origin) {
    if (normalizeOrigin(origin) !== origin) {
        return false;  // also the opaque origin "null" of sandboxed frames
    }
    const [preset, user] = await Promise.all([presetOrigins(), userOrigins()]);
    return preset.includes(origin) || user.includes(origin);
}

// Adds a site; the origin added, or null when the text names none.
export async function addUserOrigin(text) {
    const origin = normalizeOrigin(text);
    if (origin === null) {
        return null;
    }
    const list = await userOrigins();
    if (!list.includes(origin)) {
        list.push(origin);
        await chrome.storage.local.set({[KEY]: list});
    }
    return origin;
}

export async function removeUserOrigin(origin) {
    const list = (await userOrigins()).filter((o) => o !== origin);
    await chrome.storage.local.set({[KEY]: list});
}
