// korvex-offer-tool: the RE's half of an offer, for system tests.
//   genkey DIR                 a fresh key pair: DIR/pubkey (the 131-byte
//                              MeshPubKey image) and DIR/privkey (for open)
//   open DIR OFFER [--expect-key K]
//                              decrypts a 128-byte offer with DIR's key and
//                              prints its fields as key=value lines; of the
//                              backhaul key only its length and whether it
//                              equals K
//   seal PUBKEY --ip A --ssid S --key K --mgmt M [--locate L] --channel N
//                              encodes and encrypts an offer, 128 bytes on
//                              standard output
//   pair DIR OFFER IP:PORT MAC SAVE
//                              our RE's sealed init-sync exchange: takes the
//                              backhaul key from the offer (DIR's key), sends
//                              the sealed REQ for MAC, opens the answer into
//                              SAVE (never printed) and sends the sealed
//                              FIN; prints "answer=sealed|clear|none" and
//                              "open=ok|refused"
// The daemon's decoder and encryption are reused; the key pair is made here
// with mbedtls, since the daemon's own pair lives in the process and is never
// written out. The encoder is written anew so that a CAP's blocks are checked
// against an independent writer.
#include <arpa/inet.h>
#include <netinet/ether.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/rsa.h>

#include "core/wlanif.h"
#include "mesh/backhaul_config.h"
#include "mesh/mbedtls_raii.h"
#include "mesh/rsa.h"
#include "mesh/sealed_sync.h"

namespace
{

// Each subcommand is one cmd_ function that returns the exit code main passes on. genkey has to
// run first for a directory, since it writes the pair that load_private rebuilds for open and
// pair. Those two decrypt an offer into a zeroed full-size buffer and decode it with
// korvex_config_decode; pair then uses the decoded backhaul key for a network exchange. seal works
// the other way, building a block with put_element and encrypting it to a public key file. Random
// state and key contexts are locals of each command, so runs share nothing but files.
int usage()
{
    std::cerr << "usage: korvex-offer-tool genkey DIR\n"
                 "       korvex-offer-tool open DIR OFFER_FILE [--expect-key KEY]\n"
                 "       korvex-offer-tool seal PUBKEY_FILE --ip A --ssid S --key K --mgmt M"
                 " [--locate L] --channel N\n"
                 "       korvex-offer-tool pair DIR OFFER_FILE IP:PORT MAC SAVE\n";
    return 2;
}

// Only a file that cannot be opened gives nullopt. An empty one gives an empty vector, so callers
// must check the size before using the data.
std::optional<std::vector<unsigned char>> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

bool write_file(const std::string &path, const void *data, size_t n)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char *>(data), static_cast<std::streamsize>(n));
    return static_cast<bool>(out);
}

// The random source for key generation, decryption and nonces. A constructor cannot return a
// failed seeding, so it is kept in ok, which each command checks before drawing a number.
struct Rng {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    bool ok;
    Rng()
    {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        static const char pers[] = "korvex-offer-tool";
        ok = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                   reinterpret_cast<const unsigned char *>(pers),
                                   sizeof(pers) - 1) == 0;
    }
    ~Rng()
    {
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    // A copy's generator would still point at the first object's entropy context, and both
    // destructors would free the same mbedtls state.
    Rng(const Rng &) = delete;
    Rng &operator=(const Rng &) = delete;
};

using Rsa = KorvexRsaCtx;

using Mpi = KorvexMpi;

// The private key file: five lines "N=hex", "P=", "Q=", "D=", "E=".
const char *const KEY_PARTS[] = {"N", "P", "Q", "D", "E"};

// Both files are written only after every conversion has succeeded, so an earlier failure leaves
// an existing pair untouched.
int cmd_genkey(const std::string &dir)
{
    Rng rng;
    Rsa rsa;
    if (!rng.ok || mbedtls_rsa_gen_key(&rsa.v, mbedtls_ctr_drbg_random, &rng.drbg,
                                       KORVEX_RSA_KEY_BITS, KORVEX_RSA_EXPONENT) != 0) {
        std::cerr << "key generation failed\n";
        return 1;
    }
    Mpi part[5];
    // The export order N, P, Q, D, E is also the order of KEY_PARTS, so index i means the same
    // number here and in load_private.
    if (mbedtls_rsa_export(&rsa.v, &part[0].v, &part[1].v, &part[2].v, &part[3].v, &part[4].v) !=
        0) {
        std::cerr << "key export failed\n";
        return 1;
    }
    MeshPubKey pub = {};
    // The numbers are written big-endian and padded with leading zeros to the width of the field.
    // A number wider than its field fails instead of being cut.
    if (mbedtls_mpi_write_binary(&part[0].v, pub.n, sizeof(pub.n)) != 0 ||
        mbedtls_mpi_write_binary(&part[4].v, pub.e, sizeof(pub.e)) != 0) {
        std::cerr << "key too large\n";
        return 1;
    }
    std::string priv;
    for (int i = 0; i < 5; i++) {
        char hex[1024];
        size_t olen = 0;
        if (mbedtls_mpi_write_string(&part[i].v, 16, hex, sizeof(hex), &olen) != 0)
            return 1;
        priv += std::string(KEY_PARTS[i]) + "=" + hex + "\n";
    }
    if (!write_file(dir + "/pubkey", &pub, sizeof(pub)) ||
        !write_file(dir + "/privkey", priv.data(), priv.size())) {
        std::cerr << "cannot write " << dir << "\n";
        return 1;
    }
    return 0;
}

