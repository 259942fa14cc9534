// The sealed init-sync exchange between two of our routers, byte for byte
// (docs/sealed-sync.md): the REQ's announcing tail, the sealed answer and
// the sealed FIN. Pure functions: no sockets, no state, no log lines (the
// callers say what failed); randomness comes from the caller's generator.
//
// A peer that speaks only the clear exchange takes our sealed REQ as a plain
// one (its `len` matches, the MAC sits at bytes 8-13) and answers in clear;
// it never sends a sealed answer, and a sealed FIN is a valid FIN to it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/rsa.h>

#include "mesh/drbg.h"
#include "mesh/mbedtls_compat.h"

#include "core/wlanif.h"

// Message types: the clear exchange's REQ and FIN carry the tails below; the
// sealed answer has a type of its own, well away from 16-18, so that no peer
// takes it for a JSON answer.
inline constexpr uint8_t KORVEX_SEAL_MSG_REQ = 16;
inline constexpr uint8_t KORVEX_SEAL_MSG_FIN = 18;
inline constexpr uint8_t KORVEX_SEAL_MSG_ANSWER = 0x41;

inline constexpr uint8_t KORVEX_SEAL_VERSION = 1;

inline constexpr size_t KORVEX_SEAL_HDR_LEN = 8;
inline constexpr size_t KORVEX_SEAL_MAC_LEN = 6;
inline constexpr size_t KORVEX_SEAL_NONCE_LEN = 16;
inline constexpr size_t KORVEX_SEAL_TAG_LEN = 16;    // REQ and FIN tags, the AEAD tag
inline constexpr size_t KORVEX_SEAL_SECRET_LEN = 32; // the wrapped secret
inline constexpr size_t KORVEX_SEAL_WRAP_LEN = 128;  // RSA-1024 ciphertext
inline constexpr size_t KORVEX_SEAL_IV_LEN = 12;
inline constexpr size_t KORVEX_SEAL_AEAD_KEY_LEN = 16; // AES-128-GCM
inline constexpr size_t KORVEX_SEAL_FIN_KEY_LEN = 32;

// A REQ of the clear exchange: header and MAC.
inline constexpr size_t KORVEX_SEAL_PLAIN_REQ_LEN = KORVEX_SEAL_HDR_LEN + KORVEX_SEAL_MAC_LEN;
// header | MAC | version | nonce | tag: 47 bytes, the sealed REQ and FIN alike.
inline constexpr size_t KORVEX_SEAL_TAIL_MSG_LEN =
    KORVEX_SEAL_PLAIN_REQ_LEN + 1 + KORVEX_SEAL_NONCE_LEN + KORVEX_SEAL_TAG_LEN;

// Sealed answer: header | version | nonce | wrapped secret | IV | ciphertext | tag.
inline constexpr size_t KORVEX_SEAL_ANSWER_CT_OFFSET =
    KORVEX_SEAL_HDR_LEN + 1 + KORVEX_SEAL_NONCE_LEN + KORVEX_SEAL_WRAP_LEN + KORVEX_SEAL_IV_LEN;
inline constexpr size_t KORVEX_SEAL_ANSWER_OVERHEAD =
    KORVEX_SEAL_ANSWER_CT_OFFSET + KORVEX_SEAL_TAG_LEN;
// The longest configuration text the CAP sends, clear or sealed.
inline constexpr size_t KORVEX_SEAL_TEXT_MAX = 2039;
// 2,220 bytes: the RE's receive buffer and the CAP's stored answer hold one.
inline constexpr size_t KORVEX_SEAL_ANSWER_MAX = KORVEX_SEAL_ANSWER_OVERHEAD + KORVEX_SEAL_TEXT_MAX;
static_assert(KORVEX_SEAL_TAIL_MSG_LEN == 47);
static_assert(KORVEX_SEAL_ANSWER_OVERHEAD == 181);
static_assert(KORVEX_SEAL_ANSWER_MAX == 2220);

// The caller's random generator, as mbedtls takes one.
struct KorvexSealRng {
    korvex_rng_fn f;
    void *p;
};

// An entropy collector and CTR-DRBG for the callers that have none: the
// kernel's getrandom() where the C library has it, seeded once with a text
// naming the use. Not shared between threads.
class KorvexSealDrbg : public KorvexDrbg
{
  public:
    KorvexSealRng rng() { return {mbedtls_ctr_drbg_random, ctx()}; }
};

// SHA-256 of the backhaul key's text as the offer carried it: the shared
// value that proves a peer took part in that offer.
struct KorvexBhDigest {
    uint8_t d[32];
};
// 0, or -1 when the library fails.
int korvex_seal_bh_digest(const char *bh_key, size_t len, KorvexBhDigest *out);

// HKDF-SHA256 (RFC 5869): mbedtls's own where it is built in, otherwise the
// construction on mbedtls's HMAC. okm_len at most 255 * 32. 0 or -1.
int korvex_hkdf_sha256(const uint8_t *salt, size_t salt_len, const uint8_t *ikm, size_t ikm_len,
                       const uint8_t *info, size_t info_len, uint8_t *okm, size_t okm_len);
// The construction on HMAC, always built, so that both paths stay tested.
int korvex_hkdf_sha256_hmac(const uint8_t *salt, size_t salt_len, const uint8_t *ikm,
                            size_t ikm_len, const uint8_t *info, size_t info_len, uint8_t *okm,
                            size_t okm_len);

