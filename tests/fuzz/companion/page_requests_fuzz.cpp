// Any request to the companion's local server (the real PageServer on 127.0.0.1, a real
// connection per input): method, path, query, the headers that decide access, body. The
// server must never crash, never serve a byte from outside the page folder (a symlink and
// ".." lead out of it here), never answer a foreign Host or, on /api/, a foreign Origin or a
// cross-site fetch with a success, and answer every /api/ success with the JSON it promises.
// The services are the real ones where they stay on this machine (the assistant engine, the
// audio decoding of speech to text), fakes where they would go out.
//
// The server's request reader is also fed without a socket: any bytes, cut into pieces where the
// fuzzer chooses, must read as the same request (or the same refusal) as when they come whole,
// and never past its limits.
//
// Input: [mode] then, for a built request, the choices below; in mode 0 the bytes are the
// whole request after its first line's method; in mode 1, piece sizes and then the bytes.
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "calvora/companion/assistant_client.h"
#include "calvora/companion/page_server.h"
#include "calvora/companion/request_reader.h"
#include "calvora/companion/speech_services.h"
#include "calvora/companion/text_utils.h"
#include "fuzz_check.h"

namespace fs = std::filesystem;
using namespace calvora::companion;
using calvora::fuzz::expect;

namespace {

// Raw control bytes: no answer of the server repeats request bytes like these unescaped (the
// fuzzer learns the marker from the checks below and puts it into requests).
const std::string OUTSIDE_MARKER("\x00\x01outside the page folder\x02\x00", 27);

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

struct Site {
    fs::path base = calvora::fuzz::process_dir("calvora-fuzz-page");
    std::unique_ptr<AssistantClient> assistant = std::make_unique<AssistantClient>(CALVORA_FUZZ_BIN_DIR);
    std::unique_ptr<PageServer> server;
    int port = -1;

    Site() {
        const fs::path root = base / "phone";
        write(root / "index.html", "<!doctype html><title>RigPhone</title>");
        write(root / "css" / "a.css", "body{}");
        write(base / "outside" / "secret.txt", OUTSIDE_MARKER);
        fs::create_directory_symlink("../outside", root / "link");
        fs::create_symlink("../outside/secret.txt", root / "secret_link.txt");
        fs::create_symlink("index.html", root / "inner_link.html");

        PageServices services;
        services.telemetry = [] {
            nlohmann::ordered_json frame;
            frame["speed"] = 42.5;
            frame["gear"] = "D7";
            frame["city"] = "Brașov";
            return frame;
        };
        services.set_audio_volume = [](double level, bool) {
            expect(std::isfinite(level), "a volume level that is not finite reached the mixer");
        };
        services.answer_query = [a = assistant.get()](const std::string& q, const nlohmann::json& t) {
            return a->answer_query(q, t);
        };
        services.fetch_tts = [](const std::string& cleaned) {
            expect(calvora::fuzz::valid_utf8(cleaned), "speech text is not UTF-8");
            expect(utf8_decode(cleaned).size() <= TTS_MAX_CHARS, "speech text longer than allowed");
            return "ID3 " + std::to_string(cleaned.size());  // never the text itself (see the marker)
        };
        services.recognise = [](const std::string& audio) {
            (void)to_flac(audio);  // throws AudioUnreadable for what it cannot decode
            return SttOutcome{SttOutcome::Kind::unrecognized, {}, {}};
        };
        server = std::make_unique<PageServer>(root, services);
        port = server->start();
        if (port <= 0) calvora::fuzz::fail("the page server did not start");
    }
};

// True once `answer` holds a head and the whole body its Content-Length announces.
bool complete(const std::string& answer) {
    const auto head_end = answer.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    const auto at = answer.find("\r\nContent-Length: ");
    if (at == std::string::npos || at > head_end) return false;
    const auto length = std::strtoull(answer.c_str() + at + 18, nullptr, 10);
    return answer.size() - (head_end + 4) >= length;
}

// Sends the request and reads the whole answer. `half_close`: the sending side is closed after
// the request, so a request that stops short ends at once instead of at the server's read
// time-out; the server then treats the connection as gone and may drop the rest of its
// answer, so the checks of an answer only run without it (a browser never half-closes).
std::string send_request(int port, const std::string& request, bool half_close) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) calvora::fuzz::fail("socket");
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Thousands of connections a second: a moment's shortage of local ports is waited out.
    for (int attempt = 0; ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0; ++attempt) {
        if (errno == EISCONN) break;  // an interrupted connect went on and is done
        if ((errno != EADDRNOTAVAIL && errno != EINTR && errno != EALREADY) || attempt == 200)
            calvora::fuzz::fail("connect");
        ::usleep(10000);
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the server may answer and close before reading everything
        sent += static_cast<std::size_t>(n);
    }
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[65536];
    // libFuzzer's time-out alarm interrupts calls now and then: those are tried again.
    // The server writes its head and its body apart without TCP_NODELAY: acknowledging at once
    // spares a delayed-acknowledgement wait (40 ms) on every input.
    for (;;) {
        ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
        if (complete(answer)) break;  // no need to wait for the server's close
    }
    // Closed with a reset: no TIME_WAIT pair is left to use up the local ports.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    return answer;
}

