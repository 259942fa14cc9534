/*
 * Builds and checks the three messages of the sealed sync exchange. The RE sends a REQ with a
 * nonce, tagged under a key derived from the backhaul key's digest; the CAP answers with text
 * under AES-GCM, whose key comes from a fresh secret wrapped for the RE's RSA key and from the
 * same digest; the RE opens it and sends a FIN tagged with a second key from that secret. The
 * functions keep no state between calls, so the callers must carry the nonce, the digest and the
 * FIN key from one step to the next.
 */
#include "mesh/sealed_sync.h"

#include <cerrno>
#include <cstring>

#include <mbedtls/bignum.h>
#include <mbedtls/gcm.h>
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>
#if defined(MBEDTLS_HKDF_C)
#include <mbedtls/hkdf.h>
#endif

#include "mesh/mbedtls_raii.h"

namespace
{

// The info texts of the key schedule: one per key, so that no two keys of an
// exchange are ever alike.
constexpr char INFO_REQ[] = "korvex sealed sync v1 req tag";
constexpr char INFO_AEAD[] = "korvex sealed sync v1 answer key";
constexpr char INFO_FIN[] = "korvex sealed sync v1 fin tag";

constexpr size_t SHA256_LEN = 32;
// The answer's layout: header, version, nonce, wrapped secret, IV, ciphertext, tag. Everything
// before the ciphertext has a fixed length, so the offsets are constants.
constexpr size_t OFF_VERSION = KORVEX_SEAL_HDR_LEN;
constexpr size_t OFF_NONCE = OFF_VERSION + 1;
constexpr size_t OFF_WRAP = OFF_NONCE + KORVEX_SEAL_NONCE_LEN;
constexpr size_t OFF_IV = OFF_WRAP + KORVEX_SEAL_WRAP_LEN;
constexpr size_t OFF_CT = OFF_IV + KORVEX_SEAL_IV_LEN;
static_assert(OFF_CT == KORVEX_SEAL_ANSWER_CT_OFFSET);
// The answer's authenticated data: its header, the REQ's MAC, then the rest
// of the answer before the ciphertext.
constexpr size_t AD_LEN = OFF_CT + KORVEX_SEAL_MAC_LEN;
// In the 47-byte REQ and FIN.
constexpr size_t TAIL_VERSION = KORVEX_SEAL_PLAIN_REQ_LEN;
// The 16-byte tag starts at offset 31 of the 47 bytes and covers bytes 0 to 30.
constexpr size_t TAIL_NONCE = TAIL_VERSION + 1;
constexpr size_t TAIL_TAG = TAIL_NONCE + KORVEX_SEAL_NONCE_LEN;
static_assert(TAIL_TAG + KORVEX_SEAL_TAG_LEN == KORVEX_SEAL_TAIL_MSG_LEN);

template <size_t N> const uint8_t *info_bytes(const char (&s)[N])
{
    return reinterpret_cast<const uint8_t *>(s);
}
// Leaves out the terminating zero: INFO_REQ is an array of 30 bytes, of which 29 enter the
// derivation.
template <size_t N> constexpr size_t info_len(const char (&)[N])
{
    return N - 1;
}

template <size_t N> using Secret = KorvexSecret<N>;
using Mpi = KorvexMpi;
using RsaCtx = KorvexRsaCtx;

// Frees the context on every return path, and with it the expanded key. Copying is off because two
// owners would free the same inner state.
struct Gcm {
    mbedtls_gcm_context v;
    Gcm() { mbedtls_gcm_init(&v); }
    ~Gcm() { mbedtls_gcm_free(&v); }
    Gcm(const Gcm &) = delete;
    Gcm &operator=(const Gcm &) = delete;
};

struct MdCtx {
    mbedtls_md_context_t v;
    MdCtx() { mbedtls_md_init(&v); }
    ~MdCtx() { mbedtls_md_free(&v); }
    MdCtx(const MdCtx &) = delete;
    MdCtx &operator=(const MdCtx &) = delete;
};

const mbedtls_md_info_t *sha256()
{
    return mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
}

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

uint32_t get_be32(const uint8_t *p)
{
    // The casts come before the shifts: a byte of 0x80 or more shifted left by 24 does not fit in
    // an int.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// len counts the whole message with its header, so a 47-byte REQ carries 00 00 00 2F.
void put_header(uint8_t *out, uint8_t type, size_t len)
{
    out[0] = type;
    out[1] = out[2] = out[3] = 0;
    put_be32(out + 4, static_cast<uint32_t>(len));
}

// The header as every receiver of the exchange checks it: the type, and a
// `len` equal to the bytes received. The reserved bytes are not looked at.
bool header_ok(const uint8_t *msg, size_t n, uint8_t type)
{
    // The length test comes first so that the reads stay inside msg; a message with bytes missing
    // or added fails on the last test.
    return n >= KORVEX_SEAL_HDR_LEN && msg[0] == type && get_be32(msg + 4) == n;
}

// Compares two tags in time that does not depend on where they differ.
// (mbedtls 2.28's own compare is declared without C linkage for C++.)
bool tags_equal(const uint8_t *a, const uint8_t *b)
{
    // volatile makes the compiler keep each access, so it cannot end the loop once a byte differs.
    volatile uint8_t diff = 0;
    for (size_t i = 0; i < KORVEX_SEAL_TAG_LEN; i++)
        diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

// HMAC-SHA256 truncated to the tag's 16 bytes.
int tag16(const uint8_t *key, size_t key_len, const uint8_t *in, size_t len,
          uint8_t out[KORVEX_SEAL_TAG_LEN])
{
    Secret<SHA256_LEN> full;
    if (sha256() == nullptr || mbedtls_md_hmac(sha256(), key, key_len, in, len, full.b) != 0)
        return -1;
    std::memcpy(out, full.b, KORVEX_SEAL_TAG_LEN);
    return 0;
}

// The REQ key depends on the backhaul key alone and is the same for each REQ; only the nonce and
// the MAC make tags differ. A valid tag shows that its maker knew the backhaul key, not which node
// it is.
int req_key(const KorvexBhDigest &bh, Secret<SHA256_LEN> *key)
{
    return korvex_hkdf_sha256(nullptr, 0, bh.d, sizeof(bh.d), info_bytes(INFO_REQ),
                              info_len(INFO_REQ), key->b, sizeof(key->b));
}

// The answer's two keys, from its secret and the backhaul key's digest.
int answer_keys(const uint8_t secret[KORVEX_SEAL_SECRET_LEN], const KorvexBhDigest &bh,
                Secret<KORVEX_SEAL_AEAD_KEY_LEN> *aead, KorvexSealFinKey *fin)
{
    // The digest is the salt and the secret the key material, so neither the RSA private key nor
    // the backhaul key alone is enough to get the keys. Only the info text and the output differ
    // between the two derivations.
    if (korvex_hkdf_sha256(bh.d, sizeof(bh.d), secret, KORVEX_SEAL_SECRET_LEN,
                           info_bytes(INFO_AEAD), info_len(INFO_AEAD), aead->b,
                           sizeof(aead->b)) != 0)
        return -1;
    return korvex_hkdf_sha256(bh.d, sizeof(bh.d), secret, KORVEX_SEAL_SECRET_LEN,
                              info_bytes(INFO_FIN), info_len(INFO_FIN), fin->k, sizeof(fin->k));
}

void answer_ad(const uint8_t *answer, const uint8_t mac[KORVEX_SEAL_MAC_LEN], uint8_t ad[AD_LEN])
{
    std::memcpy(ad, answer, KORVEX_SEAL_HDR_LEN);
    // The MAC is not a field of the answer: each side puts in the REQ's MAC itself, so an answer
    // made for another MAC fails at the tag.
    std::memcpy(ad + KORVEX_SEAL_HDR_LEN, mac, KORVEX_SEAL_MAC_LEN);
    std::memcpy(ad + KORVEX_SEAL_HDR_LEN + KORVEX_SEAL_MAC_LEN, answer + KORVEX_SEAL_HDR_LEN,
                OFF_CT - KORVEX_SEAL_HDR_LEN);
}

// The secret under the RE's public key, with the checks the offer's own
// encryption makes of a key that came from the air.
int wrap_secret(const MeshPubKey &key, const uint8_t secret[KORVEX_SEAL_SECRET_LEN],
                const KorvexSealRng &rng, uint8_t out[KORVEX_SEAL_WRAP_LEN])
{
    Mpi N, E;
    RsaCtx rsa;
    if (mbedtls_mpi_read_binary(&N.v, key.n, sizeof(key.n)) != 0 ||
        mbedtls_mpi_read_binary(&E.v, key.e, sizeof(key.e)) != 0)
        return -1;
    // The exact bit length matters because a modulus a few bits short would still fill the same
    // number of bytes. The byte length must match too, since the encryption call writes that many
    // bytes into out without being told its size.
    if (mbedtls_rsa_import(&rsa.v, &N.v, nullptr, nullptr, nullptr, &E.v) != 0 ||
        mbedtls_rsa_complete(&rsa.v) != 0 || mbedtls_rsa_check_pubkey(&rsa.v) != 0 ||
        mbedtls_mpi_bitlen(&N.v) != 8 * KORVEX_SEAL_WRAP_LEN ||
        mbedtls_rsa_get_len(&rsa.v) != KORVEX_SEAL_WRAP_LEN)
        return -1;
    return korvex_rsa_pkcs1_encrypt(&rsa.v, rng.f, rng.p, KORVEX_SEAL_SECRET_LEN, secret, out) == 0
               ? 0
               : -1;
}

} // namespace

int korvex_seal_bh_digest(const char *bh_key, size_t len, KorvexBhDigest *out)
{
    if (out == nullptr || (bh_key == nullptr && len != 0))
        return -1;
    static const unsigned char empty = 0;
    const unsigned char *in = bh_key ? reinterpret_cast<const unsigned char *>(bh_key) : &empty;
    return korvex_sha256(in, len, out->d) == 0 ? 0 : -1;
}

// Does the whole derivation with HMAC calls, for builds whose mbedtls lacks HKDF. When it fails
// partway, okm may already hold some blocks and must not be used.
int korvex_hkdf_sha256_hmac(const uint8_t *salt, size_t salt_len, const uint8_t *ikm,
                            size_t ikm_len, const uint8_t *info, size_t info_len, uint8_t *okm,
                            size_t okm_len)
{
    const mbedtls_md_info_t *md = sha256();
    // The block counter is a single byte, which limits the output to 255 blocks of 32 bytes, 8160
    // in all.
    if (md == nullptr || okm == nullptr || okm_len == 0 || okm_len > 255 * SHA256_LEN ||
        (ikm == nullptr && ikm_len != 0) || (info == nullptr && info_len != 0) ||
        (salt == nullptr && salt_len != 0))
        return -1;
    // Extract: no salt stands for a string of hash-length zeros.
    static const uint8_t zeros[SHA256_LEN] = {};
    static const uint8_t none = 0;
    Secret<SHA256_LEN> prk;
    if (mbedtls_md_hmac(md, salt_len ? salt : zeros, salt_len ? salt_len : sizeof(zeros),
                        ikm ? ikm : &none, ikm_len, prk.b) != 0)
        return -1;
    // Expand: T(i) = HMAC(PRK, T(i-1) | info | i).
    MdCtx ctx;
    if (mbedtls_md_setup(&ctx.v, md, 1) != 0)
        return -1;
    Secret<SHA256_LEN> t;
    size_t done = 0;
    // 80 bytes take three rounds of 32, 32 and 16. At the 8160 limit the loop ends after round
    // 255, before a wrapped counter could be used.
    for (uint8_t i = 1; done < okm_len; i++) {
        const size_t prev = i == 1 ? 0 : SHA256_LEN;
        // Starting again with the PRK resets the context, so one setup serves all rounds.
        if (mbedtls_md_hmac_starts(&ctx.v, prk.b, sizeof(prk.b)) != 0 ||
            mbedtls_md_hmac_update(&ctx.v, t.b, prev) != 0 ||
            mbedtls_md_hmac_update(&ctx.v, info ? info : &none, info_len) != 0 ||
            mbedtls_md_hmac_update(&ctx.v, &i, 1) != 0 || mbedtls_md_hmac_finish(&ctx.v, t.b) != 0)
            return -1;
        const size_t n = okm_len - done < SHA256_LEN ? okm_len - done : SHA256_LEN;
        std::memcpy(okm + done, t.b, n);
        done += n;
    }
    return 0;
}

int korvex_hkdf_sha256(const uint8_t *salt, size_t salt_len, const uint8_t *ikm, size_t ikm_len,
                       const uint8_t *info, size_t info_len, uint8_t *okm, size_t okm_len)
{
#if defined(MBEDTLS_HKDF_C)
    // The arguments are refused as in the HMAC variant, except that the 8160-byte limit is left to
    // mbedtls_hkdf, which enforces it.
    const mbedtls_md_info_t *md = sha256();
    if (md == nullptr || okm == nullptr || okm_len == 0 || (ikm == nullptr && ikm_len != 0) ||
        (info == nullptr && info_len != 0) || (salt == nullptr && salt_len != 0))
        return -1;
    static const uint8_t none = 0;
    return mbedtls_hkdf(md, salt, salt_len, ikm ? ikm : &none, ikm_len, info ? info : &none,
                        info_len, okm, okm_len) == 0
               ? 0
               : -1;
#else
    return korvex_hkdf_sha256_hmac(salt, salt_len, ikm, ikm_len, info, info_len, okm, okm_len);
#endif
}

// GCM breaks down if a key and IV pair is used for two texts, so the caller must never repeat one;
// korvex_seal_answer draws both the secret and the IV anew.
int korvex_seal_aead_encrypt(const uint8_t key[KORVEX_SEAL_AEAD_KEY_LEN],
                             const uint8_t iv[KORVEX_SEAL_IV_LEN], const uint8_t *ad, size_t ad_len,
                             const uint8_t *in, size_t len, uint8_t *out,
                             uint8_t tag[KORVEX_SEAL_TAG_LEN])
{
    Gcm gcm;
    if (mbedtls_gcm_setkey(&gcm.v, MBEDTLS_CIPHER_ID_AES, key, 8 * KORVEX_SEAL_AEAD_KEY_LEN) != 0)
        return -1;
    return mbedtls_gcm_crypt_and_tag(&gcm.v, MBEDTLS_GCM_ENCRYPT, len, iv, KORVEX_SEAL_IV_LEN, ad,
                                     ad_len, in, out, KORVEX_SEAL_TAG_LEN, tag) == 0
               ? 0
               : -1;
}

int korvex_seal_aead_decrypt(const uint8_t key[KORVEX_SEAL_AEAD_KEY_LEN],
                             const uint8_t iv[KORVEX_SEAL_IV_LEN], const uint8_t *ad, size_t ad_len,
                             const uint8_t *in, size_t len, uint8_t *out,
                             const uint8_t tag[KORVEX_SEAL_TAG_LEN])
{
    Gcm gcm;
    int r = mbedtls_gcm_setkey(&gcm.v, MBEDTLS_CIPHER_ID_AES, key, 8 * KORVEX_SEAL_AEAD_KEY_LEN);
    // Checks the tag in constant time and wipes out when it is wrong.
    if (r == 0)
        r = mbedtls_gcm_auth_decrypt(&gcm.v, len, iv, KORVEX_SEAL_IV_LEN, ad, ad_len, tag,
                                     KORVEX_SEAL_TAG_LEN, in, out);
    // Covers failures in which the library did not get as far as its own wipe, such as setkey; out
    // never keeps unverified plaintext.
    if (r != 0 && len != 0)
        mbedtls_platform_zeroize(out, len);
    return r == 0 ? 0 : -1;
}

int korvex_seal_nonce_new(const KorvexSealRng &rng, uint8_t nonce[KORVEX_SEAL_NONCE_LEN])
{
    if (rng.f == nullptr || nonce == nullptr)
        return -1;
    return rng.f(rng.p, nonce, KORVEX_SEAL_NONCE_LEN) == 0 ? 0 : -1;
}

int korvex_seal_req_encode(const uint8_t mac[KORVEX_SEAL_MAC_LEN],
                           const uint8_t nonce[KORVEX_SEAL_NONCE_LEN], const KorvexBhDigest &bh,
                           uint8_t *out, size_t out_size)
{
    if (mac == nullptr || nonce == nullptr || out == nullptr || out_size < KORVEX_SEAL_TAIL_MSG_LEN)
        return -1;
    put_header(out, KORVEX_SEAL_MSG_REQ, KORVEX_SEAL_TAIL_MSG_LEN);
    std::memcpy(out + KORVEX_SEAL_HDR_LEN, mac, KORVEX_SEAL_MAC_LEN);
    out[TAIL_VERSION] = KORVEX_SEAL_VERSION;
    std::memcpy(out + TAIL_NONCE, nonce, KORVEX_SEAL_NONCE_LEN);
    Secret<SHA256_LEN> key;
    // The tag comes last because it covers all the fields written above; without it, out holds an
    // unusable REQ.
    if (req_key(bh, &key) != 0 || tag16(key.b, sizeof(key.b), out, TAIL_TAG, out + TAIL_TAG) != 0)
        return -1;
    return static_cast<int>(KORVEX_SEAL_TAIL_MSG_LEN);
}

// A REQ of the sealed length with a wrong tag or version is Malformed, never Plain. nonce is
// written only for Sealed. The MAC in the message is covered by the tag but compared with nothing
// here.
KorvexSealReq korvex_seal_req_decode(const uint8_t *msg, size_t n, const KorvexBhDigest &bh,
                                     uint8_t nonce[KORVEX_SEAL_NONCE_LEN])
{
    if (msg == nullptr || !header_ok(msg, n, KORVEX_SEAL_MSG_REQ))
        return KorvexSealReq::Malformed;
    // The short form has no version, nonce or tag, so nothing vouches for it.
    if (n == KORVEX_SEAL_PLAIN_REQ_LEN)
        return KorvexSealReq::Plain;
    if (n != KORVEX_SEAL_TAIL_MSG_LEN || msg[TAIL_VERSION] != KORVEX_SEAL_VERSION)
        return KorvexSealReq::Malformed;
    Secret<SHA256_LEN> key;
    uint8_t want[KORVEX_SEAL_TAG_LEN];
    if (req_key(bh, &key) != 0 || tag16(key.b, sizeof(key.b), msg, TAIL_TAG, want) != 0 ||
        !tags_equal(want, msg + TAIL_TAG))
        return KorvexSealReq::Malformed;
    if (nonce != nullptr)
        std::memcpy(nonce, msg + TAIL_NONCE, KORVEX_SEAL_NONCE_LEN);
    return KorvexSealReq::Sealed;
}

int korvex_seal_answer(const MeshPubKey &re_key, const KorvexBhDigest &bh,
                       const uint8_t req_mac[KORVEX_SEAL_MAC_LEN],
                       const uint8_t nonce[KORVEX_SEAL_NONCE_LEN], const char *text,
                       size_t text_len, const KorvexSealRng &rng, uint8_t *out, size_t out_size,
                       KorvexSealFinKey *fin)
{
    // text_len is bounded before it is added to the overhead, so the sum in the last test cannot
    // wrap.
    if (req_mac == nullptr || nonce == nullptr || (text == nullptr && text_len != 0) ||
        rng.f == nullptr || out == nullptr || fin == nullptr || text_len > KORVEX_SEAL_TEXT_MAX ||
        out_size < KORVEX_SEAL_ANSWER_OVERHEAD + text_len)
        return -1;
    const size_t len = KORVEX_SEAL_ANSWER_OVERHEAD + text_len;
    Secret<KORVEX_SEAL_SECRET_LEN> secret;
    // Drawn anew for each answer, so that two answers do not share an AEAD key even for one node;
    // the IV goes straight into its field.
    if (rng.f(rng.p, secret.b, sizeof(secret.b)) != 0 ||
        rng.f(rng.p, out + OFF_IV, KORVEX_SEAL_IV_LEN) != 0)
        return -1;
    put_header(out, KORVEX_SEAL_MSG_ANSWER, len);
    out[OFF_VERSION] = KORVEX_SEAL_VERSION;
    std::memcpy(out + OFF_NONCE, nonce, KORVEX_SEAL_NONCE_LEN);
    if (wrap_secret(re_key, secret.b, rng, out + OFF_WRAP) != 0)
        return -1;
    Secret<KORVEX_SEAL_AEAD_KEY_LEN> aead;
    // A local copy keeps the caller's fin unchanged unless everything succeeds.
    KorvexSealFinKey fk{};
    uint8_t ad[AD_LEN];
    // Must follow the header, version, nonce, IV and wrapped secret, since it copies them from out
    // as they are.
    answer_ad(out, req_mac, ad);
    if (answer_keys(secret.b, bh, &aead, &fk) != 0 ||
        korvex_seal_aead_encrypt(aead.b, out + OFF_IV, ad, sizeof(ad),
                                 reinterpret_cast<const uint8_t *>(text), text_len, out + OFF_CT,
                                 out + OFF_CT + text_len) != 0) {
        mbedtls_platform_zeroize(&fk, sizeof(fk));
        return -1;
    }
    *fin = fk;
    mbedtls_platform_zeroize(&fk, sizeof(fk));
    return static_cast<int>(len);
}

KorvexSealOpen korvex_seal_open(mbedtls_rsa_context *re_priv, const KorvexBhDigest &bh,
                                const uint8_t req_mac[KORVEX_SEAL_MAC_LEN],
                                const uint8_t nonce[KORVEX_SEAL_NONCE_LEN], const uint8_t *msg,
                                size_t n, const KorvexSealRng &rng, char *text, size_t text_cap,
                                size_t *text_len, KorvexSealFinKey *fin)
{
    // Set before the checks, so a refused answer leaves an empty string.
    if (text != nullptr && text_cap > 0)
        text[0] = '\0';
    if (re_priv == nullptr || req_mac == nullptr || nonce == nullptr || msg == nullptr ||
        rng.f == nullptr || text == nullptr || text_len == nullptr || fin == nullptr ||
        mbedtls_rsa_get_len(re_priv) != KORVEX_SEAL_WRAP_LEN)
        return KorvexSealOpen::Refused;
    // What the sender chose in the open (type, length, version, the nonce of
    // the REQ it saw) is checked before any work with the key.
    if (n < KORVEX_SEAL_ANSWER_OVERHEAD || n > KORVEX_SEAL_ANSWER_MAX ||
        !header_ok(msg, n, KORVEX_SEAL_MSG_ANSWER) || msg[OFF_VERSION] != KORVEX_SEAL_VERSION ||
        std::memcmp(msg + OFF_NONCE, nonce, KORVEX_SEAL_NONCE_LEN) != 0)
        return KorvexSealOpen::Refused;
    // Cannot wrap, as n was checked against the overhead. 100 bytes of ciphertext need a text_cap
    // of 101 for the terminator.
    const size_t ct_len = n - KORVEX_SEAL_ANSWER_OVERHEAD;
    if (text_cap < ct_len + 1)
        return KorvexSealOpen::Refused;

    // A secret that does not unwrap (bad padding, wrong length) is replaced
    // by a random one without a branch on the outcome: the answer then fails
    // at the tag, as every other forgery does.
    Secret<KORVEX_SEAL_SECRET_LEN> fallback;
    // Drawn before the unwrapping, so the work done is the same whether or not it succeeds.
    if (rng.f(rng.p, fallback.b, sizeof(fallback.b)) != 0)
        return KorvexSealOpen::Refused;
    Secret<KORVEX_SEAL_WRAP_LEN> unwrapped;
    size_t olen = 0;
    const int r = korvex_rsa_pkcs1_decrypt(re_priv, rng.f, rng.p, &olen, msg + OFF_WRAP,
                                           unwrapped.b, sizeof(unwrapped.b));
    // The single & evaluates both sides where && could branch. good 1 gives mask 0xFF and takes
    // the unwrapped bytes; good 0 gives 0x00 and takes the fallback.
    const unsigned good =
        static_cast<unsigned>(r == 0) & static_cast<unsigned>(olen == KORVEX_SEAL_SECRET_LEN);
    const uint8_t mask = static_cast<uint8_t>(0u - good);
    Secret<KORVEX_SEAL_SECRET_LEN> secret;
    for (size_t i = 0; i < KORVEX_SEAL_SECRET_LEN; i++)
        secret.b[i] = static_cast<uint8_t>((unwrapped.b[i] & mask) | (fallback.b[i] & ~mask));

    Secret<KORVEX_SEAL_AEAD_KEY_LEN> aead;
    KorvexSealFinKey fk{};
    uint8_t ad[AD_LEN];
    answer_ad(msg, req_mac, ad);
    uint8_t *plain = reinterpret_cast<uint8_t *>(text);
    // Decrypts straight into text, so a failure must clear it. The tag also fails when the two
    // sides hold different digests or MACs.
    if (answer_keys(secret.b, bh, &aead, &fk) != 0 ||
        korvex_seal_aead_decrypt(aead.b, msg + OFF_IV, ad, sizeof(ad), msg + OFF_CT, ct_len, plain,
                                 msg + OFF_CT + ct_len) != 0) {
        mbedtls_platform_zeroize(&fk, sizeof(fk));
        mbedtls_platform_zeroize(text, ct_len + 1);
        return KorvexSealOpen::Refused;
    }
    // The length is reported as well because the sealed text may itself contain zero bytes.
    text[ct_len] = '\0';
    *text_len = ct_len;
    *fin = fk;
    mbedtls_platform_zeroize(&fk, sizeof(fk));
    return KorvexSealOpen::Ok;
}

// Same layout as the REQ, but with the FIN type and the key korvex_seal_open returned. The nonce
// must be that answer's, as KorvexSealCache::take_fin finds the key by it.
int korvex_seal_fin_encode(const uint8_t mac[KORVEX_SEAL_MAC_LEN],
                           const uint8_t nonce[KORVEX_SEAL_NONCE_LEN], const KorvexSealFinKey &k,
                           uint8_t *out, size_t out_size)
{
    if (mac == nullptr || nonce == nullptr || out == nullptr || out_size < KORVEX_SEAL_TAIL_MSG_LEN)
        return -1;
    put_header(out, KORVEX_SEAL_MSG_FIN, KORVEX_SEAL_TAIL_MSG_LEN);
    std::memcpy(out + KORVEX_SEAL_HDR_LEN, mac, KORVEX_SEAL_MAC_LEN);
    out[TAIL_VERSION] = KORVEX_SEAL_VERSION;
    std::memcpy(out + TAIL_NONCE, nonce, KORVEX_SEAL_NONCE_LEN);
    if (tag16(k.k, sizeof(k.k), out, TAIL_TAG, out + TAIL_TAG) != 0)
        return -1;
    return static_cast<int>(KORVEX_SEAL_TAIL_MSG_LEN);
}

// Checks the form only, not the tag: the nonce must be read first to find the key to verify with.
// Announced is thus a claim, and korvex_seal_fin_verify must confirm it.
KorvexSealFin korvex_seal_fin_peek(const uint8_t *msg, size_t n,
                                   uint8_t nonce[KORVEX_SEAL_NONCE_LEN])
{
    if (msg == nullptr || !header_ok(msg, n, KORVEX_SEAL_MSG_FIN))
        return KorvexSealFin::Malformed;
    if (n == KORVEX_SEAL_PLAIN_REQ_LEN)
        return KorvexSealFin::Plain;
    if (n != KORVEX_SEAL_TAIL_MSG_LEN || msg[TAIL_VERSION] != KORVEX_SEAL_VERSION)
        return KorvexSealFin::Malformed;
    if (nonce != nullptr)
        std::memcpy(nonce, msg + TAIL_NONCE, KORVEX_SEAL_NONCE_LEN);
    return KorvexSealFin::Announced;
}

bool korvex_seal_fin_verify(const uint8_t *msg, size_t n, const KorvexSealFinKey &k)
{
    // Peeking again makes sure that all 47 bytes are there before the tag is read.
    if (korvex_seal_fin_peek(msg, n, nullptr) != KorvexSealFin::Announced)
        return false;
    uint8_t want[KORVEX_SEAL_TAG_LEN];
    if (tag16(k.k, sizeof(k.k), msg, TAIL_TAG, want) != 0)
        return false;
    return tags_equal(want, msg + TAIL_TAG);
}
