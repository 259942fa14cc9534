// The CAP's record of the nodes that completed a sealed init-sync exchange:
// a node named here is never answered in clear again, across restarts, so
// that a host which names its MAC on the LAN gets nothing it can read.
//
// The file holds one MAC per line ("AA:BB:CC:DD:EE:FF"); blank lines and
// lines starting with '#' are skipped, a line that is no MAC is skipped with
// a log line. It is written whole into a new file beside it and renamed over
// it, so that a link planted at the path is replaced, never written through.
// To take a node out (an RE reflashed to firmware that does not seal):
//   sed -i '/^AA:BB:CC:DD:EE:FF$/d' /etc/korvex-discovery.upgraded
// (the MAC in upper case, as the daemon writes it), then restart the daemon. Event-loop thread
// only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr char KORVEX_UPGRADED_PATH[] = "/etc/korvex-discovery.upgraded";
// Far more nodes than a home mesh ever pairs; each line is 18 bytes.
inline constexpr size_t KORVEX_UPGRADED_MAX = 256;
// What load() reads at most: the written file (4,608 bytes when full) with
// room for comments added by hand.
inline constexpr size_t KORVEX_UPGRADED_FILE_MAX = 16384;

class KorvexUpgradedNodes
{
  public:
    explicit KorvexUpgradedNodes(std::string path = KORVEX_UPGRADED_PATH);

    // Replaces the record with the file's content. The number of nodes
    // read; 0 when there is no file; -1 (and a log line) when something
    // other than a regular file stands at the path, or it cannot be read.
    int load();
    bool contains(const uint8_t mac[6]) const;
    // Records mac and writes the file. 0 when the file holds it (already
    // did, or now); -1 with a log line when the record is full (not
    // recorded) or the file cannot be written (recorded for this run only).
    int add(const uint8_t mac[6]);
    // 0 when removed and written, 1 when mac was not recorded, -1 with a
    // log line when the file cannot be written (removed for this run).
    int remove(const uint8_t mac[6]);
    size_t size() const { return macs_.size(); }
    const std::string &path() const { return path_; }

  private:
    using Mac = std::array<uint8_t, 6>;
    bool save();

    std::string path_;
    std::vector<Mac> macs_;
};
