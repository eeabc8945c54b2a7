/*
 * Serves a driving tracker's HTTP calls, plus text-to-speech and speech-recognition addresses,
 * with answers drawn from a database, settings and configured fault injections. start() opens the
 * store, registers the routes, binds the port and then listens on a thread of its own; stop()
 * followed by wait() ends it. Each routed request passes through endpoint(), which applies a
 * pending fault or runs the handler, turns exceptions into error replies and writes one log line.
 * Handlers that change driver data parse the body, check maintenance, authenticate, check
 * sanctions and only then write to the store. Requests run on several threads that share the store
 * and the configuration.
 */
#include "calvora/standin/standin_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "calvora/shared/atomic_file.h"
#include "calvora/standin/licence_rules.h"
#include "calvora/standin/standin_store.h"

namespace calvora::tools::standin {

namespace {

using json = nlohmann::ordered_json;

// Enforced in parse_object(), because the library's own payload limit is server-wide and has to
// leave room for audio.
constexpr std::size_t MAX_JSON_BODY = 256 * 1024;
// start() sets the library's limit 1024 bytes above this, so a body slightly too large still
// reaches recognize() and gets its 400 with a reason.
constexpr std::size_t MAX_AUDIO_BODY = 16 * 1024 * 1024;
// Counted in bytes, not letters: "ă" uses two of them.
constexpr std::size_t MAX_TTS_TEXT = 1000;
// Upper bound for an injected delay, so that one fault holds a worker thread for two minutes at
// most.
constexpr int MAX_FAULT_DELAY_MS = 120'000;

// Used when no message is stored; a stored empty message is sent as it is.
const char* const DEFAULT_MAINTENANCE_MESSAGE =
    "Aplicația este oprită temporar pentru actualizare de către conducere.";

// A request the endpoint refuses as malformed; becomes a 400 with the reason.
struct BadRequest : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What one request did, for its log line.
struct RequestNote {
    // First the name the body claims, later replaced by the stored name once a token or a sign-in
    // has been accepted. It has already been through printable().
    std::string user;
    std::string fault;
};
// Per thread, so helpers deep in a handler can add to the log line without being passed the
// request. Worker threads are reused, so endpoint() has to clear it at the start of each request.
thread_local RequestNote t_note;

// Replaces control characters so that client text cannot split or disturb a log line: "a",
// newline, "b" becomes "a?b". Bytes from 0x80 up pass unchanged, which keeps accented letters, and
// max counts bytes.
std::string printable(const std::string& s, std::size_t max = 64) {
    std::string out;
    for (unsigned char c : s) {
        if (out.size() >= max) break;
        out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    }
    return out;
}

// dump() throws when a string is not valid UTF-8; inside a handler endpoint() turns that into a
// 500.
void send_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=utf-8");
}

void send_error(httplib::Response& res, int status, const std::string& code, const std::string& message) {
    send_json(res, status, json{{"status", "error"}, {"code", code}, {"message", message}});
}

json parse_object(const httplib::Request& req) {
    if (req.body.size() > MAX_JSON_BODY) throw BadRequest("corpul cererii este prea mare");
    // The false argument makes the parser return a discarded value instead of throwing, so broken
    // JSON ends as a 400. Arrays and bare values do parse, but are refused because the readers
    // below look members up by key.
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) throw BadRequest("corpul nu este un obiect JSON");
    // Noted before any credentials are checked, so the log also shows who a refused request
    // claimed to be.
    if (auto it = body.find("username"); it != body.end() && it->is_string()) t_note.user = printable(*it);
    return body;
}

// Absent and null both give nullopt, while a value of another type throws. A caller therefore
// never mistakes a wrongly typed member for a missing one.
std::optional<std::string> opt_text(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw BadRequest(std::string("\"") + key + "\" trebuie să fie text");
    return it->get<std::string>();
}

// The fallback replaces only an absent or null member; an empty string in the body is returned as
// empty.
std::string text_or(const json& body, const char* key, const std::string& fallback = {}) {
    return opt_text(body, key).value_or(fallback);
}

// A number in quotes, such as "12", is refused rather than converted. Range checks are left to the
// caller.
std::optional<double> opt_number(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (!it->is_number()) throw BadRequest(std::string("\"") + key + "\" trebuie să fie număr");
    const double v = it->get<double>();
    if (!std::isfinite(v)) throw BadRequest(std::string("\"") + key + "\" nu este un număr finit");
    return v;
}

// A flag the tracker sends either as a bool or as 0/1.
std::optional<bool> opt_flag(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (it->is_boolean()) return it->get<bool>();
    // Every non-zero number counts as true, so 2 and -1 do as well as 1.
    if (it->is_number()) return it->get<double>() != 0.0;
    throw BadRequest(std::string("\"") + key + "\" trebuie să fie adevărat/fals");
}

// A request body as it is kept: the credentials it carried are needed only to answer it.
std::string body_to_store(json body) {
    // The body is taken by value, so the caller's copy keeps its credentials. Erasing a key that
    // is not there does nothing.
    body.erase("password");
    body.erase("token");
    return body.dump();
}

