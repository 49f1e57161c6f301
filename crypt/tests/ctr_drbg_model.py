#!/usr/bin/python3
"""A second, independent model of the masking DRBG (SP 800-90A CTR_DRBG with the derivation
function over Kuznyechik), written from those standards alone; it regenerates
data/drbg_vectors.txt:  /usr/bin/python3 ctr_drbg_model.py > data/drbg_vectors.txt
"""

PI = bytes.fromhex(
    "fceedd11cf6e3116fbc4fada23c5044de977f0db932e99ba1736f1bb14cd5fc1"
    "f918655ae25cef21811c3c428b018e4f058402aee36a8fa0060bed987fd4d31f"
    "eb342c51eac848abf22a68a2fd3aceccb5700e56080c7612bf7213479cb75d87"
    "15a19629107b9ac7f391786f9d9eb2b13275193dff358a7e6d54c680c3bd0d57"
    "dff524a93ea843c9d779d6f67c22b903e00fecde7a94b0bcdce828504e330a4a"
    "a79760731e0062441ab83882649f2641ad454692275e552f8ca3a57d69d5953b"
    "0758b34086ac1df730376be488d9e789e11b83494c3ff8fe8d53aa90cad88561"
    "207167a42d2b095bcb9b25d0bee56c5259a674d2e6f4b4c0d166afc2394b63b6")
COEFFS = [148, 32, 133, 16, 194, 192, 1, 251, 1, 192, 194, 16, 133, 32, 148, 1]


def gf_mul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a <<= 1
        if a & 0x100:
            a ^= 0x1C3
        b >>= 1
    return r


def lin(block):
    a = list(block)
    for _ in range(16):
        s = 0
        for x, c in zip(a, COEFFS):
            s ^= gf_mul(x, c)
        a = [s] + a[:15]
    return bytes(a)


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def lsx(k, a):
    return lin(bytes(PI[v] for v in xor(k, a)))


def round_keys(key):
    k1, k2 = key[:16], key[16:]
    keys = [k1, k2]
    for i in range(32):
        c = lin(bytes(15) + bytes([i + 1]))
        k1, k2 = xor(lsx(c, k1), k2), k1
        if i % 8 == 7:
            keys += [k1, k2]
    return keys


def encrypt(key, block):
    keys = round_keys(key)
    for k in keys[:9]:
        block = lsx(k, block)
    return xor(block, keys[9])


SEEDLEN = 48


def df(data):
    s = len(data).to_bytes(4, "big") + SEEDLEN.to_bytes(4, "big") + data + b"\x80"
    s += bytes(-len(s) % 16)
    k = bytes(range(32))
    temp = b""
    for i in range(3):
        chain = bytes(16)
        blob = i.to_bytes(4, "big") + bytes(12) + s
        for j in range(0, len(blob), 16):
            chain = encrypt(k, xor(chain, blob[j:j + 16]))
        temp += chain
    k, x = temp[:32], temp[32:]
    out = b""
    for _ in range(3):
        x = encrypt(k, x)
        out += x
    return out


def inc(v):
    return ((int.from_bytes(v, "big") + 1) % (1 << 128)).to_bytes(16, "big")


def update(key, v, provided):
    temp = b""
    for _ in range(3):
        v = inc(v)
        temp += encrypt(key, v)
    temp = xor(temp, provided)
    return temp[:32], temp[32:]


def generate(key, v, n):
    out = b""
    while len(out) < n:
        v = inc(v)
        out += encrypt(key, v)
    key, v = update(key, v, bytes(SEEDLEN))
    return out[:n], key, v


def main():
    print("# Masking DRBG known answers from ctr_drbg_model.py:")
    print("# entropy | nonce | personalisation | Key after instantiate | V after instantiate |"
          " request lengths | outputs (joined)")
    cases = [
        (bytes(range(32)), bytes(range(0x20, 0x28)), b"TVCRYPT1", [16, 4, 33]),
        (bytes([0xA5]) * 32, bytes(8), bytes(8), [1, 0, 48]),
    ]
    for entropy, nonce, pers, lengths in cases:
        seed = df(entropy + nonce + pers)
        key, v = update(bytes(32), bytes(16), seed)
        k0, v0 = key, v
        outs = b""
        for n in lengths:
            out, key, v = generate(key, v, n)
            outs += out
        print(" | ".join([entropy.hex(), nonce.hex(), pers.hex(), k0.hex(), v0.hex(),
                          ",".join(map(str, lengths)), outs.hex()]))


if __name__ == "__main__":
    main()
