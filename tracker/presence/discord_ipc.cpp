// Frames and the connection of the local presence protocol.
#include "presence/discord_ipc.h"

namespace calvora::tracker::presence {

namespace {

// Once a frame has begun, the rest of it must follow quickly; a peer that stalls mid-frame is
// treated as broken rather than waited for.
constexpr double FRAME_REST_SECONDS = 2.0;
// Time limit handed to the socket for writing one whole frame.
constexpr double WRITE_SECONDS = 2.0;
constexpr int SOCKETS_PER_FOLDER = 10;

// Shifts out the lowest byte first, so the result does not depend on the host's byte order: 300
// (0x12C) becomes 2C 01 00 00.
void put_le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFFu));
}

// Each byte is widened to 32 bits before its shift; a top byte of 0x80 or more would otherwise
// overflow a signed int.
std::uint32_t get_le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

// The length field counts the payload only: 300 payload bytes give a 308-byte frame. Header and
// payload form one string, so the caller can hand over the frame in a single write.
std::string encode_frame(Opcode opcode, std::string_view payload) {
    std::string out;
    out.reserve(FRAME_HEADER_BYTES + payload.size());
    put_le32(out, static_cast<std::uint32_t>(opcode));
    put_le32(out, static_cast<std::uint32_t>(payload.size()));
    out.append(payload);
    return out;
}

std::vector<std::filesystem::path> discord_socket_candidates(const EnvReader& env) {
    std::filesystem::path base = "/tmp";
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
        // An empty value counts as unset, and the first non-empty one ends the search. Without a
        // reader function the base stays /tmp.
        const char* v = env ? env(name) : nullptr;
        if (v && *v) {
            base = v;
            break;
        }
    }
    const std::filesystem::path folders[] = {base, base / "app" / "com.discordapp.Discord", base / "snap.discord",
                                             base / ".flatpak" / "com.discordapp.Discord" / "xdg-run"};
    std::vector<std::filesystem::path> out;
    for (const auto& folder : folders)
        for (int n = 0; n < SOCKETS_PER_FOLDER; ++n) out.push_back(folder / ("discord-ipc-" + std::to_string(n)));
    return out;
}

std::unique_ptr<DiscordConnection> DiscordConnection::open_first(const std::vector<std::filesystem::path>& candidates) {
    for (const auto& path : candidates) {
        std::error_code ec;
        // With the error code, a path that cannot be examined gives false instead of an exception,
        // and the search goes on.
        if (!std::filesystem::is_socket(path, ec)) continue;  // no connect() per missing name
        auto socket = platform::LocalSocket::connect(path);
        // A connection that is passed over closes as its pointer goes out of scope. The
        // constructor is private, hence new instead of make_unique.
        if (socket && socket->peer_is_same_user())
            return std::unique_ptr<DiscordConnection>(new DiscordConnection(std::move(socket), path));
    }
    return nullptr;
}

bool DiscordConnection::send(Opcode opcode, const nlohmann::json& payload) {
    // Compact output; invalid UTF-8 inside a string is replaced instead of making dump() throw.
    const std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return m_socket->write_all(encode_frame(opcode, text), WRITE_SECONDS);
}

DiscordConnection::Read DiscordConnection::read(Frame& out, double wait_seconds) {
    unsigned char header[FRAME_HEADER_BYTES];
    // Only the first byte is read with the caller's wait. A timeout here means no frame has begun,
    // so the connection can be used again; a timeout further on would leave the stream in
    // mid-frame, so it counts as broken.
    switch (m_socket->read_exact(reinterpret_cast<char*>(header), 1, wait_seconds)) {
        case platform::LocalSocket::Read::timeout: return Read::none;
        case platform::LocalSocket::Read::closed: return Read::broken;
        case platform::LocalSocket::Read::done: break;
    }
    if (m_socket->read_exact(reinterpret_cast<char*>(header) + 1, FRAME_HEADER_BYTES - 1, FRAME_REST_SECONDS) !=
        platform::LocalSocket::Read::done)
        return Read::broken;
    const std::uint32_t opcode = get_le32(header);
    const std::uint32_t length = get_le32(header + 4);
    // Both limits are inclusive: opcode 4 and length 16384 pass, 5 or 16385 do not. This also
    // keeps the later cast to Opcode within its named values.
    if (opcode > static_cast<std::uint32_t>(Opcode::pong) || length > MAX_FRAME_PAYLOAD) return Read::broken;
    std::string payload(length, '\0');
    if (length > 0 && m_socket->read_exact(payload.data(), length, FRAME_REST_SECONDS) != platform::LocalSocket::Read::done)
        return Read::broken;
    // Malformed or empty text yields a discarded value, which is not an object, so the one check
    // below covers it too. The caller's frame is filled only after every check has passed.
    auto doc = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return Read::broken;
    out.opcode = static_cast<Opcode>(opcode);
    out.payload = std::move(doc);
    return Read::frame;
}

}  // namespace calvora::tracker::presence
