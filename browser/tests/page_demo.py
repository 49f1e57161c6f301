"""The demo's page step: a page on 127.0.0.1 in headless Chromium puts npTavinelPlugin's object
into itself with <object type="application/x-tavinel-plugin">, reads its version and calls
enumerateDevices(), through the Tavinel extension and tvplugin-host.

usage: page_demo.py <tvplugin-host>
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import chromium_page  # noqa: E402

PAGE = """<!DOCTYPE html>
<html><body>
<object id="plugin" type="application/x-tavinel-plugin" width="0" height="0"></object>
</body></html>
"""


def main():
    with tempfile.TemporaryDirectory() as work:
        pages = chromium_page.Pages({"/demo.html": PAGE})
        browser = chromium_page.Browser(os.path.abspath(sys.argv[1]), [pages.origin], work)
        try:
            browser.open(pages.origin + "/demo.html")
            result = browser.run("""
                const el = await tavinelReady(document.getElementById("plugin"));
                let devices, refusal;
                try { devices = await el.enumerateDevices(); }
                catch (e) { refusal = e.message || String(e); }
                return {version: el.version, devices, refusal};""")
        finally:
            browser.close()
            pages.close()
    if "scriptError" in result:
        print("the page failed: " + result["scriptError"])
        return 1
    print("page " + pages.origin + "/demo.html, version: " + result["version"])
    # The driver gives an unset member back as None.
    if result.get("refusal") is not None:
        print("enumerateDevices() was refused with the error code %s (docs/page-api.md)" %
              result["refusal"])
        return 0
    devices = result["devices"]
    print("enumerateDevices() answered %s: the ids of the %d device(s) that hold a token, here the"
          " demo's software token; the page names a device by its id in later calls"
          % (devices, len(devices)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