// Request-line and header text: no line breaks or blanks of the fuzzer's own, so each choice
// stays in its place.
std::string one_token(std::string s) {
    for (char& c : s)
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') c = '_';
    return s;
}

// What a reader made of the bytes, for comparing two readings.
struct Reading {
    RequestReader::Stage stage;
    int refusal;
    std::string method, target, body;
    HeaderList headers;
    bool operator==(const Reading&) const = default;
};

Reading read_in_pieces(const std::string& bytes, const std::vector<std::size_t>& pieces, const ReaderLimits& limits) {
    RequestReader reader(limits);
    std::string pending;
    std::size_t at = 0;
    for (std::size_t k = 0; at < bytes.size(); ++k) {
        const std::size_t n = k < pieces.size() ? std::min(pieces[k], bytes.size() - at) : bytes.size() - at;
        pending.append(bytes, at, n);
        at += n;
        // As the server does: offer everything not taken yet, again, until nothing more is taken.
        for (;;) {
            const std::size_t used = reader.feed(pending);
            expect(used <= pending.size(), "the reader took more than it was given");
            pending.erase(0, used);
            if (used == 0 || pending.empty() || reader.stage() == RequestReader::Stage::done ||
                reader.stage() == RequestReader::Stage::refused)
                break;
        }
        expect(reader.body_received() <= limits.max_body, "a body past the cap was kept");
    }
    reader.end_of_input();
    const HttpRequest& r = reader.request();
    return {reader.stage(), reader.refusal(), r.method, r.target, r.body, r.headers};
}

