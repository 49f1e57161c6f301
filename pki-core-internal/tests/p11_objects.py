#!/usr/bin/python3
"""Lists a token's private keys, certificates and data objects with the attributes the core's
tests check, as PyKCS11 (an outside PKCS#11 client) reads them. One line per object:
  key id=HEX subject=TEXT start=YYYYMMDD end=YYYYMMDD derive=0|1 decrypt=0|1
  cert id=HEX category=N label=TEXT
  data label=TEXT application=TEXT private=0|1 size=N
Usage: p11_objects.py MODULE SLOT PIN"""
import os
import sys

import PyKCS11

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/support"))
from asan_preload import asan_preload  # noqa: E402


def text(value):
    return bytes(value).decode("utf-8", "replace") if value else ""


def number(value):
    # PyKCS11 hands attributes it has no type for as raw bytes (native byte order).
    if isinstance(value, int):
        return value
    return int.from_bytes(bytes(value), sys.byteorder)


def flag(value):
    return "1" if value else "0"


def load_sanitizer_first(module):
    """A module built with ASan loads into Python only after the sanitizer runtime: start again
    with it preloaded."""
    preload = asan_preload(module)
    if not preload or preload["LD_PRELOAD"].split()[0] in os.environ.get("LD_PRELOAD", ""):
        return
    os.execve(sys.executable, [sys.executable] + sys.argv, dict(os.environ, **preload))


def main():
    module, slot, pin = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    load_sanitizer_first(module)
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    session = lib.openSession(slot)
    session.login(pin)
    for key in session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)]):
        key_id, subject, start, end, derive, decrypt = session.getAttributeValue(
            key, [PyKCS11.CKA_ID, PyKCS11.CKA_SUBJECT, PyKCS11.CKA_START_DATE,
                  PyKCS11.CKA_END_DATE, PyKCS11.CKA_DERIVE, PyKCS11.CKA_DECRYPT])
        print("key id=%s subject=%s start=%s end=%s derive=%s decrypt=%s" % (
            bytes(key_id).hex(), text(subject), text(start), text(end), flag(derive),
            flag(decrypt)))
    for cert in session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE)]):
        cert_id, category, label = session.getAttributeValue(
            cert, [PyKCS11.CKA_ID, PyKCS11.CKA_CERTIFICATE_CATEGORY, PyKCS11.CKA_LABEL])
        print("cert id=%s category=%d label=%s" % (bytes(cert_id).hex(), number(category), label))
    for data in session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA)]):
        label, application, private, value = session.getAttributeValue(
            data, [PyKCS11.CKA_LABEL, PyKCS11.CKA_APPLICATION, PyKCS11.CKA_PRIVATE,
                   PyKCS11.CKA_VALUE])
        print("data label=%s application=%s private=%s size=%d" % (
            label, text(application) if not isinstance(application, str) else application,
            flag(private), len(value)))
    session.logout()
    session.closeSession()


if __name__ == "__main__":
    main()