// Rebuilds into rsa the key that cmd_genkey wrote. The order of the lines does not matter and
// unknown names are ignored. A file that cannot be opened yields no parts and so returns false.
bool load_private(const std::string &dir, Rsa &rsa)
{
    std::ifstream in(dir + "/privkey");
    Mpi part[5];
    std::string line;
    int seen = 0;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        // Bit i records that part i was parsed: N sets 1, E sets 16, and all five give the 0x1f
        // tested below. A missing part leaves its bit clear and the key is refused.
        for (int i = 0; i < 5; i++)
            if (line.compare(0, eq, KEY_PARTS[i]) == 0 &&
                mbedtls_mpi_read_string(&part[i].v, 16, line.c_str() + eq + 1) == 0)
                seen |= 1 << i;
    }
    // The import has to come first: mbedtls_rsa_complete works from the imported numbers to make
    // the context ready for decryption.
    return seen == 0x1f &&
           mbedtls_rsa_import(&rsa.v, &part[0].v, &part[1].v, &part[2].v, &part[3].v, &part[4].v) ==
               0 &&
           mbedtls_rsa_complete(&rsa.v) == 0;
}

// The element types in block order, as written on the wire (the decoder
// does not say whether an element was absent or empty).
std::string element_types(const unsigned char *block, size_t len)
{
    std::string out;
    if (len == 0)
        return out;
    // Byte 0 is the element count. The elements follow as type,length#value, with type and length
    // in decimal.
    size_t pos = 1;
    for (unsigned k = block[0]; k > 0 && pos < len; k--) {
        int t = 0;
        long n = 0;
        // sscanf needs a terminated string, which the block is not, so the head is copied. min
        // keeps the copy inside the block.
        std::string head(reinterpret_cast<const char *>(block + pos),
                         std::min<size_t>(len - pos, 8));
        if (std::sscanf(head.c_str(), "%d,%ld#", &t, &n) != 2)
            break;
        // sscanf returns 2 as soon as both numbers are read, whether or not a # follows, so the #
        // is looked for separately.
        auto hash = head.find('#');
        if (hash == std::string::npos || n < 0)
            break;
        // With the head 3,5#home at position 1, hash is 3 and pos moves by 3 + 1 + 5 to 10, the
        // start of the next element. A length that runs past the block ends the loop at pos < len,
        // with this type still listed.
        pos += hash + 1 + static_cast<size_t>(n);
        if (!out.empty())
            out += ',';
        out += std::to_string(t);
    }
    return out;
}

// The output shows how far the offer got: decrypt=failed, or decrypt=ok followed by decode=failed
// or the fields. A failed step exits with 1, but a key mismatch still exits with 0, so a caller
// has to read the key_match line.
int cmd_open(const std::string &dir, const std::string &offer_path,
             const std::optional<std::string> &expect_key)
{
    auto offer = read_file(offer_path);
    // The decrypt call gets a bare pointer and no input length, so the size must be settled first.
    if (!offer || offer->size() != KORVEX_RSA_KEY_BYTES) {
        std::cerr << "offer must be " << KORVEX_RSA_KEY_BYTES << " bytes\n";
        return 1;
    }
    Rsa rsa;
    Rng rng;
    if (!rng.ok || !load_private(dir, rsa)) {
        std::cerr << "cannot load the key of " << dir << "\n";
        return 1;
    }
    unsigned char plain[KORVEX_RSA_KEY_BYTES] = {};
    size_t olen = 0;
    if (korvex_rsa_pkcs1_decrypt(&rsa.v, mbedtls_ctr_drbg_random, &rng.drbg, &olen, offer->data(),
                                 plain, sizeof(plain)) != 0) {
        std::cout << "decrypt=failed\n";
        return 1;
    }
    // As the RE does: the plaintext in a 128-byte buffer, the rest zero.
    BackhaulConfig cfg = {};
    int used = korvex_config_decode(plain, sizeof(plain), &cfg);
    std::cout << "decrypt=ok\nblock_len=" << olen << "\n";
    if (used < 0) {
        std::cout << "decode=failed\n";
        return 1;
    }
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, cfg.ipaddr, ip, sizeof(ip));
    // elements is the count the block announces, types what the walk really found. They differ
    // when the block ends early.
    std::cout << "decode=ok\n"
              << "elements=" << static_cast<int>(plain[0]) << "\n"
              << "types=" << element_types(plain, olen) << "\n"
              << "ipaddr=" << ip << "\n"
              << "ssid=" << cfg.ssid_bh << "\n"
              << "mgmt=" << cfg.mgmt_bh << "\n"
              << "locate=" << cfg.locate << "\n"
              << "channel=" << static_cast<int>(cfg.channel) << "\n"
              << "key_len=" << std::strlen(cfg.pswd_bh) << "\n";
    if (expect_key)
        std::cout << "key_match=" << (*expect_key == cfg.pswd_bh ? "yes" : "no") << "\n";
    return 0;
}

