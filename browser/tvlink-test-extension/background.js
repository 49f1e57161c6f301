// The tvlink test extension: connects to the native-messaging host, answers its handshake with
// the extension's own login and error pages, calls ApiService in Thrift JSON frames built here,
// and reports every answer to the test's server on 127.0.0.1. The test then uses the proxy with
// the secret reported, may ask for uploads through the proxy (Chromium runs with tvlink's port as
// its proxy), and finally asks for the session to be closed.

const HOST_NAME = "com.morvik.tvlink";

// A connection to tvlink: messages of each channel, in arrival order.
class Link {
  constructor() {
    this.port = chrome.runtime.connectNative(HOST_NAME);
    this.inbox = [];
    this.waiters = [];
    this.disconnected = null;
    this.port.onMessage.addListener((message) => {
      this.inbox.push(message);
      this.wake();
    });
    this.port.onDisconnect.addListener(() => {
      this.disconnected = chrome.runtime.lastError ? chrome.runtime.lastError.message : "";
      this.wake();
    });
    this.sequence = 0;
  }

  wake() {
    const waiters = this.waiters;
    this.waiters = [];
    waiters.forEach((w) => w());
  }

  // The next message that `accept` takes, or an error once the host is gone.
  async next(accept) {
    for (;;) {
      const index = this.inbox.findIndex(accept);
      if (index >= 0) {
        return this.inbox.splice(index, 1)[0];
      }
      if (this.disconnected !== null) {
        throw new Error("host gone: " + this.disconnected);
      }
      await new Promise((resolve) => this.waiters.push(resolve));
    }
  }

  // One ApiService call on channel 0: [version, name, call (1), sequence id, arguments].
  async call(name, args) {
    const id = ++this.sequence;
    this.port.postMessage({type: 2, channel: 0, payload: [1, name, 1, id, args]});
    const reply = await this.next(
        (m) => m.type === 2 && m.channel === 0 && m.payload[1] === name && m.payload[3] === id);
    const [, , kind, , body] = reply.payload;
    if (kind === 3) {
      return {applicationError: body["1"] ? body["1"].str : ""};
    }
    if (body["1"]) {
      const e = body["1"].rec;
      return {error: {code: e["1"] ? e["1"].i32 : 0, text: e["2"] ? e["2"].str : ""}};
    }
    return {result: body["0"] === undefined ? null : body["0"]};
  }
}

const str = (text) => ({str: text});

async function report(origin, path, value) {
  await fetch(origin + path, {method: "POST", body: JSON.stringify(value)});
}

async function session(origin) {
  const config = await (await fetch(origin + "/config")).json();
  const link = new Link();
  const results = {};
  const handshake = await link.next((m) => m.type === 0);
  results.handshake = handshake;
  link.port.postMessage({
    type: 0,
    transportVersion: {major: 2, minor: 0, patch: 0},
    apiVersion: {major: 2, minor: 0, patch: 0},
    paths: {loginPage: chrome.runtime.getURL("login.html"),
            errorPage: chrome.runtime.getURL("error.html")},
  });
  results.nativeInfo = await link.call("nativeInfo", {});
  results.queryTokens = await link.call("queryTokens", {});
  const tokens = results.queryTokens.result.lst.slice(2).map((t) => t["1"].str);
  results.wrongPin = await link.call("login", {"1": str(tokens[0]), "2": str("00000000")});
  results.login = await link.call("login", {"1": str(tokens[0]), "2": str(config.pin)});
  results.queryCerts = await link.call("queryCerts", {"1": str('{"tags":[0]}')});
  const certs = results.queryCerts.result.lst.slice(2);
  results.connect = await link.call(
      "connect", {"1": str(config.host), "2": {i32: config.port}, "3": str(certs[0]["1"].str)});
  if (config.upload) {
    results.connectUpload = await link.call(
        "connect",
        {"1": str(config.host), "2": {i32: config.upload.port}, "3": str(certs[0]["1"].str)});
  }
  results.proxyInfo = await link.call("proxyInfo", {});
  await report(origin, "/report", results);

  // Until the test has used the proxy; it may ask for the uploads meanwhile.
  for (;;) {
    const next = await (await fetch(origin + "/next")).text();
    if (next === "close") {
      break;
    }
    if (next === "upload") {
      await report(origin, "/uploaded", await upload(config, results.proxyInfo));
      continue;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  link.port.postMessage({type: 1});
  const closing = {};
  try {
    closing.reply = await link.next((m) => m.type === 1);
  } catch (e) {
    closing.error = String(e);
  }
  await report(origin, "/closed", closing);
}

// The uploads of the configuration, one after the other, through the proxy with its secret:
// each answer's status and text, or the error of its fetch.
async function upload(config, proxyInfo) {
  const secret = proxyInfo.result.rec["2"].str;
  const answers = [];
  for (const path of config.upload.paths) {
    try {
      const response = await fetch(
          "http://" + config.host + ":" + config.upload.port + path,
          {method: "PUT", headers: {"X-Tvlink-Proxy-Auth": secret},
           body: new Uint8Array(config.upload.size).fill(97)});
      answers.push({status: response.status, text: await response.text()});
    } catch (e) {
      answers.push({error: String(e)});
    }
  }
  return answers;
}

chrome.runtime.onMessage.addListener((message) => {
  if (message.start) {
    session(message.start).catch((e) => report(message.start, "/failed", {error: String(e)}));
  }
});