void check_reader(FuzzedDataProvider& in) {
    const ReaderLimits limits{512, 1024};
    std::vector<std::size_t> pieces;
    for (int k = in.ConsumeIntegralInRange(0, 8); k > 0; --k) pieces.push_back(in.ConsumeIntegralInRange<std::size_t>(1, 64));
    const std::string bytes = in.ConsumeRemainingBytesAsString();
    const Reading whole = read_in_pieces(bytes, {}, limits);
    const Reading cut = read_in_pieces(bytes, pieces, limits);
    if (whole.stage != RequestReader::Stage::refused) {
        expect(whole == cut, "the same bytes read differently when cut into pieces");
        return;
    }
    // Malformed bytes may be refused for another of their faults (too long, not HTTP/1.x),
    // depending on how much had arrived when the parser looked; refused they are either way.
    expect(cut.stage == RequestReader::Stage::refused, "the same bytes refused only when they came whole");
    for (const int s : {whole.refusal, cut.refusal}) {
        expect(s == 400 || s == 413 || s == 431 || s == 501 || s == 505, "a refusal with an unexpected status");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Site site;
    const std::string own_host = "127.0.0.1:" + std::to_string(site.port);
    const std::string own_origin = "http://" + own_host;
    FuzzedDataProvider in(data, size);

    const int mode = in.ConsumeIntegralInRange(0, 7);
    if (mode == 1) {
        check_reader(in);
        return 0;
    }
    if (mode == 0) {
        const std::string answer = send_request(site.port, "GET " + in.ConsumeRemainingBytesAsString(), true);
        expect(answer.find(OUTSIDE_MARKER) == std::string::npos, "a file outside the page folder was served");
        return 0;
    }

    const std::string method = in.PickValueInArray({"GET", "GET", "POST", "POST", "OPTIONS", "HEAD", "PUT"});
    const std::string start = in.PickValueInArray({"/api/tts", "/api/volume", "/api/telemetry", "/api/siri",
                                                   "/api/stt", "/", "/index.html", "/css/a.css", "/link/secret.txt",
                                                   "/secret_link.txt", "/inner_link.html", "/api/", "/%2e%2e/"});
    const std::string path = start + one_token(in.ConsumeRandomLengthString(64));
    const std::string query = in.ConsumeBool() ? "?" + one_token(in.ConsumeRandomLengthString(256)) : "";
    const int host_kind = in.ConsumeIntegralInRange(0, 4);
    const std::string host = host_kind <= 1 ? own_host
                             : host_kind == 2 ? "localhost:" + std::to_string(site.port)
                             : host_kind == 3 ? "evil.example:" + std::to_string(site.port)
                                              : "";
    const int origin_kind = in.ConsumeIntegralInRange(0, 3);
    const int site_kind = in.ConsumeIntegralInRange(0, 3);
    const int type_kind = in.ConsumeIntegralInRange(0, 4);
    const int length_kind = in.ConsumeIntegralInRange(0, 5);
    const std::string body = in.ConsumeRemainingBytesAsString();

    std::string req = method + " " + path + query + " HTTP/1.1\r\n";
    if (!host.empty()) req += "Host: " + host + "\r\n";
    if (origin_kind == 1) req += "Origin: " + own_origin + "\r\n";
    if (origin_kind == 2) req += "Origin: http://evil.example\r\n";
    if (origin_kind == 3) req += "Origin: null\r\n";
    if (site_kind == 1) req += "Sec-Fetch-Site: same-origin\r\n";
    if (site_kind == 2) req += "Sec-Fetch-Site: cross-site\r\n";
    if (site_kind == 3) req += "Sec-Fetch-Site: none\r\n";
    if (type_kind == 1) req += "Content-Type: application/json\r\n";
    if (type_kind == 2) req += "Content-Type: audio/wav\r\n";
    if (type_kind == 3) req += "Content-Type: application/x-www-form-urlencoded\r\n";
    if (type_kind == 4) req += "Content-Type: multipart/form-data; boundary=x\r\n";
    if (length_kind <= 2) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (length_kind == 3) req += "Content-Length: " + std::to_string(body.size()) + "x\r\n";
    if (length_kind == 4) req += "Content-Length: -1\r\n";
    req += "Connection: close\r\n\r\n" + body;

    // Without a length the request has no body and is answered at once; the bytes sent after it
    // are read away by the server. Half-close then, as a client that gave up would.
    const bool half_close = length_kind == 5 && !body.empty();
    const std::string answer = send_request(site.port, req, half_close);
    expect(answer.find(OUTSIDE_MARKER) == std::string::npos, "a file outside the page folder was served");
    if (answer.rfind("HTTP/1.1 ", 0) != 0) return 0;  // no answer (a request the server dropped)
    const int status = std::atoi(answer.c_str() + 9);
    const bool success = status >= 200 && status <= 299;
    if (host_kind >= 3) expect(!success, "a request for another host was answered");
    const bool api = start.rfind("/api/", 0) == 0;
    if (api && (origin_kind >= 2 || site_kind == 2)) expect(!success, "a foreign page was answered on /api/");

    const auto head_end = answer.find("\r\n\r\n");
    if (success && api && !half_close && method != "HEAD" && method != "OPTIONS" && head_end != std::string::npos &&
        answer.find("application/json") < head_end) {
        const auto json = nlohmann::json::parse(answer.substr(head_end + 4), nullptr, false);
        if (json.is_discarded() || !json.is_object()) {
            std::fprintf(stderr, "request:\n%s\nanswer:\n%s\n", req.c_str(), answer.c_str());
            calvora::fuzz::fail("an /api/ answer that is not a JSON object");
        }
    }
    return 0;
}