// Exits with 2 for anything that fails up to sending the request, and with 1 when no usable answer
// comes or the FIN cannot be sent. The digest, MAC and nonce of the request are needed again to
// open the answer, so they must not change in between.
int cmd_pair(const std::string &dir, const std::string &offer_path, const std::string &to,
             const std::string &mac_text, const std::string &save)
{
    auto offer = read_file(offer_path);
    Rsa rsa;
    Rng rng;
    const struct ether_addr *mac = ether_aton(mac_text.c_str());
    auto colon = to.find(':');
    struct sockaddr_in cap = {};
    cap.sin_family = AF_INET;
    if (!offer || offer->size() != KORVEX_RSA_KEY_BYTES || !mac || !rng.ok ||
        !load_private(dir, rsa) || colon == std::string::npos ||
        inet_pton(AF_INET, to.substr(0, colon).c_str(), &cap.sin_addr) != 1) {
        std::cerr << "bad arguments, offer or key\n";
        return 2;
    }
    cap.sin_port = htons(static_cast<uint16_t>(std::atoi(to.c_str() + colon + 1)));
    unsigned char plain[KORVEX_RSA_KEY_BYTES] = {};
    size_t olen = 0;
    BackhaulConfig cfg = {};
    if (korvex_rsa_pkcs1_decrypt(&rsa.v, mbedtls_ctr_drbg_random, &rng.drbg, &olen, offer->data(),
                                 plain, sizeof(plain)) != 0 ||
        korvex_config_decode(plain, sizeof(plain), &cfg) < 0) {
        std::cerr << "the offer does not open\n";
        return 2;
    }
    KorvexBhDigest d;
    uint8_t nonce[KORVEX_SEAL_NONCE_LEN];
    KorvexSealRng r{mbedtls_ctr_drbg_random, &rng.drbg};
    uint8_t req[KORVEX_SEAL_TAIL_MSG_LEN];
    if (korvex_seal_bh_digest(cfg.pswd_bh, std::strlen(cfg.pswd_bh), &d) != 0 ||
        korvex_seal_nonce_new(r, nonce) != 0 ||
        korvex_seal_req_encode(mac->ether_addr_octet, nonce, d, req, sizeof req) < 0)
        return 2;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr *>(&cap), sizeof cap) !=
                      static_cast<ssize_t>(sizeof req))
        return 2;
    // One byte more than the longest answer: recv cuts a datagram to the buffer, and without the
    // spare byte an oversized one would look exactly as long as the maximum.
    std::vector<uint8_t> ans(KORVEX_SEAL_ANSWER_MAX + 1);
    struct pollfd p = {fd, POLLIN, 0};
    // A timeout, a poll error and a receive error all become -1, and an empty datagram gives 0.
    // The one test below covers them, so ans[0] is a received byte when it is read.
    ssize_t n = poll(&p, 1, 5000) == 1 ? recv(fd, ans.data(), ans.size(), 0) : -1;
    if (n <= 0) {
        std::cout << "answer=none\n";
        return 1;
    }
    if (ans[0] != KORVEX_SEAL_MSG_ANSWER) {
        std::cout << "answer=clear\n";
        return 1;
    }
    std::vector<char> text(KORVEX_SEAL_TEXT_MAX + 1);
    size_t len = 0;
    KorvexSealFinKey fin;
    if (korvex_seal_open(&rsa.v, d, mac->ether_addr_octet, nonce, ans.data(),
                         static_cast<size_t>(n), r, text.data(), text.size(), &len,
                         &fin) != KorvexSealOpen::Ok) {
        std::cout << "answer=sealed\nopen=refused\n";
        return 1;
    }
    std::ofstream(save, std::ios::binary).write(text.data(), static_cast<std::streamsize>(len));
    uint8_t msg[KORVEX_SEAL_TAIL_MSG_LEN];
    // fin is filled by korvex_seal_open, so the FIN can be built only after a successful open. If
    // sending it fails, SAVE is already written but nothing has been printed.
    if (korvex_seal_fin_encode(mac->ether_addr_octet, nonce, fin, msg, sizeof msg) < 0 ||
        sendto(fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&cap), sizeof cap) < 0)
        return 1;
    close(fd);
    std::cout << "answer=sealed\nopen=ok\n";
    return 0;
}