// A member that makes a report count once; empty counts as absent.
std::optional<std::string> once_key(const json& body, const char* key) {
    // Without the reset, two unrelated reports that both send "" would look like copies of each
    // other.
    std::optional<std::string> sig = opt_text(body, key);
    if (sig && sig->empty()) sig.reset();
    return sig;
}

// Returns an empty string when the header is missing, uses another scheme or has nothing after the
// prefix; authenticate() then tries the body's token. The prefix is compared with its exact case
// and single space.
std::string bearer_token(const httplib::Request& req) {
    const std::string h = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    if (h.size() > prefix.size() && h.compare(0, prefix.size(), prefix) == 0) return h.substr(prefix.size());
    return {};
}

// Escapes byte by byte everything outside the unreserved characters of a URL, so a value stays
// within one path segment: "1.0/b" becomes "1.0%2Fb".
std::string url_encode(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Room for "%", two hex digits and the terminating zero.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// Walks the text one sequence at a time: the lead byte gives the number of continuation bytes, and
// each of those must start with the bits 10. For "ă" (C4 83), C4 >> 5 is 6, so one byte follows,
// and 83 >> 6 is 2, so it fits.
bool valid_utf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // 9 marks a byte that cannot begin a sequence, such as a stray continuation byte.
        const std::size_t extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xe ? 2 : (c >> 3) == 0x1e ? 3 : 9;
        // The second test catches a sequence cut off by the end of the text: a lone C4 has i = 0,
        // extra = 1 and size 1, so it fails before s[i + 1] is read.
        if (extra == 9 || i + extra >= s.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
        i += extra + 1;
    }
    return true;
}

