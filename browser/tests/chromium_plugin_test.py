"""Pages in a real headless Chromium use the plug-ins through the Tavinel extension and
tvplugin-host: the page object's properties, constants and methods, the per-site allow-list
(preset, and managed on the options page), plug-in 1's callback form (also when the host ends
under a waiting call, and for calls refused on the way or answered with more than a frame
holds: each ends in exactly one of its functions), and requests the host cannot take (over
1 MiB, lone surrogates, deep nesting, a list "length" beyond its object), each failing alone.
Several objects of a page share one host per plug-in type; a PIN one tab takes out of the PIN
cache ends the login another tab's host had only through the cache, and a tab that never gave
the PIN gets no login of its own from a wrong one. On the software token:
enumerateDevices, a wrong PIN, the console warning of generateKeyPair, a CMS signature that
GnuTLS's certtool verifies, and the example page browser/examples/sign.html as it is, whose
signature certtool verifies too. Runs inside a network namespace of its own.

usage: chromium_plugin_test.py <tvplugin-host> <softtoken-util>
"""
import base64
import contextlib
import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HOST = os.path.abspath(sys.argv[1])
TOKEN_UTIL = os.path.abspath(sys.argv[2])
del sys.argv[1:]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import chromium_page  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/support"))
import unittest_main  # noqa: E402

MODULE = os.path.join(os.path.dirname(HOST), "libtvpkcs11onyx.so")
PIN = "12345678"
with open(chromium_page.EXAMPLE_PAGE) as example:
    SIGN_EXAMPLE = example.read()
PAGE = """<!DOCTYPE html>
<html><body>
<object id="plugin" type="application/x-tavinel-plugin" width="0" height="0"></object>
<object id="pki" type="application/x-tavinel-pki" width="0" height="0"></object>
</body></html>
"""
PKI_PAGE = """<!DOCTYPE html>
<html><body>
<object id="pki" type="application/x-tavinel-pki" width="0" height="0"></object>
</body></html>
"""
# Five objects of plug-in 2 and two of plug-in 1.
MANY_PAGE = """<!DOCTYPE html>
<html><body>
%s
<embed class="pki" type="application/x-tavinel-pki" width="0" height="0">
<object class="pki" type="application/x-tavinel-pki" width="0" height="0"></object>
</body></html>
""" % "\n".join('<object class="plugin" type="application/x-tavinel-plugin" width="0" height="0">'
                '</object>' for _ in range(5))
if os.environ.get("TV_TEST_TMP"):
    os.makedirs(os.environ["TV_TEST_TMP"], exist_ok=True)


def plugin(body):
    """A page script body with `el`, the ready plug-in 2 object."""
    return 'const el = await tavinelReady(document.getElementById("plugin"));\n' + body


def pki(body):
    """A page script body with `pki`, the ready plug-in 1 object, and `answered(method, ...args)`,
    which calls it in callback form: {success: [...]} or {error: [...]}."""
    return ('const pki = await tavinelReady(document.getElementById("pki"));\n' +
            ANSWERED_JS + body)


ANSWERED_JS = """
const answered = (method, ...args) => new Promise((resolve) => {
    pki[method](...args, (...a) => resolve({success: a}), (...a) => resolve({error: a}));
});
"""


# Waits, polling, until test() holds; a page script body's helper.
UNTIL_JS = """
const until = async (test) => {
    while (!test()) { await new Promise((r) => setTimeout(r, 20)); }
};
"""


# What a promise gave: {"value": v}, {"reason": text} for a rejection with the plug-in's text,
# {"error": message} for a rejection with an Error.
OUTCOME_JS = """
async function outcome(promise) {
    try { return {value: await promise}; }
    catch (e) { return e instanceof Error ? {error: e.message} : {reason: e}; }
}
"""


class ChromiumPluginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(dir=os.environ.get("TV_TEST_TMP"))
        tokens = os.path.join(cls.work.name, "tokens")
        cls.env = {"TV_SOFTTOKEN_DIR": tokens}
        env = dict(os.environ, **cls.env)
        cls.certificate = os.path.join(cls.work.name, "user.pem")
        for slot in (0, 3):
            subprocess.run([TOKEN_UTIL, "create", "--slot", str(slot), "--label", "T%d" % slot,
                            "--so-pin", "87654321", "--pin", PIN], check=True, env=env,
                           stdout=subprocess.DEVNULL)
        subprocess.run([TOKEN_UTIL, "gen-gost", "--slot", "0", "--pin", PIN, "--type",
                        "2012-256", "--id", "01", "--label", "sign", "--exchange", "--cert",
                        "Test user", "--cert-out", cls.certificate], check=True, env=env,
                       stdout=subprocess.DEVNULL)
        cls.allowed = chromium_page.Pages({"/plugin.html": PAGE, "/pki.html": PKI_PAGE,
                                           "/sign.html": SIGN_EXAMPLE, "/many.html": MANY_PAGE})
        cls.other = chromium_page.Pages({"/plugin.html": PAGE})
        cls.browser = chromium_page.Browser(HOST, [cls.allowed.origin], cls.work.name, cls.env)

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.allowed.close()
        cls.other.close()
        cls.work.cleanup()

    def run_page(self, origin, body):
        self.browser.open(origin + "/plugin.html")
        result = self.browser.run(OUTCOME_JS + body)
        self.assertNotIn("scriptError", result or {}, self.browser.driver_output())
        return result

    def test_the_page_object_of_plugin_2(self):
        result = self.run_page(self.allowed.origin, plugin("""
            const before = el.version;
            el.version = "1.0";
            return {
                version: before, versionAfterWrite: el.version, valid: el.valid,
                pinIncorrect: el.errorCodes.PIN_INCORRECT, codes: Object.isFrozen(el.errorCodes),
                user: el.CERT_CATEGORY_USER, sha384: el.HASH_TYPE_SHA384,
                nfcA: el.INTERFACE_TYPE_NFC_TYPE_A,
                methods: Object.keys(el).filter((k) => typeof el[k] === "function").length,
                tooMany: await outcome(el.authenticate(1, "a", "b", 4)),
                missing: await outcome(el.changePin(1)),
                call: await outcome(el.enumerateDevices()),
            };"""))
        self.assertEqual(result["version"], "4.10.1.0")
        self.assertEqual(result["versionAfterWrite"], "4.10.1.0")
        self.assertEqual((result["valid"], result["pinIncorrect"], result["codes"]),
                         (True, 17, True))
        self.assertEqual((result["user"], result["sha384"], result["nfcA"]), (1, 48, 128))
        self.assertEqual(result["methods"], 48)
        self.assertEqual(result["tooMany"], {"error": "Too many arguments, expected 3."})
        self.assertEqual(result["missing"], {"error": "Error: Argument 4 is not optional."})
        # Whatever the operation answers comes back as a value or as the plug-in's text.
        self.assertTrue("value" in result["call"] or "reason" in result["call"], result)

    def test_a_site_not_on_the_allow_list_gets_no_working_object(self):
        result = self.run_page(self.other.origin, """
            const el = document.getElementById("plugin");
            const ready = await outcome(tavinelReady(el));
            return {ready, valid: el.valid, version: el.version === undefined,
                    call: await outcome(el.enumerateDevices()),
                    login: await outcome(el.login(0, "12345678"))};""")
        refusal = ("This site (%s) is not allowed to use the Tavinel plug-in: allow it on the "
                   "options page of the Tavinel plug-in extension" % self.other.origin)
        self.assertEqual(result["ready"], {"error": "The Tavinel plug-in is not available"})
        self.assertEqual((result["valid"], result["version"]), (False, True))
        self.assertEqual(result["call"], {"error": refusal})
        self.assertEqual(result["login"], {"error": refusal})

    def test_the_options_page_allows_and_removes_a_site(self):
        options = "chrome-extension://%s/options.html" % chromium_page.extension_id()
        site = self.other.origin

        def on_options(body):
            self.browser.open(options)
            return self.browser.run("""
                const wait = async (test) => { while (!test()) {
                    await new Promise((r) => setTimeout(r, 20)); } };
                await wait(() => document.body.dataset.ready === "yes");
                const texts = (id) => [...document.getElementById(id).children].map(
                    (li) => li.firstChild.textContent.trim());
                """ + body)

        shown = on_options("""
            document.getElementById("origin").value = "%s/some/page";
            document.getElementById("add").click();
            await wait(() => texts("user-list").length === 1);
            return {preset: texts("preset-list"), user: texts("user-list"),
                    status: document.getElementById("status").textContent};""" % site)
        self.assertEqual(shown, {"preset": [self.allowed.origin], "user": [site],
                                 "status": "Allowed " + site})
        result = self.run_page(site, plugin("return {version: el.version};"))
        self.assertEqual(result, {"version": "4.10.1.0"})

        # Taken off the list while a page of the site holds a working object: its next call
        # fails, and a new page of the site gets no working object.
        self.browser.open(site + "/plugin.html")
        window = self.browser.current_window()
        self.assertEqual(self.browser.run(plugin("window.held = el; return el.valid;")), True)
        self.browser.new_window()
        shown = on_options("""
            document.querySelector("#user-list button").click();
            await wait(() => texts("user-list").length === 0);
            return {user: texts("user-list"),
                    status: document.getElementById("status").textContent};""")
        self.assertEqual(shown, {"user": [], "status": "Removed " + site})
        self.browser.close_window()
        self.browser.switch_to(window)
        held = self.browser.run(OUTCOME_JS + """
            await new Promise((r) => setTimeout(r, 500));
            return {valid: window.held.valid, call: await outcome(window.held.enumerateDevices())};""")
        self.assertEqual(held["valid"], False)
        self.assertIn("is not allowed to use the Tavinel plug-in", held["call"]["error"])
        result = self.run_page(site, 'return document.getElementById("plugin").valid === true;')
        self.assertFalse(result)

    def test_plugin_1_answers_through_the_page_functions(self):
        result = self.run_page(self.allowed.origin, """
            const pki = await tavinelReady(document.getElementById("pki"));
            const devices = await outcome(pki.enumerateDevices());
            const called = await new Promise((resolve) => {
                pki.login(0, "wrong-pin", (...args) => resolve({success: args}),
                          (...args) => resolve({error: args}));
            });
            return {version: pki.version, called,
                    direct: await outcome(pki.login(0)), devices};""")
        self.assertEqual(result["version"], "4.10.1.0")
        self.assertEqual(result["direct"], {"error": "Error: Argument 2 is not optional."})
        # The core knows the devices the page enumerated: a wrong PIN for one of them gives 17.
        self.assertIn(0, result["devices"]["value"], result)
        code, text = result["called"]["error"]
        self.assertEqual(code, 17, result)
        self.assertIsInstance(text, str)

    def test_requests_over_1_mib_fail_alone(self):
        result = self.run_page(self.allowed.origin, plugin("""
            const big = await outcome(el.parseCertificateFromString("A".repeat(1100000)));
            return {big, after: await outcome(el.authenticate(1, "a", "b", 4))};"""))
        self.assertEqual(result["big"], {"error": "The request is larger than 1 MiB"})
        self.assertEqual(result["after"], {"error": "Too many arguments, expected 3."})

    def test_values_the_host_cannot_read_fail_alone(self):
        result = self.run_page(self.allowed.origin, plugin("""
            let deep = "x";
            for (let i = 0; i < 300; ++i) { deep = [deep]; }
            return {
                lone: await outcome(el.parseCertificateFromString("a\\ud800b")),
                loneKey: await outcome(el.verify(0, "MA==", {"a\\udc00": 1})),
                deep: await outcome(el.parseCertificateFromString(deep)),
                after: await outcome(el.authenticate(1, "a", "b", 4)),
                valid: el.valid,
            };"""))
        lone = {"error": "The request holds a text with a lone surrogate"}
        self.assertEqual((result["lone"], result["loneKey"]), (lone, lone))
        self.assertEqual(result["deep"], {"error": "The request nests deeper than 160 levels"})
        # The object lives on: the next call reaches the plug-in.
        self.assertEqual(result["after"], {"error": "Too many arguments, expected 3."})
        self.assertTrue(result["valid"])

    def test_plugin_1_refuses_a_list_longer_than_its_object(self):
        result = self.run_page(self.allowed.origin, pki("""
            return {
                huge: await answered("verify", 0, "MA==", {CA: {length: 1e9}}),
                text: await answered("verify", 0, "MA==", {CA: {length: "  77777777"}}),
                after: await outcome(pki.enumerateDevices()),
            };"""))
        for name in ("huge", "text"):
            self.assertIn("error", result[name], result)
            self.assertEqual(result[name]["error"][0], 2, result)
            self.assertIn("array-like object of length", result[name]["error"][1])
        self.assertIn("value", result["after"], result)

    def plugin_hosts(self):
        return [pid for pid in chromium_page.descendants(self.browser.driver.pid)
                if process_name(pid) == "tvplugin-host"]

    def test_plugin_1_error_function_hears_of_a_host_that_ended(self):
        self.browser.open(self.allowed.origin + "/pki.html")
        ready = self.browser.run(OUTCOME_JS + pki("window.pki = pki; return pki.valid;"))
        self.assertEqual(ready, True, self.browser.driver_output())
        hosts = self.plugin_hosts()
        self.assertTrue(hosts)
        # The host takes the call but never answers it: it is stopped, then killed.
        for pid in hosts:
            os.kill(pid, signal.SIGSTOP)
        try:
            self.browser.run("""
                const pki = window.pki;
                window.ended = new Promise((resolve) => pki.getCertificate(
                    0, "00", (...a) => resolve({success: a}), (...a) => resolve({error: a})));
                return true;""")
        finally:
            for pid in hosts:
                os.kill(pid, signal.SIGKILL)
        result = self.browser.run(OUTCOME_JS + """
            const pki = window.pki;""" + ANSWERED_JS + """
            return {ended: await window.ended, later: await answered("getCertificate", 0, "00"),
                    valid: pki.valid};""")
        invalid = {"error": [1, "The plugin is invalid"]}
        self.assertEqual(result["ended"], invalid)
        self.assertEqual(result["later"], invalid)
        self.assertFalse(result["valid"])

    def test_plugin_1_calls_in_callback_form_end_in_exactly_one_function(self):
        with open(self.certificate) as pem:
            certificate = pem.read()
        result = self.run_page(self.allowed.origin, pki("""
            // Every call of each function, until a deadline far beyond any answer's time, and
            // what the returned promise gave.
            const ended = async (method, ...args) => {
                const calls = [];
                let returned;
                await new Promise((resolve) => {
                    setTimeout(resolve, 30000);
                    returned = outcome(pki[method](
                        ...args, (...a) => { calls.push({success: a}); resolve(); },
                        (...a) => { calls.push({error: a}); resolve(); }));
                });
                return {calls, returned: await returned};
            };
            let deep = "x";
            for (let i = 0; i < 300; ++i) { deep = [deep]; }
            await answered("enumerateDevices");
            await answered("login", 0, %s);
            const calls = {
                big: ended("parseCertificateFromString", "A".repeat(1100000)),
                lone: ended("parseCertificateFromString", "a\\ud800b"),
                deep: ended("parseCertificateFromString", deep),
                thrown: ended("authenticate", 1, "a", "b", 4),
                // An envelope of 900 kB, larger than a frame once in Base64.
                answer: ended("cmsEncrypt", 0, "", %s, "x".repeat(900000), {}),
            };
            const cases = {};
            for (const [name, call] of Object.entries(calls)) { cases[name] = await call; }
            // Anything still on its way to those calls comes before this answer.
            const after = await answered("enumerateDevices");
            return {cases, after};""" % (json.dumps(PIN), json.dumps(certificate))))
        cases = result["cases"]
        # Refused on the way, or thrown at once by the plug-in: the error function hears why,
        # and the promise still rejects with it.
        thrown = cases["thrown"]["returned"]["error"]
        for name, message in (("big", "The request is larger than 1 MiB"),
                              ("lone", "The request holds a text with a lone surrogate"),
                              ("deep", "The request nests deeper than 160 levels"),
                              ("thrown", thrown)):
            self.assertEqual(cases[name], {"calls": [{"error": [1, message]}],
                                           "returned": {"error": message}}, name)
        # The plug-in took the call; its answer was too large for a frame.
        self.assertEqual(cases["answer"], {"calls": [{"error": [1, "The answer is larger than "
                                                                "1 MiB"]}],
                                           "returned": {"value": ""}})
        self.assertIn("success", result["after"], result)

    def test_objects_of_a_page_share_one_host_per_plug_in_type(self):
        self.browser.open("about:blank")
        self.wait_for_hosts(0)
        self.browser.open(self.allowed.origin + "/many.html")
        result = self.browser.run(OUTCOME_JS + ANSWERED_JS.replace("pki[", "window.pki[") + """
            const plugins = await Promise.all(
                [...document.querySelectorAll(".plugin")].map(tavinelReady));
            const pkis = await Promise.all(
                [...document.querySelectorAll(".pki")].map(tavinelReady));
            await plugins[0].enumerateDevices();
            // The same call ids on every object, each answered for its own device.
            const labels = await Promise.all(plugins.map(
                (el, i) => outcome(el.getDeviceLabel(i % 2 ? 3 : 0))));
            window.pki = pkis[1];
            await answered("enumerateDevices");
            const called = await answered("getDeviceLabel", 3);
            // An object that goes leaves the others working.
            plugins[0].remove();
            return {labels, called, after: await outcome(plugins[1].getDeviceLabel(3)),
                    valid: plugins.map((el) => el.valid)};""")
        self.assertNotIn("scriptError", result, self.browser.driver_output())
        self.assertEqual(result["labels"], [{"value": "T0"}, {"value": "T3"}] * 2 +
                         [{"value": "T0"}], result)
        self.assertEqual(result["called"], {"success": ["T3"]})
        self.assertEqual(result["after"], {"value": "T3"})
        self.assertEqual(result["valid"], [False] + [True] * 4)
        self.assertEqual(len(self.plugin_hosts()), 2)
        self.browser.open("about:blank")
        self.wait_for_hosts(0)

    @contextlib.contextmanager
    def second_tab_over_a_saved_pin(self):
        # Tab A logs in and saves the PIN; tab B, another host, opens the same page. Yields both
        # windows, B current; closes B and removes the PIN after, so that the cache logs in no tab
        # of a later test.
        self.browser.open(self.allowed.origin + "/plugin.html")
        first = self.browser.current_window()
        second = None
        try:
            saved = self.browser.run(OUTCOME_JS + plugin("""
                window.el = el;
                await el.enumerateDevices();
                return [await outcome(el.login(0, "%s")), await outcome(el.savePin(0))];"""
                                                          % PIN))
            self.assertEqual(saved, [{"value": None}] * 2, self.browser.driver_output())
            self.browser.new_window()
            second = self.browser.current_window()
            self.browser.open(self.allowed.origin + "/plugin.html")
            yield first, second
        finally:
            if second is not None:
                self.browser.switch_to(second)
                self.browser.close_window()
            self.browser.switch_to(first)
            self.browser.run("await window.el.removePin(0); return true;")

    def test_a_pin_removed_in_one_tab_ends_the_cached_login_of_another(self):
        state = OUTCOME_JS + """
            const el = window.el;
            const keys = await outcome(el.enumerateKeys(0, ""));
            return [await outcome(el.getDeviceInfo(0, el.TOKEN_INFO_IS_LOGGED_IN)),
                    await outcome(el.getDeviceInfo(0, el.TOKEN_INFO_IS_PIN_CACHED)),
                    "value" in keys ? keys.value.includes("01") : keys];"""
        logged_in = [{"value": True}, {"value": True}, True]
        logged_out = [{"value": False}, {"value": False}, {"reason": "19"}]
        with self.second_tab_over_a_saved_pin() as (first, second):
            self.browser.run(plugin("window.el = el; return await el.enumerateDevices();"))
            self.assertEqual(self.browser.run(state), logged_in)
            self.browser.switch_to(first)
            self.assertEqual(self.browser.run(OUTCOME_JS + "return await outcome("
                                              "window.el.removePin(0));"), {"value": True})
            # The second tab, its own host, did not enumerate again.
            self.browser.switch_to(second)
            self.assertEqual(self.browser.run(state), logged_out)
            self.browser.switch_to(first)
            self.assertEqual(self.browser.run(state), logged_out)

    def test_a_tab_that_never_gave_the_pin_gets_no_login_from_a_wrong_one(self):
        # Tab B, its own host, is logged in only through the cache that tab A filled. Its
        # failed change logs its session out; its wrong PIN must not log it in again.
        sign = OUTCOME_JS + """
            const el = window.el;
            return await outcome(el.sign(0, "%s", "text", el.DATA_FORMAT_PLAIN, {}));"""
        sign %= certificate_handle(self.certificate)
        with self.second_tab_over_a_saved_pin() as (first, second):
            tried = self.browser.run(OUTCOME_JS + plugin("""
                window.el = el;
                await el.enumerateDevices();
                return [await outcome(el.changePin(0, "00000000", "11111111", {})),
                        await outcome(el.login(0, "99999999"))];"""))
            self.assertEqual(tried, [{"reason": "17"}] * 2, self.browser.driver_output())
            self.browser.switch_to(first)
            self.assertEqual(self.browser.run(OUTCOME_JS + "return await outcome("
                                              "window.el.removePin(0));"), {"value": True})
            self.browser.switch_to(second)
            self.assertEqual(self.browser.run(sign), {"reason": "19"})
            self.assertEqual(self.browser.run(OUTCOME_JS + "return await outcome("
                                              "window.el.savePin(0));"), {"reason": "19"})
            # Tab A, whose mark went with the PIN it removed, logs in again and signs.
            self.browser.switch_to(first)
            self.assertEqual(self.browser.run(OUTCOME_JS + "return await outcome("
                                              "window.el.login(0, '%s'));" % PIN), {"value": None})
            self.assertIn("value", self.browser.run(sign))

    def wait_for_hosts(self, count):
        deadline = time.monotonic() + 60
        while len(self.plugin_hosts()) != count:
            self.assertLess(time.monotonic(), deadline, self.plugin_hosts())
            time.sleep(0.05)

    def devices(self):
        result = self.run_page(self.allowed.origin, plugin(
            "return {devices: await outcome(el.enumerateDevices())};"))["devices"]
        self.assertIn("value", result)
        return result["value"]

    def test_enumerate_devices_gives_the_token_slots(self):
        devices = self.devices()
        listed = subprocess.run(["pkcs11-tool", "--module", MODULE, "-T"], check=True,
                                capture_output=True, text=True,
                                env=dict(os.environ, **self.env)).stdout
        slots = [int(s, 16) for s in re.findall(r"^Slot \d+ \(0x([0-9a-f]+)\)", listed, re.M)]
        self.assertEqual(sorted(devices), sorted(slots))
        self.assertEqual(sorted(slots), [0, 3])

    def test_a_wrong_pin_rejects_with_17(self):
        self.devices()
        result = self.run_page(self.allowed.origin, plugin(
            'await el.enumerateDevices();\nreturn await outcome(el.login(0, "wrong-pin"));'))
        self.assertEqual(result, {"reason": "17"})

    def test_generate_key_pair_without_key_spec_warns_on_the_pages_console(self):
        self.devices()
        result = self.run_page(self.allowed.origin, plugin("""
            const warnings = [];
            console.warn = (...args) => warnings.push(args.join(" "));
            await el.enumerateDevices();
            await el.login(0, "%s");
            const made = await outcome(el.generateKeyPair(0, undefined, "m", {}));
            for (let i = 0; i < 100 && !warnings.length; ++i) {
                await new Promise((r) => setTimeout(r, 50));
            }
            return {made, warnings};""" % PIN))
        self.assertIn("value", result["made"], result)
        self.assertEqual(result["warnings"], [
            'Tavinel Plugin: generateKeyPair() function has been called without passing option '
            '"keySpec". If you are a user, please report the error to support@morvik.example. '
            'If you are a developer, please refer to '
            'https://docs.morvik.example/tavinel-plugin/generateKeyPair for "keySpec" values '
            'specification.'])

    def test_a_signature_that_certtool_verifies(self):
        self.devices()
        text = "a text signed in the page"
        result = self.run_page(self.allowed.origin, plugin("""
            await el.enumerateDevices();
            await el.login(0, "%s");
            const handles = await el.enumerateCertificates(0, el.CERT_CATEGORY_USER);
            return {handles, cms: await outcome(el.sign(0, handles[0], "%s",
                                                        el.DATA_FORMAT_PLAIN, {}))};"""
                                                           % (PIN, text)))
        self.assertEqual(len(result["handles"]), 1, result)
        self.assertIn("value", result["cms"], result)
        armoured = re.sub(r"-----[A-Z0-9 ]+-----|\s", "", result["cms"]["value"])
        signature = os.path.join(self.work.name, "signature.p7")
        data = os.path.join(self.work.name, "data.txt")
        with open(signature, "wb") as out:
            out.write(base64.b64decode(armoured))
        with open(data, "w") as out:
            out.write(text)
        verify = ["certtool", "--p7-verify", "--inder", "--infile", signature,
                  "--load-ca-certificate", self.certificate]
        attached = subprocess.run(verify, capture_output=True, text=True)
        if attached.returncode != 0:
            detached = subprocess.run(verify + ["--load-data", data], capture_output=True,
                                      text=True)
            self.assertEqual(detached.returncode, 0, attached.stdout + detached.stdout)

    def verify_attached(self, cms):
        """certtool's verdict on an attached CMS signature (Base64) by the token's certificate."""
        signature = os.path.join(self.work.name, "example.p7")
        with open(signature, "wb") as out:
            out.write(base64.b64decode(re.sub(r"\s", "", cms)))
        return subprocess.run(["certtool", "--p7-verify", "--inder", "--infile", signature,
                               "--load-ca-certificate", self.certificate],
                              capture_output=True, text=True)

    def test_the_example_page_signs_with_the_certificate_on_the_token(self):
        self.browser.open(self.allowed.origin + "/sign.html")
        state = 'document.getElementById("status").dataset.state'
        shown = self.browser.run(UNTIL_JS + """
            await until(() => %s !== "waiting");
            return {state: %s, certificates: [...document.getElementById("certificate").options]
                                                .map((option) => option.text)};""" % (state, state))
        self.assertEqual(shown, {"state": "ready", "certificates": ["Test user (T0)"]},
                         self.browser.driver_output())

        def sign_with(pin):
            return self.browser.run(UNTIL_JS + """
                document.getElementById("pin").value = "%s";
                document.getElementById("sign").click();
                await until(() => !["ready", "signing"].includes(%s));
                return {state: %s, status: document.getElementById("status").textContent,
                        signature: document.getElementById("signature").textContent};"""
                                    % (pin, state, state))

        refused = sign_with("wrong-pin")
        self.assertEqual((refused["state"], refused["signature"]), ("failed", ""), refused)
        self.assertIn("PIN_INCORRECT (17)", refused["status"])
        signed = sign_with(PIN)
        self.assertEqual(signed["state"], "signed", signed)
        verdict = self.verify_attached(signed["signature"])
        self.assertEqual(verdict.returncode, 0, verdict.stdout + verdict.stderr)


def certificate_handle(pem_file):
    """The plug-in's handle of a certificate: SHA-1 of its DER as ":"-joined hex."""
    with open(pem_file) as pem:
        body = "".join(line for line in pem.read().splitlines() if "-----" not in line)
    digest = hashlib.sha1(base64.b64decode(body)).hexdigest()
    return ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))


def process_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as comm:
            return comm.read().strip()
    except OSError:
        return ""


if __name__ == "__main__":
    sys.exit(unittest_main.run(verbosity=2))
