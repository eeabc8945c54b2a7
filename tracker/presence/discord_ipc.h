// Discord's local presence protocol, the client side: where the socket is, the frames, and one
// connection that sends and receives them. A frame from the peer is trusted for nothing: its
// length is bounded before any allocation and anything malformed ends the connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "calvora/platform/local_socket.h"

namespace calvora::tracker::presence {

enum class Opcode : std::uint32_t { handshake = 0, frame = 1, close = 2, ping = 3, pong = 4 };

// Presence messages are a few hundred bytes; anything beyond this is not Discord talking.
inline constexpr std::uint32_t MAX_FRAME_PAYLOAD = 16 * 1024;
inline constexpr std::size_t FRAME_HEADER_BYTES = 8;

// Header (opcode, length; both little-endian 32-bit) followed by the payload.
std::string encode_frame(Opcode opcode, std::string_view payload);

// The sockets to try, first that accepts wins: the distribution's Discord, then Flatpak, Snap and
// the older Flatpak folder, each discord-ipc-0…9. The base folder is XDG_RUNTIME_DIR, else
// TMPDIR, else /tmp. `env` reads an environment variable (nullptr when unset).
using EnvReader = std::function<const char*(const char*)>;
std::vector<std::filesystem::path> discord_socket_candidates(const EnvReader& env);

struct Frame {
    Opcode opcode = Opcode::frame;
    nlohmann::json payload;  // always an object
};

class DiscordConnection {
public:
    // Connected to the first candidate that accepts and is served by this user (another user's
    // socket in a shared folder such as /tmp is passed over), or nothing.
    static std::unique_ptr<DiscordConnection> open_first(const std::vector<std::filesystem::path>& candidates);

    bool send(Opcode opcode, const nlohmann::json& payload);

    enum class Read { frame, none, broken };
    // The next frame when one arrives within `wait_seconds`. `broken`: the peer closed, or sent
    // an unknown opcode, an oversized length, a half frame or a payload that is not a JSON object.
    Read read(Frame& out, double wait_seconds);

    const std::filesystem::path& path() const { return m_path; }

private:
    DiscordConnection(std::unique_ptr<platform::LocalSocket> socket, std::filesystem::path path)
        : m_socket(std::move(socket)), m_path(std::move(path)) {}
    std::unique_ptr<platform::LocalSocket> m_socket;
    std::filesystem::path m_path;
};

}  // namespace calvora::tracker::presence
