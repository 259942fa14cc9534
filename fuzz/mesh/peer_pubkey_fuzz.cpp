// A peer's public key as it comes from the air: any 131 bytes (modulus,
// exponent) into the import and encryption of a settings block. A key the
// library calls unsound or one without a full 1024-bit modulus is refused;
// an accepted one yields a block of exactly one modulus.
#include "fuzz_entry.h"
#include "core/wlanif.h"
#include "mesh/rsa.h"
#include "mesh_fuzz.h"

#include <mbedtls/bignum.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    mesh_fuzz::init_once();
    if (size < sizeof(MeshPubKey) + 1)
        return 0;
    MeshPubKey key;
    memcpy(&key, data, sizeof key);
    data += sizeof key;
    size -= sizeof key;
    // The rest is the plaintext, its length as given: past 117 the padding
    // no longer fits and the call must fail, not overrun.
    uint16_t in_len = static_cast<uint16_t>(size > 200 ? 200 : size);
    uint8_t *in = new uint8_t[in_len];
    memcpy(in, data, in_len);
    uint8_t out[KORVEX_RSA_KEY_BYTES + 1];
    memset(out, 0xa5, sizeof out);
    uint16_t out_size = static_cast<uint16_t>(data[0] & 1 ? KORVEX_RSA_KEY_BYTES : sizeof out);

    int ret = korvex_mesh_rsa_encrypt(&key, in, in_len, out, out_size);
    delete[] in;

    mesh_fuzz::require(ret == 0 || ret == -1, "result");
    mesh_fuzz::require(out[KORVEX_RSA_KEY_BYTES] == 0xa5, "wrote past the block");
    if (ret == 0) {
        mesh_fuzz::require(in_len <= KORVEX_RSA_KEY_BYTES - 11, "plaintext too long accepted");
        mesh_fuzz::require((key.n[0] & 0x80) != 0, "short modulus accepted");
        mesh_fuzz::require((key.e[2] & 1) != 0 && !(key.e[0] == 0 && key.e[1] == 0 && key.e[2] < 3),
                           "unsound exponent accepted");
    }
    return 0;
}