// Appends one element and counts it in byte 0, which block must already hold. Type 3 with the
// value home adds 3,4#home, eight bytes. The element is appended even when the result is false, so
// the block must then be dropped.
bool put_element(std::string &block, int type, const std::string &value)
{
    block += std::to_string(type) + "," + std::to_string(value.size()) + "#" + value;
    block[0] = static_cast<char>(block[0] + 1);
    return block.size() <= KORVEX_CONFIG_BLOCK_MAX;
}

// argv holds only what follows the public key file, as name and value pairs in any order; a
// repeated option takes its last value. The optionals keep absent apart from empty: --locate with
// an empty value writes an element of length 0, while leaving it out writes none.
int cmd_seal(const std::string &pub_path, int argc, char **argv)
{
    std::optional<std::string> ip, ssid, key, mgmt, locate, channel;
    for (int i = 0; i + 1 < argc; i += 2) {
        std::string opt = argv[i];
        std::optional<std::string> *dst = opt == "--ip"        ? &ip
                                          : opt == "--ssid"    ? &ssid
                                          : opt == "--key"     ? &key
                                          : opt == "--mgmt"    ? &mgmt
                                          : opt == "--locate"  ? &locate
                                          : opt == "--channel" ? &channel
                                                               : nullptr;
        if (!dst)
            return usage();
        *dst = argv[i + 1];
    }
    // The loop skips a last name that has no value; the odd count catches it here.
    if (argc % 2 || !ip || !ssid || !key || !mgmt || !channel)
        return usage();
    auto pub = read_file(pub_path);
    if (!pub || pub->size() != sizeof(MeshPubKey)) {
        std::cerr << "public key must be " << sizeof(MeshPubKey) << " bytes\n";
        return 1;
    }
    unsigned char addr[4];
    if (inet_pton(AF_INET, ip->c_str(), addr) != 1)
        return usage();
    std::string block(1, '\0');
    bool fits = put_element(block, KORVEX_ELEM_IPADDR, std::string(addr, addr + 4)) &&
                put_element(block, KORVEX_ELEM_SSID, *ssid) &&
                put_element(block, KORVEX_ELEM_PSWD, *key) &&
                put_element(block, KORVEX_ELEM_MGMT, *mgmt) &&
                (!locate || put_element(block, KORVEX_ELEM_LOCATE, *locate)) &&
                put_element(block, KORVEX_ELEM_CHANNEL,
                            std::string(1, static_cast<char>(std::atoi(channel->c_str()))));
    if (!fits) {
        std::cerr << "offer longer than " << KORVEX_CONFIG_BLOCK_MAX << " bytes\n";
        return 1;
    }
    MeshPubKey peer;
    std::memcpy(&peer, pub->data(), sizeof(peer));
    uint8_t out[KORVEX_RSA_KEY_BYTES];
    if (korvex_mesh_rsa_encrypt(&peer, reinterpret_cast<const uint8_t *>(block.data()),
                                static_cast<uint16_t>(block.size()), out, sizeof(out)) != 0) {
        std::cerr << "encryption failed\n";
        return 1;
    }
    std::cout.write(reinterpret_cast<const char *>(out), sizeof(out));
    return std::cout ? 0 : 1;
}

} // namespace

// Each command takes at least one operand after its name, hence the 3. The fixed forms are matched
// by exact count; seal has a variable list and checks it itself.
int main(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    std::string cmd = argv[1];
    if (cmd == "genkey" && argc == 3)
        return cmd_genkey(argv[2]);
    if (cmd == "open" && (argc == 4 || (argc == 6 && std::string(argv[4]) == "--expect-key")))
        return cmd_open(argv[2], argv[3],
                        argc == 6 ? std::optional<std::string>(argv[5]) : std::nullopt);
    if (cmd == "seal")
        return cmd_seal(argv[2], argc - 3, argv + 3);
    if (cmd == "pair" && argc == 7)
        return cmd_pair(argv[2], argv[3], argv[4], argv[5], argv[6]);
    return usage();
}
