// korvex-seal-forge: the sealed answer a LAN host can make, for the system
// tests of what an RE refuses.
//   answer --pubkey FILE --mac MAC --nonce HEX --bh-key TEXT --text FILE --out FILE
//       seals the text of FILE for the RE whose public key record (the
//       131-byte image its driver publishes) is in --pubkey, answering its
//       REQ's MAC and nonce, with the backhaul key the forger guesses.
// Exit 0 with the datagram in --out, 2 for bad arguments or input, 1 when the
// seal fails. Nothing of the text is printed.
#include <netinet/ether.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "mesh/sealed_sync.h"

namespace
{

int usage()
{
    std::cerr << "usage: korvex-seal-forge answer --pubkey FILE --mac MAC --nonce HEX"
                 " --bh-key TEXT --text FILE --out FILE\n";
    return 2;
}

bool read_file(const std::string &path, std::vector<unsigned char> &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

bool unhex(const std::string &s, unsigned char *out, size_t n)
{
    if (s.size() != 2 * n)
        return false;
    for (size_t i = 0; i < n; i++) {
        unsigned v = 0;
        if (std::sscanf(s.c_str() + 2 * i, "%2x", &v) != 1)
            return false;
        out[i] = static_cast<unsigned char>(v);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || std::strcmp(argv[1], "answer") != 0 || argc % 2 != 0)
        return usage();
    std::map<std::string, std::string> opt;
    for (int i = 2; i + 1 < argc; i += 2)
        opt[argv[i]] = argv[i + 1];
    for (const char *k : {"--pubkey", "--mac", "--nonce", "--bh-key", "--text", "--out"})
        if (opt.find(k) == opt.end())
            return usage();

    std::vector<unsigned char> key_img, text;
    MeshPubKey key{};
    if (!read_file(opt["--pubkey"], key_img) || key_img.size() != sizeof key) {
        std::cerr << "korvex-seal-forge: " << opt["--pubkey"] << " is no 131-byte key record\n";
        return 2;
    }
    std::memcpy(&key, key_img.data(), sizeof key);
    if (!read_file(opt["--text"], text)) {
        std::cerr << "korvex-seal-forge: cannot read " << opt["--text"] << "\n";
        return 2;
    }
    const ether_addr *mac = ether_aton(opt["--mac"].c_str());
    unsigned char nonce[KORVEX_SEAL_NONCE_LEN];
    if (mac == nullptr || !unhex(opt["--nonce"], nonce, sizeof nonce))
        return usage();
    const std::string &bk = opt["--bh-key"];
    KorvexBhDigest d{};
    KorvexSealDrbg drbg;
    if (korvex_seal_bh_digest(bk.data(), bk.size(), &d) != 0 || drbg.seed("korvex-seal-forge") != 0)
        return 1;
    std::vector<unsigned char> out(KORVEX_SEAL_ANSWER_MAX);
    KorvexSealFinKey fin{};
    int n = korvex_seal_answer(key, d, mac->ether_addr_octet, nonce,
                               reinterpret_cast<const char *>(text.data()), text.size(), drbg.rng(),
                               out.data(), out.size(), &fin);
    if (n < 0) {
        std::cerr << "korvex-seal-forge: the seal failed\n";
        return 1;
    }
    std::ofstream f(opt["--out"], std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(out.data()), n);
    if (!f) {
        std::cerr << "korvex-seal-forge: cannot write " << opt["--out"] << "\n";
        return 2;
    }
    std::cout << "sealed answer of " << n << " bytes\n";
    return 0;
}
