/*
 * Handles GOST R 34.10 keys of three kinds, 2001, 2012 with 256 bits and 2012 with 512 bits, told
 * apart by CKA_KEY_TYPE and, for 256-bit keys, by whether CKA_GOSTR3411_PARAMS names Streebog-256.
 * kindOf and curveOf read a key's kind and curve and check that they agree, and sign and verify go
 * through signInput, which either takes a prehashed value of the curve's size or hashes the data
 * with the kind's hash. derive and keg both compute a VKO point from the private value, a peer
 * public value and a UKM and hash it: derive reads its inputs from a PKCS#11 structure or a packed
 * byte layout, and keg takes them as arguments and stretches 256-bit results to 64 bytes with a
 * KDF tree. VKO points and intermediate keys are wiped after hashing.
 */
#include "gost_family.h"

#include <cstring>

#include "ck_error.h"
#include "gcry_util.h"
#include "oid_util.h"
#include "tv_pkcs11_vendor.h"

namespace softtoken {
namespace gost_family {

namespace {

Bytes hashFor(Kind kind, const Bytes& data) {
    switch (kind) {
        case Kind::R2001:
            return gost::digest(gost::Hash::R3411_94_CryptoPro, data);
        case Kind::R2012_256:
            return gost::digest(gost::Hash::Streebog256, data);
        case Kind::R2012_512:
            return gost::digest(gost::Hash::Streebog512, data);
    }
    // Reached only with a value outside the three kinds.
    throw CkError(CKR_GENERAL_ERROR);
}

// The hash that the mechanism asks for: the data itself, or its digest.
Bytes signInput(const Mechanism& m, const Attributes& key, const Bytes& data) {
    checkSignParameter(m);
    const Kind kind = kindOf(key);
    const size_t size = curveOf(key).size;
    switch (m.type) {
        case CKM_GOSTR3410:
            // The raw mechanism takes only the 256-bit key type and a value exactly the curve's
            // size, 32 bytes there.
            require(key.getUlong(CKA_KEY_TYPE) == CKK_GOSTR3410, CKR_KEY_TYPE_INCONSISTENT);
            require(data.size() == size, CKR_DATA_LEN_RANGE);
            return data;
        case CKM_TV_GOSTR3410_512:
            // The 512-bit raw mechanism takes only 512-bit keys, with a 64-byte value.
            require(kind == Kind::R2012_512, CKR_KEY_TYPE_INCONSISTENT);
            require(data.size() == size, CKR_DATA_LEN_RANGE);
            return data;
        case CKM_GOSTR3410_WITH_GOSTR3411:
            require(kind == Kind::R2001, CKR_KEY_TYPE_INCONSISTENT);
            // The 2001 mechanism hashes with GOST R 34.11-94 (CryptoPro parameters).
            return hashFor(Kind::R2001, data);
        case CKM_TV_GOSTR3410_12_WITH_GOSTR3411_12:
            // The 2012 mechanism takes either 2012 kind and hashes with that kind's Streebog size.
            require(kind != Kind::R2001, CKR_KEY_TYPE_INCONSISTENT);
            return hashFor(kind, data);
        default:
            throw CkError(CKR_MECHANISM_INVALID);
    }
}

struct DeriveInput {
    CK_ULONG kdf = 0;
    Bytes peer;
    Bytes ukm;
};

DeriveInput parseDerive(const Mechanism& m) {
    DeriveInput in;
    if (m.type == CKM_GOSTR3410_DERIVE) {
        // The parameter must be exactly the structure's size; it is copied out with memcpy, and
        // its pointers lead to the caller's memory.
        require(m.param.size() == sizeof(CK_GOSTR3410_DERIVE_PARAMS), CKR_MECHANISM_PARAM_INVALID);
        CK_GOSTR3410_DERIVE_PARAMS p;
        std::memcpy(&p, m.param.data(), sizeof p);
        require(p.pPublicData != nullptr && p.pUKM != nullptr, CKR_MECHANISM_PARAM_INVALID);
        // Lengths are capped at 128 and 64 bytes before anything is copied through the pointers.
        require(p.ulPublicDataLen <= 128 && p.ulUKMLen <= 64, CKR_MECHANISM_PARAM_INVALID);
        in.kdf = p.kdf;
        in.peer.assign(p.pPublicData, p.pPublicData + p.ulPublicDataLen);
        in.ukm.assign(p.pUKM, p.pUKM + p.ulUKMLen);
        return in;
    }
    // kdf | public length | public | UKM length | UKM, 32-bit little-endian lengths.
    const Bytes& b = m.param;
    // Offsets: kdf at 0, public length at 4, public value at 8, UKM length at 8 + pubLen, UKM from
    // 12 + pubLen; with 64 public bytes and an 8-byte UKM, the public value fills 8..71, the UKM
    // length sits at 72 and the UKM at 76..83.
    require(b.size() >= TV_GOST12_DERIVE_PARAM_OVERHEAD, CKR_MECHANISM_PARAM_INVALID);
    in.kdf = tv_get_le32(b.data());
    const size_t pubLen = tv_get_le32(b.data() + 4);
    // The public length is checked before the UKM length is read at 8 + pubLen.
    require(pubLen <= 128 && b.size() >= TV_GOST12_DERIVE_PARAM_OVERHEAD + pubLen,
            CKR_MECHANISM_PARAM_INVALID);
    const size_t ukmLen = tv_get_le32(b.data() + 8 + pubLen);
    // The size must match exactly, so trailing bytes are refused.
    require(b.size() == TV_GOST12_DERIVE_PARAM_OVERHEAD + pubLen + ukmLen,
            CKR_MECHANISM_PARAM_INVALID);
    in.peer.assign(b.begin() + 8, b.begin() + 8 + static_cast<long>(pubLen));
    in.ukm.assign(b.begin() + 12 + static_cast<long>(pubLen), b.end());
    return in;
}

}  // namespace

Kind kindOf(const Attributes& key) {
    const CK_KEY_TYPE type = key.getUlongOr(CKA_KEY_TYPE, CK_UNAVAILABLE_INFORMATION);
    if (type == CKK_TV_GOSTR3410_512) {
        return Kind::R2012_512;
    }
    require(type == CKK_GOSTR3410, CKR_KEY_TYPE_INCONSISTENT);
    // A 256-bit key whose hash parameter names Streebog-256 is 2012; any other or missing hash
    // parameter makes it 2001.
    return key.getOr(CKA_GOSTR3411_PARAMS, Bytes()) ==
                   oidToDer(gost::hashOid(gost::Hash::Streebog256))
               ? Kind::R2012_256
               : Kind::R2001;
}

gost::Curve curveOf(const Attributes& key) {
    const gost::Curve curve = gost::curveFromParams(key.getOr(CKA_GOSTR3410_PARAMS, Bytes()));
    const bool big = key.getUlong(CKA_KEY_TYPE) == CKK_TV_GOSTR3410_512;
    // A 64-byte curve is required for the 512-bit key type and refused for the other, in both
    // directions.
    require(big == (curve.size == 64), CKR_KEY_TYPE_INCONSISTENT);
    return curve;
}

bool handlesSign(CK_MECHANISM_TYPE type) {
    return type == CKM_GOSTR3410 || type == CKM_TV_GOSTR3410_512 ||
           type == CKM_GOSTR3410_WITH_GOSTR3411 || type == CKM_TV_GOSTR3410_12_WITH_GOSTR3411_12;
}

void checkSignParameter(const Mechanism& m) {
    require(m.param.empty(), CKR_MECHANISM_PARAM_INVALID);
}

bool handlesDerive(CK_MECHANISM_TYPE type) {
    return type == CKM_GOSTR3410_DERIVE || type == CKM_TV_GOSTR3410_12_DERIVE ||
           type == CKM_TV_GOSTR3410_12_DERIVE_512;
}

void generate(CK_MECHANISM_TYPE mech, Attributes& pub, Attributes& priv) {
    // Any mechanism other than CKM_GOSTR3410_KEY_PAIR_GEN is taken as the 512-bit generator.
    const CK_KEY_TYPE type =
        mech == CKM_GOSTR3410_KEY_PAIR_GEN ? CKK_GOSTR3410 : CKK_TV_GOSTR3410_512;
    for (Attributes* a : {&pub, &priv}) {
        // Each template may omit the key type or name this one; both halves then get it.
        require(a->getUlongOr(CKA_KEY_TYPE, type) == type, CKR_TEMPLATE_INCONSISTENT);
        a->setUlong(CKA_KEY_TYPE, type);
    }
    // The public template's parameters win over the private one's; with neither, generation fails
    // as incomplete.
    const Bytes params = pub.has(CKA_GOSTR3410_PARAMS) ? pub.get(CKA_GOSTR3410_PARAMS)
                                                       : priv.getOr(CKA_GOSTR3410_PARAMS, Bytes());
    require(!params.empty(), CKR_TEMPLATE_INCOMPLETE);
    const gost::Curve curve = gost::curveFromParams(params);
    require((curve.size == 64) == (type == CKK_TV_GOSTR3410_512), CKR_TEMPLATE_INCONSISTENT);
    Bytes hashParams = pub.has(CKA_GOSTR3411_PARAMS) ? pub.get(CKA_GOSTR3411_PARAMS)
                                                     : priv.getOr(CKA_GOSTR3411_PARAMS, Bytes());
    if (hashParams.empty()) {
        // Default hash: Streebog-512 on a 64-byte curve, Streebog-256 on a curve whose OID starts
        // "1.2.643.7.", GOST R 34.11-94 otherwise.
        const bool tc26 = curve.oid.rfind("1.2.643.7.", 0) == 0;
        const gost::Hash hash =
            curve.size == 64 ? gost::Hash::Streebog512
                             : (tc26 ? gost::Hash::Streebog256 : gost::Hash::R3411_94_CryptoPro);
        hashParams = oidToDer(gost::hashOid(hash));
    }
    const gost::KeyPair pair = gost::generate(curve);
    for (Attributes* a : {&pub, &priv}) {
        // Both halves get the same curve and hash parameters.
        a->set(CKA_GOSTR3410_PARAMS, params);
        a->set(CKA_GOSTR3411_PARAMS, hashParams);
    }
    pub.set(CKA_VALUE, pair.publicValue);
    priv.set(CKA_VALUE, pair.privateValue);
}

Bytes sign(const Mechanism& m, const Attributes& key, const Bytes& data) {
    const Bytes hash = signInput(m, key, data);
    return gost::sign(curveOf(key), key.get(CKA_VALUE), hash);
}

bool verify(const Mechanism& m, const Attributes& key, const Bytes& data, const Bytes& signature) {
    const Bytes hash = signInput(m, key, data);
    // The signature must be twice the curve size, 64 bytes on a 32-byte curve.
    require(signature.size() == 2 * curveOf(key).size, CKR_SIGNATURE_LEN_RANGE);
    return gost::verify(curveOf(key), key.get(CKA_VALUE), hash, signature);
}

Bytes derive(const Mechanism& m, const Attributes& key) {
    const Kind kind = kindOf(key);
    const gost::Curve curve = curveOf(key);
    const DeriveInput in = parseDerive(m);
    // Only CKD_NULL and CKD_TV_VKO are accepted; the value is not read after this check.
    require(in.kdf == CKD_NULL || in.kdf == CKD_TV_VKO, CKR_MECHANISM_PARAM_INVALID);
    // The peer's public value is two coordinates of the curve's size.
    require(in.peer.size() == 2 * curve.size, CKR_MECHANISM_PARAM_INVALID);
    require(!in.ukm.empty(), CKR_MECHANISM_PARAM_INVALID);
    Bytes point;
    try {
        point = gost::vkoPoint(curve, key.get(CKA_VALUE), in.peer, in.ukm);
    } catch (const CkError&) {
        throw CkError(CKR_MECHANISM_PARAM_INVALID);
    }
    Bytes out;
    // The 512 mechanism always hashes with Streebog-512; otherwise 2001 keys use GOST R 34.11-94
    // and 2012-256 keys Streebog-256.
    if (m.type == CKM_TV_GOSTR3410_12_DERIVE_512) {
        out = gost::digest(gost::Hash::Streebog512, point);
    } else if (kind == Kind::R2001) {
        out = gost::digest(gost::Hash::R3411_94_CryptoPro, point);
    } else {
        out = gost::digest(gost::Hash::Streebog256, point);
    }
    wipe(point);
    return out;
}

namespace {

// KDF_TREE_GOSTR3411_2012_256 with R = 1 for 64 output bytes: HMAC-Streebog-256 of
// [i] || label || 0x00 || seed || [L], L = 512 bits.
Bytes kdfTree64(const Bytes& key, const std::string& label, const Bytes& seed) {
    Bytes out;
    // Two 32-byte HMAC blocks, i = 1 and 2, give the 64 bytes; with the 8-byte label and an 8-byte
    // seed each message is 1 + 8 + 1 + 8 + 2 = 20 bytes.
    for (unsigned char i = 1; i <= 2; ++i) {
        Bytes msg{i};
        msg.insert(msg.end(), label.begin(), label.end());
        msg.push_back(0);
        msg.insert(msg.end(), seed.begin(), seed.end());
        // [L] is 512 written as two big-endian bytes, 0x02 0x00.
        msg.push_back(0x02);
        msg.push_back(0x00);
        gcry_mac_hd_t h = nullptr;
        gcry::check(gcry_mac_open(&h, GCRY_MAC_HMAC_STRIBOG256, 0, nullptr));
        const gcry::Mac mac(h);
        Bytes block(32);
        size_t len = block.size();
        gcry::check(gcry_mac_setkey(mac.get(), key.data(), key.size()));
        gcry::check(gcry_mac_write(mac.get(), msg.data(), msg.size()));
        gcry::check(gcry_mac_read(mac.get(), block.data(), &len));
        // A block shorter than 32 bytes would leave the output short, so it fails instead.
        require(len == 32, CKR_FUNCTION_FAILED);
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

}  // namespace

Bytes keg(const Attributes& key, const Bytes& peerPublic, const Bytes& ukm) {
    const Kind kind = kindOf(key);
    require(kind != Kind::R2001, CKR_KEY_TYPE_INCONSISTENT);
    const gost::Curve curve = curveOf(key);
    require(peerPublic.size() == 2 * curve.size, CKR_MECHANISM_PARAM_INVALID);
    // The 256-bit path also needs bytes 16..23 as the KDF seed, hence 24 bytes there against 16
    // for 512 bits.
    require(ukm.size() >= (kind == Kind::R2012_512 ? 16u : 24u), CKR_MECHANISM_PARAM_INVALID);
    // The first 16 UKM bytes are a big-endian number; the VKO takes it little-endian.
    const Bytes vkoUkm = reversed(Bytes(ukm.begin(), ukm.begin() + 16));
    Bytes point;
    try {
        point = gost::vkoPoint(curve, key.get(CKA_VALUE), peerPublic, vkoUkm);
    } catch (const CkError&) {
        throw CkError(CKR_MECHANISM_PARAM_INVALID);
    }
    // 512-bit keys return the 64-byte Streebog-512 digest of the point directly.
    if (kind == Kind::R2012_512) {
        Bytes out = gost::digest(gost::Hash::Streebog512, point);
        wipe(point);
        return out;
    }
    Bytes k = gost::digest(gost::Hash::Streebog256, point);
    wipe(point);
    // The 256-bit digest is the KDF key and UKM bytes 16..23 its seed, giving 64 bytes.
    Bytes out = kdfTree64(k, "kdf tree", Bytes(ukm.begin() + 16, ukm.begin() + 24));
    wipe(k);
    return out;
}

}  // namespace gost_family
}  // namespace softtoken