// Takes seconds since the epoch and drops the fraction. gmtime_r fills a local struct, whereas
// gmtime would share one buffer between the request threads.
std::string utc_stamp(double now) {
    const std::time_t t = static_cast<std::time_t>(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// nullopt means the file could not be opened; an empty file gives an empty string. The whole
// content is held in memory.
std::optional<std::string> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The connection of the request being handled, found by its two port numbers.
// Used only to drop a connection on purpose when a test asks for it.
int find_connection_socket(const httplib::Request& req) {
    // Linux lists the process's open descriptors here as numbered entries. The names "." and ".."
    // are not numbers and fall out at the strtol check.
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0') continue;
        sockaddr_storage local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        // Fails for descriptors that are not sockets, such as the database file or the log;
        // getpeername then drops sockets without a peer, such as the listening one.
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
        if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
        auto port_of = [](const sockaddr_storage& a) -> int {
            if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
            if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
            return -1;
        };
        if (port_of(local) == req.local_port && port_of(peer) == req.remote_port) {
            found = static_cast<int>(fd);
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace

// These are the names routes() passes to endpoint(), which hands them to take_fault(). Keep both
// places in step when adding or renaming a route. The catch-all route uses an empty name and is
// left out.
const std::vector<std::string>& fault_endpoint_names() {
    static const std::vector<std::string> names = {
        "tracker_auth.php",     "tracker_job.php",        "tracker_status.php",
        "tracker_live.php",     "tracker_speed_infraction.php", "tracker_version.php",
        "tracker_online_drivers.php", "downloads",         "translate_tts",
        "recognize",
    };
    return names;
}

// Handlers reach everything through a raw pointer to this object, so the listening thread must be
// joined before it goes away. The destructor of StandinServer sees to that.
struct StandinServer::Impl {
    ServerConfig cfg;
    // Null until start() creates it, which happens before the first request can arrive.
    std::unique_ptr<Store> store;
    httplib::Server http;
    std::thread thread;
    // 0 until start() has bound a port. It is written before the listening thread begins, so
    // handlers can read it without a lock.
    int bound_port = 0;
    // Set by stop() on one thread and polled by delayed requests on others, hence atomic.
    std::atomic<bool> stopping{false};

    // The replaceable clock, used for tokens, presence and log stamps. Durations are measured with
    // steady_clock instead, so a changed clock does not distort them.
    double now() const { return cfg.now(); }

    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // Every endpoint goes through here: injected faults first, then the endpoint, then the log line.
    Handler endpoint(const std::string& name, Handler fn) {
        // name and fn are captured by value because the returned handler lives as long as the
        // server, long after this call. Several threads may run it at once.
        return [this, name, fn = std::move(fn)](const httplib::Request& req, httplib::Response& res) {
            const auto started = std::chrono::steady_clock::now();
            t_note = {};
            bool dropped = false;
            try {
                // Taken inside the try block so that a failing store also ends in a 500 and a log
                // line.
                std::optional<Fault> fault = store->take_fault(name);
                // A delay can be combined with any other fault. On its own it only postpones the
                // normal answer; together with another one, the log names the later fault.
                if (fault && fault->delay_ms > 0) {
                    t_note.fault = "delay";
                    // Measured from the start of the request. A delay_ms of 500000 is cut to
                    // 120000.
                    const auto until = started + std::chrono::milliseconds(std::min(fault->delay_ms, MAX_FAULT_DELAY_MS));
                    // Sleeps in 20 ms slices rather than all at once, so stop() does not have to
                    // wait out a long delay.
                    while (!stopping && std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                // When a fault asks for several things, drop wins over malformed, and malformed
                // over a plain status. In each of these cases the handler does not run, so nothing
                // is stored.
                if (fault && fault->drop) {
                    t_note.fault = "drop";
                    const int fd = find_connection_socket(req);
                    // Shut down, not closed: the descriptor belongs to the HTTP library, which
                    // closes it itself. Closing it here could make the library later close a
                    // reused number that belongs to another connection.
                    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
                    dropped = true;
                    // Reaches the client only when no matching socket was found.
                    res.status = 500;
                } else if (fault && fault->malformed) {
                    t_note.fault = "malformed";
                    res.status = fault->status > 0 ? fault->status : 200;
                    // The default body breaks off after a colon, so it cannot be parsed, yet by
                    // default it comes with status 200. This exercises clients that look at the
                    // status alone.
                    res.set_content(fault->body.value_or("{\"status\": \"success\", \"license_points\": "),
                                    "application/json; charset=utf-8");
                } else if (fault && fault->status > 0) {
                    t_note.fault = "status";
                    res.status = fault->status;
                    if (fault->body) res.set_content(*fault->body, "application/json; charset=utf-8");
                } else {
                    fn(req, res);
                }
            } catch (const BadRequest& e) {
                // Has to stand before the std::exception handler, which would otherwise catch
                // BadRequest too and answer 500.
                send_error(res, 400, "bad_request", std::string("Cerere invalidă: ") + e.what() + ".");
            } catch (const std::exception& e) {
                // The details go to the log only; the client gets a general message.
                log_line(std::string("error in ") + name + ": " + e.what());
                send_error(res, 500, "internal_error", "Eroare internă a serverului.");
            }
            // Includes any injected delay, since the start was taken before it.
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            // The path is chosen by the client, so it is made printable as well. After the time
            // and address, a line may read "POST /tracker_job.php 200 12ms user=driver1
            // fault=delay".
            std::string line = utc_stamp(now()) + " " + req.remote_addr + " " + req.method + " " + printable(req.path, 200) +
                               " " + (dropped ? std::string("dropped") : std::to_string(res.status)) + " " +
                               std::to_string(ms.count()) + "ms";
            if (!t_note.user.empty()) line += " user=" + t_note.user;
            if (!t_note.fault.empty()) line += " fault=" + t_note.fault;
            log_line(line);
        };
    }

    void log_line(const std::string& line) const {
        // The callback is optional. Request threads call it concurrently, so it must cope with
        // that.
        if (cfg.log) cfg.log(line);
    }

    // The base for links given to clients. Trailing slashes are removed because version() appends
    // a path that begins with one.
    std::string public_base() const {
        if (!cfg.public_url.empty()) {
            std::string b = cfg.public_url;
            while (!b.empty() && b.back() == '/') b.pop_back();
            return b;
        }
        // Uses the bound port rather than cfg.port, which may be 0 for "any free port".
        return "http://" + cfg.host + ":" + std::to_string(bound_port);
    }

    // --- shared rules -------------------------------------------------------------------------

    // true when maintenance is on; the reply is then written.
    bool maintenance(httplib::Response& res) {
        // Only the exact value "on" switches maintenance on; a missing setting or any other text
        // means off.
        if (store->setting(SETTING_MAINTENANCE).value_or("") != "on") return false;
        send_json(res, 503,
                  json{{"status", "maintenance"},
                       {"code", "tracker_maintenance"},
                       {"message", store->setting(SETTING_MAINTENANCE_MESSAGE).value_or(DEFAULT_MAINTENANCE_MESSAGE)}});
        return true;
    }

    // The driver the request speaks for: a valid bearer token (header, else the body's "token"),
    // else a valid user name and password from the body.
    std::optional<Driver> authenticate(const httplib::Request& req, const json* body) {
        std::string token = bearer_token(req);
        // body is null for requests without a JSON body, which can then identify themselves only
        // through the header.
        if (token.empty() && body) token = text_or(*body, "token");
        // A token the store does not accept is not refused here: the request may still succeed
        // with the user name and password it carries.
        if (!token.empty()) {
            if (auto d = store->driver_for_token(token, now())) {
                t_note.user = printable(d->username);
                return d;
            }
        }
        if (body) {
            const std::string user = text_or(*body, "username");
            const std::string pass = text_or(*body, "password");
            // Both are required, so an empty password is never passed to the store for checking.
            if (!user.empty() && !pass.empty()) return store->check_password(user, pass);
        }
        return std::nullopt;
    }

    void send_unauthorized(httplib::Response& res) {
        send_error(res, 401, "unauthorized", "Sesiune invalidă: autentifică-te din nou în tracker.");
    }

    // true when the driver may not use the tracker; the sanction reply is then written.
    bool sanctioned(const Driver& d, httplib::Response& res) {
        const Access access = access_of(d.status, d.licence.points, d.sanction_message);
        if (access.allowed) return false;
        // Clears the driver's presence as soon as access is refused, rather than leaving the last
        // report in place.
        store->remove_presence(d.id);
        // license_status says "suspended" for that one code only. Other refusals keep "active"
        // there and show in code and can_access_tracker.
        send_json(res, 403,
                  json{{"status", "error"},
                       {"code", access.code},
                       {"message", access.message},
                       {"can_access_tracker", false},
                       {"license_status", access.code == "license_suspended" ? "suspended" : "active"},
                       {"license_points", d.licence.points},
                       {"clean_recovery_km", d.licence.clean_km},
                       {"is_staff", d.is_staff},
                       {"rank", d.rank}});
        return true;
    }

    // --- endpoints ----------------------------------------------------------------------------

    void sign_in(const json& body, httplib::Response& res) {
        // Read before the maintenance check, so a wrongly typed member gives a 400 even during
        // maintenance. After that the order is 503 for maintenance, 400 for missing credentials,
        // 401 for wrong ones and 403 for a sanction.
        const std::string user = text_or(body, "username");
        const std::string pass = text_or(body, "password");
        if (maintenance(res)) return;
        if (user.empty() || pass.empty()) {
            send_error(res, 400, "missing_credentials", "Introdu utilizatorul și parola contului.");
            return;
        }
        const auto driver = store->check_password(user, pass);
        if (!driver) {
            send_error(res, 401, "invalid_credentials", "Utilizator sau parolă greșită.");
            return;
        }
        t_note.user = printable(driver->username);
        if (sanctioned(*driver, res)) return;
        // Issued only after the sanction check, so a refused driver receives no token.
        const std::string token = store->issue_token(driver->id, now());
        const auto& lic = driver->licence;
        // Points and recovery distance appear both under "license" and at the top level, and both
        // must come from the same licence.
        send_json(res, 200,
                  json{{"status", "success"},
                       {"message", "Bine ai revenit, @" + driver->username + "!"},
                       {"token", token},
                       {"license",
                        {{"number", driver->license_number}, {"points", lic.points}, {"clean_recovery_km", lic.clean_km}}},
                       {"license_number", driver->license_number},
                       {"license_points", lic.points},
                       {"clean_recovery_km", lic.clean_km},
                       {"driver", {{"username", driver->username}, {"driver_code", driver->license_number}}},
                       {"is_staff", driver->is_staff},
                       {"rank", driver->rank}});
    }

    void auth(const httplib::Request& req, httplib::Response& res) { sign_in(parse_object(req), res); }

    void job(const httplib::Request& req, httplib::Response& res) {
        const json body = parse_object(req);
        // The presence of the key decides, not its value: a body without "origin" is a sign-in,
        // while "origin": null is treated as a job and refused further down.
        if (!body.contains("origin")) {
            sign_in(body, res);  // the tracker's sign-in fallback
            return;
        }
        if (maintenance(res)) return;
        const auto driver = authenticate(req, &body);
        if (!driver) return send_unauthorized(res);
        if (sanctioned(*driver, res)) return;

        const std::string origin = text_or(body, "origin");
        const std::string destination = text_or(body, "destination");
        if (origin.empty() || destination.empty()) throw BadRequest("\"origin\" și \"destination\" sunt obligatorii");
        // A missing distance counts as 0 km.
        const double distance = opt_number(body, "distance").value_or(0.0);
        if (distance < 0.0 || distance > 100000.0) throw BadRequest("\"distance\" este în afara limitelor");
        const double max_speed = opt_number(body, "max_speed").value_or(0.0);
        const bool disqualified = opt_flag(body, "disqualified").value_or(false);
        // The results are dropped on purpose: these calls only refuse wrong types with a 400. The
        // values themselves stay in the stored body.
        opt_number(body, "earnings");
        opt_number(body, "damage");
        opt_text(body, "cargo");
        const std::optional<std::string> job_sig = once_key(body, "job_sig");

        json reply;
        int status = 200;
        // Lookup, credit and insert belong in one transaction. Done separately, two copies of a
        // report could each find no earlier one and both be credited.
        store->transaction([&] {
            if (job_sig) {
                if (auto done = store->find_job(driver->id, *job_sig)) {
                    // Already counted: the first verdict with the licence as it stands now (it may
                    // have changed since), and nothing credited again.
                    const Driver fresh = *store->find_driver(driver->username);
                    // Status and message come from the stored reply, so a job rejected the first
                    // time stays rejected when it is sent again.
                    reply = json::parse(done->reply_json);
                    reply["license_points"] = fresh.licence.points;
                    reply["clean_recovery_km"] = fresh.licence.clean_km;
                    reply["awarded_points"] = 0;
                    reply["duplicate"] = true;
                    // Leaves only the lambda; the reply is still sent below.
                    return;
                }
            }
            // Read again inside the transaction, because the licence may have changed since
            // authentication. Crediting the older copy would overwrite that change.
            const Driver fresh = *store->find_driver(driver->username);
            const std::string route = origin + " ➔ " + destination;
            char km[32];
            // Truncated first because "%.0f" rounds: 149.9 is shown as 149, not 150. The credit is
            // calculated from the full distance.
            std::snprintf(km, sizeof km, "%.0f", std::trunc(distance));
            // A rejected job leaves the licence alone but is still recorded below, so a resend
            // gets the same verdict.
            if (job_rejected(disqualified, max_speed)) {
                char speed[32];
                std::snprintf(speed, sizeof speed, "%.1f", max_speed);
                reply = json{{"status", "rejected"},
                             {"message", "Cursa " + route + " a fost respinsă: viteză maximă " + speed +
                                             " km/h (limita companiei este 95 km/h)."},
                             {"license_points", fresh.licence.points},
                             {"clean_recovery_km", fresh.licence.clean_km},
                             {"awarded_points", 0},
                             {"license_status", "active"},
                             {"can_access_tracker", true}};
            } else {
                // The stored licence and the figures in the reply both come from credit.after, so
                // they cannot differ.
                const JobCredit credit = credit_clean_km(fresh.licence, distance);
                store->set_licence(fresh.id, credit.after);
                reply = json{{"status", "success"},
                             {"message", "Cursa " + route + " (" + km + " km) a fost validată și creditată."},
                             {"license_points", credit.after.points},
                             {"clean_recovery_km", credit.after.clean_km},
                             {"awarded_points", credit.awarded_points},
                             {"license_status", "active"},
                             {"can_access_tracker", true}};
            }
            // Runs for both verdicts. The reply text saved here is what a resend with the same
            // signature parses above; a job without a signature has nothing to match and counts
            // every time.
            store->insert_job(driver->id, job_sig, body_to_store(body), reply["status"].get<std::string>(), reply.dump(),
                              now());
        });
        // Sent after the transaction, so a failure inside it becomes a 500 instead of a success
        // for something that was not saved.
        send_json(res, status, reply);
    }

    void speed_infraction(const httplib::Request& req, httplib::Response& res) {
        const json body = parse_object(req);
        if (maintenance(res)) return;
        const auto driver = authenticate(req, &body);
        if (!driver) return send_unauthorized(res);
        if (sanctioned(*driver, res)) return;
        const auto speed = opt_number(body, "speed");
        if (!speed || *speed < 0.0) throw BadRequest("\"speed\" este obligatoriu");
        // Type checks only, as in job().
        opt_text(body, "origin");
        opt_text(body, "destination");
        opt_text(body, "cargo");
        const std::optional<std::string> infraction_sig = once_key(body, "infraction_sig");
        InfractionResult result;
        bool repeated = false;
        store->transaction([&] {
            const Driver fresh = *store->find_driver(driver->username);
            // The signature is looked up together with the driver, and within the same transaction
            // as the deduction, for the reason given in job().
            if (infraction_sig && store->has_infraction(fresh.id, *infraction_sig)) {
                // A resent report: answered like the first, deducted once.
                repeated = true;
                // Nothing deducted and not suspended: the code below then picks the "already
                // recorded" message and reports the current points.
                result = InfractionResult{fresh.licence, 0, false};
                return;
            }
            // The deduction is worked out from the licence alone; the speed is only recorded and
            // quoted in the message.
            result = apply_infraction(fresh.licence);
            store->set_licence(fresh.id, result.after);
            store->insert_infraction(fresh.id, infraction_sig, *speed, body_to_store(body), result.deducted, now());
        });
        char speed_text[32];
        std::snprintf(speed_text, sizeof speed_text, "%.1f", *speed);
        std::string message;
        if (result.suspended)
            message = "Permisul tău a ajuns la 0 puncte și a fost suspendat.";
        else if (repeated)
            message = "Abatere de viteză deja înregistrată (" + std::string(speed_text) + " km/h): nicio deducere nouă.";
        else
            message = "Abatere de viteză înregistrată (" + std::string(speed_text) + " km/h): -" +
                      std::to_string(result.deducted) + " puncte.";
        // Sent with status 200 even when this report suspends the licence: the report was
        // accepted, and the body tells the client that access has ended.
        json reply{{"status", result.suspended ? "license_suspended" : "success"},
                   {"message", message},
                   {"license_points", result.after.points},
                   {"deducted", result.deducted},
                   {"license_status", result.suspended ? "suspended" : "active"},
                   {"can_access_tracker", !result.suspended}};
        if (result.suspended) reply["code"] = "license_suspended";
        send_json(res, 200, reply);
    }

    void status(const httplib::Request& req, httplib::Response& res) {
        const json body = parse_object(req);
        if (maintenance(res)) return;
        const auto driver = authenticate(req, &body);
        if (!driver) return send_unauthorized(res);
        if (sanctioned(*driver, res)) return;
        // Any other action, or none, counts as a sign of life and updates the status.
        if (text_or(body, "action") == "offline") {
            store->remove_presence(driver->id);
            send_json(res, 200, json{{"status", "success"}});
            return;
        }
        // A missing flag means not in game here, whereas live() assumes the opposite. The default
        // game mode follows the flag.
        const bool in_game = opt_flag(body, "is_in_game").value_or(false);
        store->touch_status(driver->id, in_game, text_or(body, "game_mode", in_game ? "Singleplayer" : "Standby"),
                            text_or(body, "server_name"), now());
        send_json(res, 200,
                  json{{"status", "success"},
                       {"can_access_tracker", true},
                       {"license_points", driver->licence.points},
                       {"license_number", driver->license_number},
                       {"clean_recovery_km", driver->licence.clean_km},
                       {"is_staff", driver->is_staff},
                       {"rank", driver->rank}});
    }

    void live(const httplib::Request& req, httplib::Response& res) {
        const json body = parse_object(req);
        if (maintenance(res)) return;
        const auto driver = authenticate(req, &body);
        if (!driver) return send_unauthorized(res);
        if (sanctioned(*driver, res)) return;
        Presence p;
        p.is_in_game = opt_flag(body, "is_in_game").value_or(true);
        p.game_mode = text_or(body, "game_mode", "Singleplayer");
        p.server_name = text_or(body, "server_name");
        // Clamped before the conversion, because casting a double beyond the range of long long is
        // undefined. 88.7 becomes 88, and 1e300 becomes 1000000.
        p.speed = static_cast<long long>(std::trunc(std::clamp(opt_number(body, "speed").value_or(0.0), -1e6, 1e6)));
        p.truck_name = text_or(body, "truck_name");
        p.cargo_name = text_or(body, "cargo_name");
        p.origin_city = text_or(body, "origin_city");
        p.destination_city = text_or(body, "destination_city");
        p.job_progress = opt_number(body, "job_progress").value_or(0.0);
        // The position stays optional, so "not reported" remains distinct from the coordinate 0.
        p.pos_x = opt_number(body, "pos_x");
        p.pos_z = opt_number(body, "pos_z");
        p.heading = opt_number(body, "heading").value_or(0.0);
        p.is_paused = opt_flag(body, "is_paused").value_or(false);
        // Checked for type only; these values are not put into the presence record.
        opt_number(body, "engine_rpm");
        opt_number(body, "gear");
        opt_number(body, "fuel_level");
        opt_number(body, "truck_damage");
        store->touch_presence(driver->id, p, now());
        send_json(res, 200,
                  json{{"status", "success"},
                       {"driver_points", driver->licence.points},
                       {"clean_recovery_km", driver->licence.clean_km}});
    }

    void online_drivers(const httplib::Request& req, httplib::Response& res) {
        // A GET without a body, so only the bearer header can identify the driver.
        const auto driver = authenticate(req, nullptr);
        if (!driver) return send_unauthorized(res);
        // One reading for the whole reply, so the selection and every last_seen_sec refer to the
        // same moment.
        const double t = now();
        json drivers = json::array();
        for (const auto& o : store->online_drivers(t)) {
            const auto& p = o.presence;
            // is_moving needs a speed of at least 1, and live() has already truncated it, so 0.9
            // counts as standing. last_seen_sec rounds down, 12.8 to 12, and is held at 0 when a
            // presence is newer than t.
            drivers.push_back(json{{"username", o.username},
                                   {"driver_code", o.driver_code},
                                   {"is_in_game", p.is_in_game},
                                   {"is_moving", p.is_in_game && p.speed >= 1},
                                   {"speed", p.speed},
                                   {"game_mode", p.game_mode},
                                   {"truck_name", p.truck_name.empty() ? "Camion Flotă" : p.truck_name},
                                   {"server_name", p.server_name},
                                   {"origin_city", p.origin_city},
                                   {"destination_city", p.destination_city},
                                   {"cargo_name", p.cargo_name},
                                   {"job_progress", p.job_progress},
                                   {"last_seen_sec", static_cast<long long>(std::max(0.0, std::floor(t - o.last_seen)))}});
        }
        send_json(res, 200, json{{"status", "success"}, {"total_online", drivers.size()}, {"drivers", drivers}});
    }

    void version(const httplib::Request&, httplib::Response& res) {
        const auto v = store->latest_version();
        // With nothing published the reply is still a success, only without the version fields.
        if (!v) {
            send_json(res, 200, json{{"status", "success"}});
            return;
        }
        // Must match the download route: two segments, version and file name, each encoded
        // separately.
        const std::string url = public_base() + "/downloads/" + url_encode(v->version) + "/" + url_encode(v->file_name);
        send_json(res, 200,
                  json{{"status", "success"},
                       {"latest_version", v->version},
                       {"download_url", url},
                       {"download_exe_url", url},
                       {"changelog_text", v->changelog.empty() ? "Îmbunătățiri de performanță și interfață." : v->changelog}});
    }

    void download(const httplib::Request& req, httplib::Response& res) {
        // Only files recorded by "version publish" are served; the address never names a path.
        const std::string version = req.matches[2];
        const std::string name = req.matches[3];
        const auto v = store->find_version(version);
        std::optional<std::filesystem::path> file;
        if (v && name == v->file_name) file = v->file;
        // The signature is expected beside the recorded file, under the same path plus ".sig", and
        // is offered only if the record says it exists.
        if (v && v->has_signature && name == v->file_name + ".sig") file = v->file.string() + ".sig";
        // A recorded file that cannot be opened ends in the same 404 as an unknown name.
        std::optional<std::string> data = file ? read_file(*file) : std::nullopt;
        if (!data) {
            send_error(res, 404, "not_found", "Fișierul nu există.");
            return;
        }
        res.status = 200;
        res.set_content(std::move(*data), "application/octet-stream");
    }

    void tts(const httplib::Request& req, httplib::Response& res) {
        const std::string text = req.get_param_value("q");
        const std::string lang = req.get_param_value("tl");
        // The encoding may be left out, but if given it must be exactly "UTF-8".
        const std::string encoding = req.has_param("ie") ? req.get_param_value("ie") : "UTF-8";
        if (lang != "ro") throw BadRequest("only tl=ro is spoken here");
        if (encoding != "UTF-8") throw BadRequest("only ie=UTF-8 is accepted");
        // Rejects text that is missing or only whitespace. All checks come before synthesis, so a
        // bad request does not start that work.
        if (text.find_first_not_of(" \t\r\n") == std::string::npos) throw BadRequest("q is empty");
        if (text.size() > MAX_TTS_TEXT) throw BadRequest("q is too long");
        if (!valid_utf8(text)) throw BadRequest("q is not UTF-8");
        SynthResult audio = synthesize_mp3(text, cfg.speech);
        // No audio means synthesis failed. The reason goes to the log, and the client gets a fixed
        // text.
        if (!audio.mp3) {
            log_line("speech synthesis failed: " + audio.error);
            res.status = 500;
            res.set_content("speech synthesis failed", "text/plain");
            return;
        }
        res.status = 200;
        res.set_content(std::move(*audio.mp3), "audio/mpeg");
    }

    void recognize(const httplib::Request& req, httplib::Response& res) {
        const auto key = store->setting(SETTING_STT_KEY);
        // The key is compared only when a non-empty one is configured.
        if (key && !key->empty() && req.get_param_value("key") != *key) {
            send_json(res, 403, json{{"error", {{"code", 403}, {"message", "The request is missing a valid API key."}}}});
            return;
        }
        if (req.get_param_value("output") != "json") throw BadRequest("output must be json");
        if (req.get_param_value("lang").empty()) throw BadRequest("lang is missing");
        const std::string type = req.get_header_value("Content-Type");
        // A prefix test, because the sample rate follows the type as a parameter.
        if (type.rfind("audio/x-flac", 0) != 0) throw BadRequest("Content-Type must be audio/x-flac");
        const auto rate_at = type.find("rate=");
        // The 5 skips "rate=". From "audio/x-flac; rate=16000" strtol reads 16000; without digits
        // it returns 0, which the range check refuses.
        long rate = rate_at == std::string::npos ? 0 : std::strtol(type.c_str() + rate_at + 5, nullptr, 10);
        if (rate < 1000 || rate > 192000) throw BadRequest("Content-Type needs rate=<hz>");
        if (req.body.size() > MAX_AUDIO_BODY) throw BadRequest("audio is too large");
        // A FLAC stream opens with these four bytes. The audio is not decoded: the transcript
        // comes from a setting, whatever was recorded.
        if (req.body.size() < 4 || req.body.compare(0, 4, "fLaC") != 0) throw BadRequest("body is not FLAC audio");
        const std::string transcript = store->setting(SETTING_STT_TRANSCRIPT).value_or("");
        // The service's form: one JSON object per line, an empty result first.
        std::string out = "{\"result\":[]}\n";
        // With no transcript set, the client receives just the empty result, as when nothing was
        // understood.
        if (!transcript.empty()) {
            json line{{"result",
                       json::array({json{{"alternative", json::array({json{{"transcript", transcript}, {"confidence", 0.92}}})},
                                         {"final", true}}})},
                      {"result_index", 0}};
            out += line.dump() + "\n";
        }
        res.status = 200;
        res.set_content(out, "application/json; charset=utf-8");
    }

    void routes() {
        using Self = Impl;
        // Turns a member function into a plain handler bound to this object, so endpoint() can
        // wrap it.
        auto bind = [this](void (Self::*m)(const httplib::Request&, httplib::Response&)) {
            return [this, m](const httplib::Request& q, httplib::Response& r) { (this->*m)(q, r); };
        };
        // The tracker and download addresses work with or without "/api". The parentheses around
        // it form a capture group, which download() counts on when it picks its own.
        http.Post(R"((/api)?/tracker_auth\.php)", endpoint("tracker_auth.php", bind(&Self::auth)));
        http.Post(R"((/api)?/tracker_job\.php)", endpoint("tracker_job.php", bind(&Self::job)));
        http.Post(R"((/api)?/tracker_status\.php)", endpoint("tracker_status.php", bind(&Self::status)));
        http.Post(R"((/api)?/tracker_live\.php)", endpoint("tracker_live.php", bind(&Self::live)));
        http.Post(R"((/api)?/tracker_speed_infraction\.php)",
                  endpoint("tracker_speed_infraction.php", bind(&Self::speed_infraction)));
        http.Get(R"((/api)?/tracker_version\.php)", endpoint("tracker_version.php", bind(&Self::version)));
        http.Get(R"((/api)?/tracker_online_drivers\.php)",
                 endpoint("tracker_online_drivers.php", bind(&Self::online_drivers)));
        http.Get(R"((/api)?/downloads/([^/]+)/([^/]+))", endpoint("downloads", bind(&Self::download)));
        http.Get("/translate_tts", endpoint("translate_tts", bind(&Self::tts)));
        http.Post("/speech-api/v2/recognize", endpoint("recognize", bind(&Self::recognize)));
        auto not_found = endpoint("", [](const httplib::Request&, httplib::Response& res) {
            send_error(res, 404, "not_found", "Adresă necunoscută.");
        });
        // The library tries patterns in the order they were registered, so these catch-alls must
        // stay last or they would hide every route added after them. Going through endpoint() gets
        // unknown addresses logged too.
        http.Get(".*", not_found);
        http.Post(".*", not_found);
    }
};

StandinServer::StandinServer(ServerConfig config) : m(std::make_unique<Impl>()) {
    m->cfg = std::move(config);
    // Wall-clock time by default, because the values are formatted as dates. A caller can supply
    // its own clock to control time.
    if (!m->cfg.now)
        m->cfg.now = [] {
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        };
}

// Destroying a std::thread that is still joinable ends the process, so the listener is stopped and
// joined first.
StandinServer::~StandinServer() {
    stop();
    wait();
}

// Call it once per object. The port is bound on the caller's thread, so a port in use is thrown to
// the caller; only listening moves to the new thread. If any step throws, no thread has been
// started.
void StandinServer::start() {
    // A dropped connection makes the next write fail; that must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    if (m->cfg.database.empty()) throw std::runtime_error("no database file given");
    m->store = std::make_unique<Store>(m->cfg.database);
    m->http.set_payload_max_length(MAX_AUDIO_BODY + 1024);
    // The library's default also sets SO_REUSEPORT, which lets a second server bind the same
    // port and silently take half the requests. Only SO_REUSEADDR (quick restarts).
    m->http.set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Registered before listening begins, since request threads read the route list without a
    // lock.
    m->routes();
    if (m->cfg.port < 0 || m->cfg.port > 65535) throw std::runtime_error("port must be 0-65535");
    // Port 0 lets the system choose a free port, which is kept so that port() and base_url() can
    // report it.
    if (m->cfg.port == 0) {
        m->bound_port = m->http.bind_to_any_port(m->cfg.host);
        if (m->bound_port <= 0) throw std::runtime_error("cannot listen on " + m->cfg.host);
    } else {
        if (!m->http.bind_to_port(m->cfg.host, m->cfg.port))
            throw std::runtime_error("cannot listen on " + m->cfg.host + ":" + std::to_string(m->cfg.port) +
                                     " (in use, or not an address of this machine)");
        m->bound_port = m->cfg.port;
    }
    // Written only after binding, when the number is final, so a process waiting for the file
    // learns the real port even if 0 was asked for.
    if (!m->cfg.port_file.empty() &&
        !shared::write_file_atomic(m->cfg.port_file, std::to_string(m->bound_port) + "\n"))
        throw std::runtime_error("cannot write the port file " + m->cfg.port_file.string());
    // listen_after_bind() blocks until the server is stopped, hence its own thread. The lambda
    // holds this, so the object must stay in place while the thread runs.
    m->thread = std::thread([this] { m->http.listen_after_bind(); });
}

int StandinServer::port() const { return m->bound_port; }

// The address the server listens on; public_base() is the one that honours public_url.
std::string StandinServer::base_url() const { return "http://" + m->cfg.host + ":" + std::to_string(m->bound_port); }

void StandinServer::stop() {
    // Set before the library is stopped, so requests waiting in an injected delay finish within
    // about 20 ms and do not hold up the shutdown.
    m->stopping = true;
    m->http.stop();
}

// Blocks until the listening thread ends, which normally takes a stop() from another thread. It
// returns at once if start() never ran or the thread has already been joined.
void StandinServer::wait() {
    if (m->thread.joinable()) m->thread.join();
}

}  // namespace calvora::tools::standin