// AES-128-GCM with a 12-byte IV and a 16-byte tag, as the answer uses it.
// 0, or -1 (decrypt: a wrong tag among others; out is then wiped).
int korvex_seal_aead_encrypt(const uint8_t key[KORVEX_SEAL_AEAD_KEY_LEN],
                             const uint8_t iv[KORVEX_SEAL_IV_LEN], const uint8_t *ad, size_t ad_len,
                             const uint8_t *in, size_t len, uint8_t *out,
                             uint8_t tag[KORVEX_SEAL_TAG_LEN]);
int korvex_seal_aead_decrypt(const uint8_t key[KORVEX_SEAL_AEAD_KEY_LEN],
                             const uint8_t iv[KORVEX_SEAL_IV_LEN], const uint8_t *ad, size_t ad_len,
                             const uint8_t *in, size_t len, uint8_t *out,
                             const uint8_t tag[KORVEX_SEAL_TAG_LEN]);

// ---- REQ

// A new nonce for a join (the same in every REQ of it). 0 or -1.
int korvex_seal_nonce_new(const KorvexSealRng &rng, uint8_t nonce[KORVEX_SEAL_NONCE_LEN]);

// Writes the 47-byte REQ that announces the sealed exchange. The length, or
// -1 when out is too small or the library fails.
int korvex_seal_req_encode(const uint8_t mac[KORVEX_SEAL_MAC_LEN],
                           const uint8_t nonce[KORVEX_SEAL_NONCE_LEN], const KorvexBhDigest &bh,
                           uint8_t *out, size_t out_size);

enum class KorvexSealReq {
    Plain,     // exactly the clear exchange's 14 bytes
    Sealed,    // 47 bytes, known version, valid tag: *nonce holds the nonce
    Malformed, // anything else: a wrong type or `len`, another length, an
               // unknown version, a wrong tag
};
// Judges a received datagram of n bytes as a REQ.
KorvexSealReq korvex_seal_req_decode(const uint8_t *msg, size_t n, const KorvexBhDigest &bh,
                                     uint8_t nonce[KORVEX_SEAL_NONCE_LEN]);

// ---- sealed answer

struct KorvexSealFinKey {
    uint8_t k[KORVEX_SEAL_FIN_KEY_LEN];
};

// CAP: seals text (text_len at most KORVEX_SEAL_TEXT_MAX) for the RE whose
// offer carried re_key, answering a sealed REQ that carried req_mac and
// nonce. A fresh secret per call. *fin receives the key the RE's FIN must be
// tagged with. The answer's length, or -1: a key that is no sound 1024-bit
// RSA key, a text too long, out too small, the generator failing.
int korvex_seal_answer(const MeshPubKey &re_key, const KorvexBhDigest &bh,
                       const uint8_t req_mac[KORVEX_SEAL_MAC_LEN],
                       const uint8_t nonce[KORVEX_SEAL_NONCE_LEN], const char *text,
                       size_t text_len, const KorvexSealRng &rng, uint8_t *out, size_t out_size,
                       KorvexSealFinKey *fin);

enum class KorvexSealOpen {
    Ok,
    Refused, // whatever failed: type, length, version, nonce, unwrap, tag
};
// RE: opens a received datagram of n bytes with its private key, for the
// REQ it sent (req_mac, nonce) and the backhaul key of the offer it took.
// Ok: the text, NUL-terminated, in text (text_cap at least the text's length
// + 1; KORVEX_SEAL_TEXT_MAX + 1 holds any), its length in *text_len and the
// FIN key in *fin. Refused: text wiped, *fin untouched. A wrapped secret
// that does not unwrap is replaced by a random one, so that a bad padding
// fails only at the tag, like any other forgery.
KorvexSealOpen korvex_seal_open(mbedtls_rsa_context *re_priv, const KorvexBhDigest &bh,
                                const uint8_t req_mac[KORVEX_SEAL_MAC_LEN],
                                const uint8_t nonce[KORVEX_SEAL_NONCE_LEN], const uint8_t *msg,
                                size_t n, const KorvexSealRng &rng, char *text, size_t text_cap,
                                size_t *text_len, KorvexSealFinKey *fin);

// ---- sealed FIN

// RE: the 47-byte FIN of a sealed exchange. The length, or -1.
int korvex_seal_fin_encode(const uint8_t mac[KORVEX_SEAL_MAC_LEN],
                           const uint8_t nonce[KORVEX_SEAL_NONCE_LEN], const KorvexSealFinKey &k,
                           uint8_t *out, size_t out_size);

enum class KorvexSealFin {
    Plain,     // the clear exchange's 14 bytes
    Announced, // 47 bytes of the known version: *nonce holds its nonce, the
               // tag is still to be verified
    Malformed, // a wrong type or `len`, another length, an unknown version
};
// CAP: what a received FIN is, and which exchange it names.
KorvexSealFin korvex_seal_fin_peek(const uint8_t *msg, size_t n,
                                   uint8_t nonce[KORVEX_SEAL_NONCE_LEN]);
// CAP: true when msg is a 47-byte sealed FIN tagged with k. Constant-time
// in the tag.
bool korvex_seal_fin_verify(const uint8_t *msg, size_t n, const KorvexSealFinKey &k);
