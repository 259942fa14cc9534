// The RE's path from the driver's 128-byte block to the decoded backhaul
// settings: korvex_handle_cap_config_response with a recording driver table
// and the key pair made once at start. The own MAC lookup gets no answer,
// so the call ends before the join worker would start: deterministic, and no
// thread. Input: mode byte, band length byte, band, then the block: raw
// (mode even), or a plaintext of up to 117 bytes that is first encrypted for
// the own key, so that the decoder sees arbitrary settings.
#include <string>

#include "fuzz_entry.h"
#include "core/mesh_lock.h"
#include "core/wlanif.h"
#include "driver_ops.h"
#include "mesh/backhaul_config.h"
#include "mesh/re_join.h"
#include "mesh/re_join_start.h"
#include "mesh/rsa.h"
#include "mesh_fuzz.h"
#include "shell_words.h"

#include <sys/stat.h>

namespace
{

MeshPubKey g_pub;

bool lock_file_exists()
{
    struct stat st;
    return stat(KORVEX_MESH_LOCK_FILE, &st) == 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz_env::isolate("fuzz_offered_block", fuzz_env::VAR_RUN, argc, argv);
    korvex_mesh_rsa_pairkey_init();
    if (korvex_mesh_rsa_pairkey_create(&g_pub) != 0) {
        fprintf(stderr, "fuzz_offered_block: no key pair\n");
        exit(2);
    }
    shell_words::self_check();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    mesh_fuzz::init_once();
    static korvex_test::DriverOps driver;
    if (size < 2)
        return 0;
    const uint8_t mode = data[0];
    size_t band_len = data[1] % 24;
    data += 2;
    size -= 2;
    band_len = band_len < size ? band_len : size;
    std::string band(reinterpret_cast<const char *>(data), band_len);
    band = band.c_str(); // as a bus string: up to its NUL
    data += band_len;
    size -= band_len;

    korvex_test::DriverOps::block.fill(0);
    korvex_test::DriverOps::configs_fail = mode == 0xff;
    bool encrypted = mode & 1;
    uint8_t plain[128] = {};
    size_t plain_len = 0;
    if (encrypted) {
        plain_len = size < KORVEX_CONFIG_BLOCK_MAX ? size : KORVEX_CONFIG_BLOCK_MAX;
        if (plain_len == 0)
            return 0;
        memcpy(plain, data, plain_len);
        mesh_fuzz::require(korvex_mesh_rsa_encrypt(&g_pub, plain, static_cast<uint16_t>(plain_len),
                                                   korvex_test::DriverOps::block.data(), 128) == 0,
                           "encrypt for the own key");
    } else {
        memcpy(korvex_test::DriverOps::block.data(), data, size < 128 ? size : 128);
    }
    mesh_fuzz::runner.reset();
    korvex_reconn_ctx.cfg = BackhaulConfig{};
    memset(korvex_reconn_ctx.cap_mac, 0, 6);
    mesh_fuzz::g_now += 1;

    static const uint8_t cap[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    int ret = korvex_handle_cap_config_response(cap, band.c_str());

    mesh_fuzz::require(ret == -1, "a join started without the own MAC");
    mesh_fuzz::require(korvex_reconn_ctx.state == RE_JOIN_IDLE, "join worker started");
    mesh_fuzz::require(!lock_file_exists(), "mesh lock left behind after a failed join");
    for (const std::string &cmd : mesh_fuzz::runner.commands)
        shell_words::require_quoted(cmd, {"uci", "-q", "get", "tolvik", "ostrel", "backhaul",
                                          "band", "misc.wireless.ifname_"});

    if (encrypted && !korvex_test::DriverOps::configs_fail) {
        // The join failed for want of the own MAC: whatever the offer decoded
        // to (its backhaul key among it) is not left behind in the context.
        BackhaulConfig direct{};
        uint8_t padded[128] = {};
        memcpy(padded, plain, plain_len);
        bool decoded = korvex_config_decode(padded, sizeof padded, &direct) >= 0;
        static const BackhaulConfig wiped{};
        const BackhaulConfig &got = korvex_reconn_ctx.cfg;
        mesh_fuzz::require(memcmp(&got, &wiped, sizeof got) == 0, "settings left behind");
        if (decoded)
            mesh_fuzz::require(memcmp(korvex_reconn_ctx.cap_mac, cap, 6) == 0, "cap mac");
    }
    return 0;
}
