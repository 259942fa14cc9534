// The daemon's RSA key pair (1024 bits, e = 65537) and the PKCS#1 v1.5
// encryption of the backhaul settings for a peer.
#pragma once

#include <cstdint>

#include <mbedtls/rsa.h>

#include "mesh/mbedtls_compat.h"

#include "core/wlanif.h"

inline constexpr unsigned KORVEX_RSA_KEY_BITS = 1024;
inline constexpr int KORVEX_RSA_EXPONENT = 65537;
inline constexpr unsigned KORVEX_RSA_KEY_BYTES = KORVEX_RSA_KEY_BITS / 8;

// Prepares the key pair's context (PKCS#1 v1.5); a prepared context is freed first.
void korvex_mesh_rsa_pairkey_init();
// Makes the key pair and writes its public half; 0 or -1.
int korvex_mesh_rsa_pairkey_create(MeshPubKey *out);
void korvex_mesh_rsa_pairkey_deinit();
// Copies the key pair into dst (prepared with korvex_rsa_init) for another
// thread: without mbedtls's threading option two threads must never use one
// context, whose private operation updates its blinding values. Call it on
// the thread that owns the key pair. 0, or -1 with no key pair made.
int korvex_mesh_rsa_pairkey_copy(mbedtls_rsa_context *dst);
// The prepared key pair, or NULL: the RE opens a sealed answer with it.
// Loop thread only (a private operation updates its blinding values).
mbedtls_rsa_context *korvex_mesh_rsa_pairkey();

// 0, -1, or the library's error code.
int korvex_rsa_gen_keypair(mbedtls_rsa_context *ctx);

// Encrypts for the peer's key into exactly 128 bytes of out; 0 or -1.
int korvex_mesh_rsa_encrypt(const MeshPubKey *peer, const uint8_t *in, uint16_t in_len,
                            uint8_t *out, uint16_t out_size);
// Decrypts a block made for the own key; the plaintext goes to the start of
// out, unterminated, and its length is not reported. 0 or -1.
int korvex_mesh_rsa_decrypt(const uint8_t *in, uint16_t in_len, uint8_t *out, uint16_t out_size);
