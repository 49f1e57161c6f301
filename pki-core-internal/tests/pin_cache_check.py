#!/usr/bin/python3
"""Reads a PIN cache file as XML the way an outside reader would and checks that no PIN shows.

Usage: pin_cache_check.py FILE SERIAL=PIN [SERIAL=PIN ...]
Prints the serials found, one a line; exits 1 when the file does not parse, its layout is not
the cache's, or any PIN appears in any common encoding anywhere in the file.
"""
import base64
import binascii
import sys
import xml.etree.ElementTree as ET


def encodings(pin):
    raw = pin.encode("utf-8")
    forms = {raw, raw[::-1], binascii.hexlify(raw), binascii.hexlify(raw).upper(),
             pin.encode("utf-16-le"), pin.encode("utf-16-be"), base64.b64encode(raw)}
    return {f for f in forms if f}


def main():
    path, pairs = sys.argv[1], dict(a.split("=", 1) for a in sys.argv[2:])
    data = open(path, "rb").read()
    root = ET.fromstring(data)
    if root.tag != "boost_serialization" or root.get("signature") != "serialization::archive":
        print("not a Boost XML archive")
        return 1
    if root.find("kVersion").text != "1":
        print("format version is not 1")
        return 1
    pins = root.find("pins")
    items = pins.findall("item")
    if int(pins.find("count").text) != len(items):
        print("count does not match the items")
        return 1
    blobs = [data]
    for item in items:
        print(item.find("first").text)
        sealed = item.find("second").text or ""
        blobs.append(base64.b64decode(sealed, validate=True))
    for serial, pin in pairs.items():
        for form in encodings(pin):
            for blob in blobs:
                if form in blob:
                    print("PIN of %s found in the file as %r" % (serial, form))
                    return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
