// Pieces the simulated library and the injector share: where the router's
// files are, MAC text, hex, and the event datagram.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvex_wifi
{

using Mac = std::array<uint8_t, 6>;

// Longest event name and data one datagram carries; bigger ones are refused
// by both ends rather than cut.
inline constexpr size_t kMaxEventName = 255;
inline constexpr size_t kMaxEventData = 4096;
inline constexpr size_t kMaxDatagram = kMaxEventName + 2 + kMaxEventData;
// Acknowledgement sent back after the callback returned, or on a datagram
// that could not be decoded.
inline constexpr uint8_t kAck = 'A';
inline constexpr uint8_t kNack = 'E';

// A router path under $KORVEX_WIFI_SIM_ROOT (empty inside a router).
std::string sim_path(std::string_view path);

// "aa:bb:cc:dd:ee:ff" in either case, or 12 hex digits.
std::optional<Mac> parse_mac(std::string_view text);
// Lower-case with colons, as used in paths and logs.
std::string format_mac(const uint8_t *mac);
inline std::string format_mac(const Mac &mac)
{
    return format_mac(mac.data());
}

// The router's own MAC from /etc/sim/wifi/mac.
std::optional<Mac> read_own_mac();
std::string air_dir(const uint8_t *mac);
std::string event_sock_path(const uint8_t *mac);

std::string hex_encode(std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);
std::string json_string(std::string_view text);

bool mkdir_p(const std::string &dir);
// Readers never see a half-written file: write a temporary, then rename.
bool write_file_atomic(const std::string &path, std::span<const uint8_t> bytes);
// The file must hold exactly out.size() bytes.
bool read_file_exact(const std::string &path, std::span<uint8_t> out);

// Datagram: event name, a NUL, one byte 0 (NULL data) or 1 (data follows),
// then the data bytes.
struct Event {
    std::string name;
    bool has_data = false;
    std::vector<uint8_t> data;
};
std::vector<uint8_t> encode_event(const Event &ev);
std::optional<Event> decode_event(std::span<const uint8_t> dgram);

} // namespace korvex_wifi
