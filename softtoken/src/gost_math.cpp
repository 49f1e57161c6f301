/*
 * Performs GOST R 34.10 key generation, signing, verification and VKO agreement, and computes the
 * GOST hashes, on top of libgcrypt. Along the way it converts between the token's byte orders and
 * libgcrypt's big-endian MPIs and S-expressions. Every exported function except curveFromParams
 * and hashOid calls initLibrary first, so libgcrypt is set up once before those uses.
 * curveFromParams turns a DER parameter OID into a Curve from the fixed table, and that Curve's
 * libgcrypt name and coordinate size drive the other functions. Temporary libgcrypt objects are
 * held by unique_ptr aliases whose deleters release them on every path, including exceptions
 * thrown by check and require.
 */
#include "gost_math.h"

#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include <gcrypt.h>

#include "ck_error.h"
#include "gcry_util.h"
#include "oid_util.h"

namespace softtoken {
namespace gost {

namespace {

// Deleters for the unique_ptr aliases below, so each libgcrypt object is released once when its
// owner leaves scope.
struct SexpFree {
    void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
struct MpiFree {
    void operator()(gcry_mpi_t m) const { gcry_mpi_release(m); }
};
struct PointFree {
    void operator()(gcry_mpi_point_t p) const { gcry_mpi_point_release(p); }
};
struct CtxFree {
    void operator()(gcry_ctx_t c) const { gcry_ctx_release(c); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpFree>;
using Mpi = std::unique_ptr<gcry_mpi, MpiFree>;
using Point = std::unique_ptr<gcry_mpi_point, PointFree>;
using EcCtx = std::unique_ptr<gcry_context, CtxFree>;

// Parameter-set OIDs mapped to libgcrypt curve names and coordinate sizes; several OIDs share one
// libgcrypt curve, and curveFromParams takes the first entry whose OID matches exactly.
const Curve kCurves[] = {
    {"1.2.643.2.2.35.0", "GOST2001-test", 32},
    {"1.2.643.2.2.35.1", "GOST2001-CryptoPro-A", 32},
    {"1.2.643.2.2.35.2", "GOST2001-CryptoPro-B", 32},
    {"1.2.643.2.2.35.3", "GOST2001-CryptoPro-C", 32},
    {"1.2.643.2.2.36.0", "GOST2001-CryptoPro-A", 32},
    {"1.2.643.2.2.36.1", "GOST2001-CryptoPro-C", 32},
    {"1.2.643.7.1.2.1.1.1", "GOST2012-256-A", 32},
    {"1.2.643.7.1.2.1.1.2", "GOST2001-CryptoPro-A", 32},
    {"1.2.643.7.1.2.1.1.3", "GOST2001-CryptoPro-B", 32},
    {"1.2.643.7.1.2.1.1.4", "GOST2001-CryptoPro-C", 32},
    {"1.2.643.7.1.2.1.2.0", "GOST2012-512-test", 64},
    {"1.2.643.7.1.2.1.2.1", "GOST2012-512-tc26-A", 64},
    {"1.2.643.7.1.2.1.2.2", "GOST2012-512-tc26-B", 64},
    {"1.2.643.7.1.2.1.2.3", "GOST2012-512-tc26-C", 64},
};

using gcry::check;

// Big-endian bytes of an MPI, left-padded to size.
Bytes mpiBytes(gcry_mpi_t m, size_t size) {
    unsigned char* buf = nullptr;
    size_t len = 0;
    // aprint allocates buf with the minimal unsigned big-endian form, without leading zeros, so a
    // 31-byte value with size 32 ends up after one zero byte.
    check(gcry_mpi_aprint(GCRYMPI_FMT_USG, &buf, &len, m));
    Bytes out(size, 0);
    // A value wider than size cannot be represented; buf is freed by hand before throwing since no
    // smart pointer owns it.
    if (len > size) {
        gcry_free(buf);
        throw CkError(CKR_FUNCTION_FAILED);
    }
    std::copy(buf, buf + len, out.begin() + static_cast<long>(size - len));
    gcry_free(buf);
    return out;
}

Mpi mpiFromBig(const Bytes& big) {
    gcry_mpi_t m = nullptr;
    check(gcry_mpi_scan(&m, GCRYMPI_FMT_USG, big.data(), big.size(), nullptr));
    return Mpi(m);
}

Mpi mpiFromLittle(const Bytes& little) {
    // Reverses the little-endian bytes so libgcrypt's big-endian scan yields the same number.
    return mpiFromBig(reversed(little));
}

Mpi findMpi(gcry_sexp_t sexp, const char* name) {
    // Looks up the sublist headed by name, such as (d ...) or (r ...), and takes its second
    // element as an unsigned MPI; a missing sublist is CKR_FUNCTION_FAILED.
    Sexp item(gcry_sexp_find_token(sexp, name, 0));
    if (!item) {
        throw CkError(CKR_FUNCTION_FAILED);
    }
    return Mpi(gcry_sexp_nth_mpi(item.get(), 1, GCRYMPI_FMT_USG));
}

EcCtx curveContext(const Curve& curve) {
    gcry_ctx_t ctx = nullptr;
    // With no key argument the context is built from the named curve alone.
    check(gcry_mpi_ec_new(&ctx, nullptr, curve.gcryName.c_str()));
    return EcCtx(ctx);
}

// Q from X || Y little-endian; CkError when not on the curve.
Point pointFromPublic(const Curve& curve, const Bytes& pub, gcry_ctx_t ctx) {
    // The peer value must be exactly X then Y, each curve.size bytes, so 64 bytes on a 32-byte
    // curve.
    require(pub.size() == 2 * curve.size, CKR_ATTRIBUTE_VALUE_INVALID);
    const Mpi x = mpiFromLittle(Bytes(pub.begin(), pub.begin() + static_cast<long>(curve.size)));
    const Mpi y = mpiFromLittle(Bytes(pub.begin() + static_cast<long>(curve.size), pub.end()));
    // Z = 1 makes the projective point equal the affine (X, Y), so the on-curve test checks the
    // coordinates as given.
    Mpi one(gcry_mpi_set_ui(nullptr, 1));
    Point q(gcry_mpi_point_set(nullptr, x.get(), y.get(), one.get()));
    require(gcry_mpi_ec_curve_point(q.get(), ctx) != 0, CKR_ATTRIBUTE_VALUE_INVALID);
    return q;
}

Bytes publicOfPoint(const Curve& curve, gcry_mpi_point_t point, gcry_ctx_t ctx) {
    Mpi x(gcry_mpi_new(0));
    Mpi y(gcry_mpi_new(0));
    // Scalar-multiplication results are normalised to affine coordinates here; a nonzero return
    // becomes CKR_FUNCTION_FAILED.
    require(gcry_mpi_ec_get_affine(x.get(), y.get(), point, ctx) == 0, CKR_FUNCTION_FAILED);
    // Each coordinate is padded big-endian to curve.size and then reversed, giving fixed-width
    // little-endian X followed by Y.
    Bytes out = reversed(mpiBytes(x.get(), curve.size));
    const Bytes ly = reversed(mpiBytes(y.get(), curve.size));
    out.insert(out.end(), ly.begin(), ly.end());
    return out;
}

Sexp privateKeySexp(const Curve& curve, const Bytes& privateValue) {
    const Mpi d = mpiFromLittle(privateValue);
    gcry_sexp_t s = nullptr;
    // Only d is supplied; naming the curve lets libgcrypt take the domain parameters from it.
    check(gcry_sexp_build(&s, nullptr, "(private-key(ecc(curve %s)(d %m)))", curve.gcryName.c_str(),
                          d.get()));
    return Sexp(s);
}

Sexp hashSexp(const Bytes& hash) {
    const Mpi e = mpiFromLittle(hash);
    gcry_sexp_t s = nullptr;
    // The gost flag selects libgcrypt's GOST signature scheme, and the hash enters as the number
    // read little-endian.
    check(gcry_sexp_build(&s, nullptr, "(data(flags gost)(value %m))", e.get()));
    return Sexp(s);
}

}  // namespace

void initLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Initialisation is skipped when the host application already finished it, so the host's
        // own settings stay in place.
        if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
            gcry_check_version(nullptr);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
        // libgcrypt stays loaded once initialised, as it expects: it keeps state for the life of
        // the process (the curves of the first signatures among it), which a host that unloads
        // this module would otherwise unload with it, losing that state in mid-process.
        Dl_info info{};
        // dladdr finds the file that provides a libgcrypt symbol; RTLD_NOLOAD only takes a further
        // reference to that already loaded library, and RTLD_NODELETE keeps it mapped.
        if (dladdr(reinterpret_cast<void*>(&gcry_check_version), &info) != 0 &&
            info.dli_fname != nullptr) {
            dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        }
    });
}

Curve curveFromParams(const Bytes& der) {
    std::string oid;
    try {
        oid = oidFromDer(der);
    } catch (const std::invalid_argument&) {
        throw CkError(CKR_DOMAIN_PARAMS_INVALID);
    }
    for (const Curve& c : kCurves) {
        if (c.oid == oid) {
            return c;
        }
    }
    throw CkError(CKR_DOMAIN_PARAMS_INVALID);
}

KeyPair generate(const Curve& curve) {
    initLibrary();
    gcry_sexp_t params = nullptr;
    check(gcry_sexp_build(&params, nullptr, "(genkey(ecc(curve %s)))", curve.gcryName.c_str()));
    const Sexp p(params);
    gcry_sexp_t key = nullptr;
    check(gcry_pk_genkey(&key, p.get()));
    const Sexp k(key);
    // Only d is taken from the generated key; the public value is recomputed from the padded d, so
    // both values follow this file's byte order.
    const Mpi d = findMpi(k.get(), "d");
    KeyPair out;
    out.privateValue = reversed(mpiBytes(d.get(), curve.size));
    out.publicValue = publicFromPrivate(curve, out.privateValue);
    return out;
}

Bytes publicFromPrivate(const Curve& curve, const Bytes& privateValue) {
    initLibrary();
    const EcCtx ctx = curveContext(curve);
    const Mpi d = mpiFromLittle(privateValue);
    // The final argument 1 asks for a copy of the base point, which the Point owner then releases.
    Point g(gcry_mpi_ec_get_point("g", ctx.get(), 1));
    Point q(gcry_mpi_point_new(0));
    gcry_mpi_ec_mul(q.get(), d.get(), g.get(), ctx.get());
    return publicOfPoint(curve, q.get(), ctx.get());
}

Bytes sign(const Curve& curve, const Bytes& privateValue, const Bytes& hash) {
    initLibrary();
    // A private value of the wrong width for the curve is refused before any libgcrypt work.
    require(privateValue.size() == curve.size, CKR_KEY_FUNCTION_NOT_PERMITTED);
    const Sexp key = privateKeySexp(curve, privateValue);
    const Sexp data = hashSexp(hash);
    gcry_sexp_t sig = nullptr;
    check(gcry_pk_sign(&sig, data.get(), key.get()));
    const Sexp s(sig);
    const Mpi r = findMpi(s.get(), "r");
    const Mpi sv = findMpi(s.get(), "s");
    // Output is s then r, each big-endian and padded to curve.size, 64 bytes in all on a 32-byte
    // curve.
    Bytes out = mpiBytes(sv.get(), curve.size);
    const Bytes rb = mpiBytes(r.get(), curve.size);
    out.insert(out.end(), rb.begin(), rb.end());
    return out;
}

bool verify(const Curve& curve, const Bytes& publicValue, const Bytes& hash,
            const Bytes& signature) {
    initLibrary();
    // Wrong lengths give a plain false rather than an error, like any other signature that fails
    // to verify.
    if (signature.size() != 2 * curve.size || publicValue.size() != 2 * curve.size) {
        return false;
    }
    // libgcrypt takes q as an uncompressed point, 0x04 then X and Y big-endian, so each
    // little-endian half is reversed; on a 32-byte curve q is 65 bytes.
    Bytes q{0x04};
    const Bytes x =
        reversed(Bytes(publicValue.begin(), publicValue.begin() + static_cast<long>(curve.size)));
    const Bytes y =
        reversed(Bytes(publicValue.begin() + static_cast<long>(curve.size), publicValue.end()));
    q.insert(q.end(), x.begin(), x.end());
    q.insert(q.end(), y.begin(), y.end());
    gcry_sexp_t key = nullptr;
    check(gcry_sexp_build(&key, nullptr, "(public-key(ecc(curve %s)(q %b)))",
                          curve.gcryName.c_str(), static_cast<int>(q.size()), q.data()));
    const Sexp k(key);
    // The first half of the signature is s and the second r, mirroring sign's output.
    const Mpi s =
        mpiFromBig(Bytes(signature.begin(), signature.begin() + static_cast<long>(curve.size)));
    const Mpi r =
        mpiFromBig(Bytes(signature.begin() + static_cast<long>(curve.size), signature.end()));
    gcry_sexp_t sig = nullptr;
    check(gcry_sexp_build(&sig, nullptr, "(sig-val(gost(r %m)(s %m)))", r.get(), s.get()));
    const Sexp sg(sig);
    const Sexp data = hashSexp(hash);
    // Any nonzero status from libgcrypt, not only a bad signature, is reported as false.
    return gcry_pk_verify(sg.get(), data.get(), k.get()) == 0;
}

Bytes vkoPoint(const Curve& curve, const Bytes& privateValue, const Bytes& peerPublic,
               const Bytes& ukm) {
    initLibrary();
    const EcCtx ctx = curveContext(curve);
    const Point q = pointFromPublic(curve, peerPublic, ctx.get());
    // n is the subgroup order; the cofactor h falls back to 1 when the curve context has none.
    const Mpi n(gcry_mpi_ec_get_mpi("n", ctx.get(), 1));
    Mpi h(gcry_mpi_ec_get_mpi("h", ctx.get(), 1));
    if (!h) {
        h.reset(gcry_mpi_set_ui(nullptr, 1));
    }
    Mpi u = mpiFromLittle(ukm);
    // A UKM that reads as zero is treated as 1.
    if (gcry_mpi_cmp_ui(u.get(), 0) == 0) {
        u.reset(gcry_mpi_set_ui(nullptr, 1));
    }
    const Mpi d = mpiFromLittle(privateValue);
    Mpi k(gcry_mpi_new(0));
    // k = (d * u mod n) * h, with the cofactor product left unreduced; with h = 1 this is just d *
    // u mod n.
    gcry_mpi_mulm(k.get(), d.get(), u.get(), n.get());
    gcry_mpi_mul(k.get(), k.get(), h.get());
    Point r(gcry_mpi_point_new(0));
    // The agreed point is k times the peer point, encoded by publicOfPoint as little-endian X ||
    // Y.
    gcry_mpi_ec_mul(r.get(), k.get(), q.get(), ctx.get());
    return publicOfPoint(curve, r.get(), ctx.get());
}

Bytes digest(Hash hash, const Bytes& data) {
    initLibrary();
    // R3411_94_CryptoPro is the default; the two Streebog values override it.
    int algo = GCRY_MD_GOSTR3411_CP;
    if (hash == Hash::Streebog256) {
        algo = GCRY_MD_STRIBOG256;
    } else if (hash == Hash::Streebog512) {
        algo = GCRY_MD_STRIBOG512;
    }
    // The buffer is sized from the selected algorithm's digest length.
    Bytes out(gcry_md_get_algo_dlen(algo));
    gcry_md_hash_buffer(algo, out.data(), data.data(), data.size());
    return out;
}

const char* hashOid(Hash hash) {
    switch (hash) {
        case Hash::R3411_94_CryptoPro:
            return "1.2.643.2.2.30.1";
        case Hash::Streebog256:
            return "1.2.643.7.1.1.2.2";
        case Hash::Streebog512:
            return "1.2.643.7.1.1.2.3";
    }
    return "";
}

}  // namespace gost
}  // namespace softtoken
