#include "calvora/standin/standin_cli.h"

#include <sodium.h>
#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "calvora/shared/atomic_file.h"
#include "calvora/standin/standin_server.h"
#include "calvora/standin/standin_store.h"

namespace calvora::tools::standin {

namespace {

// A type of its own lets run_cli answer wrong usage with exit code 2 and a hint, while other
// exceptions give 1. It derives from std::exception, so its handler has to come before the general
// one.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "--help" or "-h" where a command, an argument or an option is expected.
struct HelpRequest {};

bool is_help_flag(const std::string& arg) { return arg == "--help" || arg == "-h"; }

// Arguments left to read, with the option helpers every command uses.
class Args {
public:
    explicit Args(std::vector<std::string> a) : m_args(std::move(a)) {}
    bool empty() const { return m_pos >= m_args.size(); }
    // Takes the next positional word; `what` completes the "missing ..." message. Help is tested
    // before the position moves, so "driver --help" prints the usage instead of looking for a
    // command of that name.
    std::string next(const char* what) {
        if (empty()) throw UsageError(std::string("missing ") + what);
        if (is_help_flag(m_args[m_pos])) throw HelpRequest{};
        return m_args[m_pos++];
    }
    // Looks at the next word without using it up and without testing for help; "fault clear" uses
    // this to tell an endpoint from "--all" or nothing.
    std::optional<std::string> peek() const {
        return empty() ? std::nullopt : std::optional<std::string>(m_args[m_pos]);
    }
    // Options may follow the positional arguments in any order.
    template <typename F>
    void options(F&& on_option) {
        while (!empty()) {
            // The position moves past the option before the callback runs, so a value() call
            // inside the callback reads the word after it. For "--points 5", opt is "--points" and
            // value() returns "5".
            const std::string opt = m_args[m_pos++];
            if (is_help_flag(opt)) throw HelpRequest{};
            if (opt.rfind("--", 0) != 0) throw UsageError("unexpected argument '" + opt + "'");
            // A callback returns false for a name it does not know. A command without options
            // passes one that always returns false, which still rejects stray words and honours
            // --help.
            if (!on_option(opt)) throw UsageError("unknown option " + opt);
        }
    }
    // An option's value is taken as written, "help" and "--help" included.
    std::string value(const std::string& opt) {
        if (empty()) throw UsageError(opt + " needs a value");
        return m_args[m_pos++];
    }

private:
    std::vector<std::string> m_args;
    std::size_t m_pos = 0;
};

int to_int(const std::string& text, const std::string& what, int lo, int hi) {
    int v = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character that does not fit, so the pointer check rejects
    // "80a" as well as "8.5". Empty text and numbers too large for int come back as an error code;
    // both limits are inclusive.
    if (ec != std::errc() || p != text.data() + text.size() || v < lo || v > hi)
        throw UsageError(what + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                         ", not '" + text + "'");
    return v;
}

double to_km(const std::string& text) {
    try {
        std::size_t used = 0;
        const double v = std::stod(text, &used);
        // `used` must cover the whole text, which rejects "12km". The comparisons also turn away
        // "nan", for which each is false, and "inf", which is not below the limit.
        if (used == text.size() && v >= 0.0 && v < 1e7) return v;
    } catch (const std::exception&) {
    }
    // Reached both when stod throws and when the value is refused above, so either case gives the
    // same usage error.
    throw UsageError("--clean-km must be a number of kilometres, not '" + text + "'");
}

// Serves both password options: --password takes the next word, the other reads one line from the
// input stream. With no input at all the result is an empty string.
std::string read_password(Args& a, const std::string& opt, std::istream& in) {
    if (opt == "--password") return a.value(opt);
    std::string line;
    std::getline(in, line);
    // getline drops only the newline, so a line that ends in CR LF would otherwise leave a
    // carriage return in the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Seconds since the system clock's epoch, with fractions; "version publish" stores this as the
// publishing time.
double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string read_whole(const std::filesystem::path& p) {
    // Binary mode keeps the bytes unchanged, which matters because the same data is signed and
    // copied. An empty file gives an empty string, not an error.
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool valid_version_text(const std::string& v) {
    if (v.empty() || v.size() > 40) return false;
    // isalnum is undefined for negative values, and a plain char may be negative for bytes above
    // 127, hence unsigned char.
    for (unsigned char c : v)
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
    return true;
}

void ensure_sodium() {
    // sodium_init returns 1 when the library is already set up, so repeated calls are fine and
    // only a negative result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

// --- commands ------------------------------------------------------------------------------

int cmd_driver(Args& a, const std::filesystem::path& db, CliIo& io) {
    const std::string sub = a.next("driver command (add, ban, suspend, restore, points, password, list)");
    if (sub == "list") {
        // Parsing ends before the store is opened, here and in the other commands, so a mistyped
        // option does not create a database file.
        a.options([](const std::string&) { return false; });
        Store store(db);
        for (const auto& d : store.list_drivers()) {
            io.out << d.username << "\t" << d.license_number << "\t" << d.licence.points << " pct\t" << std::fixed
                   << std::setprecision(1) << d.licence.clean_km << " km\t" << to_string(d.status)
                   << (d.is_staff ? "\tstaff" : "") << "\n";
        }
        return 0;
    }
    const std::string name = a.next("driver name");
    if (sub == "add") {
        NewDriver nd;
        nd.username = name;
        // Tells a missing password option from one whose value is empty, which nd.password alone
        // could not show.
        bool have_password = false;
        a.options([&](const std::string& opt) {
            if (opt == "--password" || opt == "--password-stdin") {
                nd.password = read_password(a, opt, io.in);
                have_password = true;
            } else if (opt == "--points") {
                nd.points = to_int(a.value(opt), "--points", 0, FULL_POINTS);
            } else if (opt == "--clean-km") {
                nd.clean_km = to_km(a.value(opt));
            } else if (opt == "--license") {
                nd.license_number = a.value(opt);
            } else if (opt == "--staff") {
                nd.is_staff = true;
            } else if (opt == "--rank") {
                nd.rank = a.value(opt);
            } else {
                return false;
            }
            return true;
        });
        if (!have_password) throw UsageError("driver add needs --password or --password-stdin");
        Store store(db);
        const Driver d = store.add_driver(nd);
        io.out << "added driver " << d.username << " (" << d.license_number << ", " << d.licence.points << " pct)\n";
        return 0;
    }
    if (sub == "ban" || sub == "suspend") {
        // Stays empty without --message; access_of answers an empty sanction message with its own
        // default text.
        std::string message;
        a.options([&](const std::string& opt) {
            if (opt != "--message") return false;
            message = a.value(opt);
            return true;
        });
        Store store(db);
        store.set_status(name, sub == "ban" ? DriverStatus::banned : DriverStatus::suspended, message);
        io.out << (sub == "ban" ? "banned " : "suspended ") << name << "\n";
        return 0;
    }
    if (sub == "restore") {
        a.options([](const std::string&) { return false; });
        Store store(db);
        // The empty message replaces that of the earlier sanction. No points are passed here, and
        // access_of still refuses a driver at 0 points, so such a driver also needs "driver
        // points".
        store.set_status(name, DriverStatus::active, "");
        io.out << "restored " << name << "\n";
        return 0;
    }
    if (sub == "points") {
        const int points = to_int(a.next("points"), "points", 0, FULL_POINTS);
        // Stays unset unless --clean-km is given, so that an explicit 0 differs from leaving the
        // option out.
        std::optional<double> km;
        a.options([&](const std::string& opt) {
            if (opt != "--clean-km") return false;
            km = to_km(a.value(opt));
            return true;
        });
        Store store(db);
        const auto d = store.find_driver(name);
        if (!d) throw StoreError("no driver named '" + name + "'");
        // The call takes the whole licence state, so the stored kilometres are passed back when no
        // new value was given. A driver at 120 km set to 5 points without --clean-km stays at 120
        // km.
        store.set_licence(d->id, LicenceState{points, km.value_or(d->licence.clean_km)});
        io.out << name << " now has " << points << " pct\n";
        return 0;
    }
    if (sub == "password") {
        std::string password;
        a.options([&](const std::string& opt) {
            if (opt != "--password" && opt != "--password-stdin") return false;
            password = read_password(a, opt, io.in);
            return true;
        });
        Store store(db);
        store.set_password(name, password, HashCost::interactive);
        io.out << "password changed for " << name << "\n";
        return 0;
    }
    throw UsageError("unknown driver command '" + sub + "'");
}

int cmd_maintenance(Args& a, const std::filesystem::path& db, CliIo& io) {
    const std::string sub = a.next("on, off or status");
    std::optional<std::string> message;
    a.options([&](const std::string& opt) {
        // A message is accepted only with "on"; "maintenance off --message x" ends as an unknown
        // option.
        if (opt != "--message" || sub != "on") return false;
        message = a.value(opt);
        return true;
    });
    Store store(db);
    if (sub == "on") {
        // One transaction makes the switch and its text appear together. Without it, a running
        // server could answer a request between the two writes with maintenance on and the
        // previous message.
        store.transaction([&] {
            store.set_setting(SETTING_MAINTENANCE, "on");
            if (message) store.set_setting(SETTING_MAINTENANCE_MESSAGE, *message);
            else store.clear_setting(SETTING_MAINTENANCE_MESSAGE);
        });
        io.out << "maintenance on\n";
    } else if (sub == "off") {
        // Only the switch is removed. A stored message stays behind until the next "on" replaces
        // or clears it.
        store.clear_setting(SETTING_MAINTENANCE);
        io.out << "maintenance off\n";
    } else if (sub == "status") {
        // A missing setting means off, which matches how "off" deletes the key instead of storing
        // a value.
        io.out << "maintenance " << store.setting(SETTING_MAINTENANCE).value_or("off") << "\n";
    } else {
        throw UsageError("maintenance takes on, off or status");
    }
    return 0;
}

int cmd_version(Args& a, const std::filesystem::path& db, CliIo& io) {
    const std::string sub = a.next("version command (keygen, publish, show)");
    if (sub == "keygen") {
        std::filesystem::path secret_file;
        a.options([&](const std::string& opt) {
            if (opt != "--secret-key") return false;
            secret_file = a.value(opt);
            return true;
        });
        if (secret_file.empty()) throw UsageError("version keygen needs --secret-key FILE");
        if (std::filesystem::exists(secret_file))
            throw std::runtime_error(secret_file.string() + " exists; refusing to overwrite a signing key");
        const SigningKeys keys = generate_signing_keys();
        // The mask removes all group and other permissions from the files the write creates, so
        // the secret key is for its owner alone. It applies to the whole process, so the old mask
        // is put back before the result is checked.
        const mode_t old = ::umask(077);
        const bool ok = shared::write_file_atomic(secret_file, keys.secret_hex + "\n", shared::Durability::flushed);
        ::umask(old);
        if (!ok) throw std::runtime_error("cannot write " + secret_file.string());
        // Only the public half is printed; the secret half goes to the file alone.
        io.out << keys.public_hex << "\n";
        return 0;
    }
    if (sub == "publish") {
        const std::string version = a.next("version text");
        if (!valid_version_text(version))
            throw UsageError("version '" + version + "' may hold only letters, digits, '.', '-' and '_'");
        std::filesystem::path file, sign_key, sig;
        std::string changelog;
        a.options([&](const std::string& opt) {
            if (opt == "--file") file = a.value(opt);
            else if (opt == "--changelog") changelog = a.value(opt);
            else if (opt == "--sign-key") sign_key = a.value(opt);
            else if (opt == "--sig") sig = a.value(opt);
            else return false;
            return true;
        });
        if (file.empty()) throw UsageError("version publish needs --file PATH");
        if (!sign_key.empty() && !sig.empty()) throw UsageError("give --sign-key or --sig, not both");
        // The program, and the key or signature after it, are read before anything is written, so
        // an unreadable input leaves the download folder as it was.
        const std::string data = read_whole(file);
        std::optional<std::string> signature;
        if (!sign_key.empty()) {
            std::string hex = read_whole(sign_key);
            while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.back()))) hex.pop_back();
            // keygen ends the key file with a newline, and sign_detached accepts exactly 128
            // characters, so the loop above has to trim trailing white space first.
            signature = sign_detached(data, hex);
        } else if (!sig.empty()) {
            // Read as raw bytes and not trimmed: a binary signature may end in a byte that looks
            // like white space.
            signature = read_whole(sig);
        }
        // The download folder sits beside the database; the server serves only what is recorded here.
        const auto folder = std::filesystem::absolute(db).parent_path() / "downloads" / version;
        // The path was made absolute because it is recorded in the database, and a server may run
        // from another working directory. With the database at /srv/a.db, version 1.2 and the file
        // /tmp/setup.bin, the copy goes to /srv/downloads/1.2/setup.bin. An existing folder is not
        // an error.
        std::filesystem::create_directories(folder);
        const auto dest = folder / file.filename();
        if (!shared::write_file_atomic(dest, data, shared::Durability::flushed))
            throw std::runtime_error("cannot write " + dest.string());
        // The suffix is added to the full name, so setup.bin gets setup.bin.sig and keeps its own
        // extension.
        const auto sig_dest = std::filesystem::path(dest.string() + ".sig");
        if (signature) {
            if (!shared::write_file_atomic(sig_dest, *signature, shared::Durability::flushed))
                throw std::runtime_error("cannot write " + sig_dest.string());
        } else {
            // Publishing the same version and file name again without a signature must not leave
            // the old one beside new contents. Removing a file that does not exist is not an
            // error.
            std::filesystem::remove(sig_dest);
        }
        Store store(db);
        // The record is written last, once the files are in place, so a running server does not
        // announce a version whose copy is still being written or has failed.
        store.publish_version(PublishedVersion{version, dest, dest.filename().string(), changelog, signature.has_value()},
                              wall_now());
        io.out << "published " << version << " (" << dest.filename().string() << (signature ? ", signed" : ", unsigned")
               << ")\n";
        return 0;
    }
    if (sub == "show") {
        a.options([](const std::string&) { return false; });
        Store store(db);
        const auto v = store.latest_version();
        if (!v) io.out << "no version published\n";
        else io.out << v->version << "\t" << v->file.string() << (v->has_signature ? "\tsigned" : "\tunsigned") << "\n";
        return 0;
    }
    throw UsageError("unknown version command '" + sub + "'");
}

// Returns the name unchanged when the server knows it, so calls can wrap a.next() directly.
// Otherwise the error lists the accepted names.
std::string check_endpoint(const std::string& name) {
    for (const auto& n : fault_endpoint_names())
        if (n == name) return name;
    std::string known;
    for (const auto& n : fault_endpoint_names()) known += " " + n;
    throw UsageError("unknown endpoint '" + name + "'; known:" + known);
}

int cmd_fault(Args& a, const std::filesystem::path& db, CliIo& io) {
    const std::string sub = a.next("fault command (set, clear, list)");
    if (sub == "set") {
        Fault f;
        f.endpoint = check_endpoint(a.next("endpoint"));
        a.options([&](const std::string& opt) {
            if (opt == "--delay-ms") f.delay_ms = to_int(a.value(opt), "--delay-ms", 0, 120000);
            else if (opt == "--drop") f.drop = true;
            else if (opt == "--status") f.status = to_int(a.value(opt), "--status", 100, 599);
            else if (opt == "--malformed") f.malformed = true;
            else if (opt == "--body") f.body = a.value(opt);
            else if (opt == "--count") f.remaining = to_int(a.value(opt), "--count", 1, 1000000);
            else return false;
            return true;
        });
        // --body and --count only refine a fault and do not make one: "--count 3" alone is
        // refused, while "--status 500 --count 3" is accepted. Without --count, `remaining` stays
        // at -1 and the fault lasts until cleared.
        if (f.delay_ms == 0 && !f.drop && f.status == 0 && !f.malformed)
            throw UsageError("fault set needs at least one of --delay-ms, --drop, --status, --malformed");
        Store store(db);
        store.set_fault(f);
        io.out << "fault set on " << f.endpoint << "\n";
        return 0;
    }
    if (sub == "clear") {
        std::string endpoint;
        // With no word or with "--all" the endpoint stays empty, which clear_fault takes as all
        // faults. Any other word, even a mistyped option, is checked as an endpoint name.
        if (auto p = a.peek(); p && *p != "--all") endpoint = check_endpoint(a.next("endpoint"));
        // "--all" is refused after a named endpoint, since the two ask for different things.
        a.options([&](const std::string& opt) { return opt == "--all" && endpoint.empty(); });
        Store store(db);
        store.clear_fault(endpoint);
        io.out << (endpoint.empty() ? std::string("all faults cleared") : "fault cleared on " + endpoint) << "\n";
        return 0;
    }
    if (sub == "list") {
        a.options([](const std::string&) { return false; });
        Store store(db);
        for (const auto& f : store.list_faults()) {
            io.out << f.endpoint;
            if (f.delay_ms) io.out << " delay=" << f.delay_ms << "ms";
            if (f.drop) io.out << " drop";
            if (f.status) io.out << " status=" << f.status;
            if (f.malformed) io.out << " malformed";
            // Shows the body's size only, so a long or multi-line body cannot break the
            // one-line-per-fault listing.
            if (f.body) io.out << " body=" << f.body->size() << "B";
            if (f.remaining >= 0) io.out << " count=" << f.remaining;
            io.out << "\n";
        }
        return 0;
    }
    throw UsageError("unknown fault command '" + sub + "'");
}

int cmd_speech(Args& a, const std::filesystem::path& db, CliIo& io) {
    const std::string sub = a.next("speech command (transcript, key)");
    // An empty argument is a valid value and passes; only a missing one is an error. Because
    // next() is used, a value of "--help" prints the usage.
    const std::string value = a.next("value");
    a.options([](const std::string&) { return false; });
    Store store(db);
    if (sub == "transcript") store.set_setting(SETTING_STT_TRANSCRIPT, value);
    else if (sub == "key") store.set_setting(SETTING_STT_KEY, value);
    else throw UsageError("speech takes transcript or key");
    io.out << "speech " << sub << " set\n";
    return 0;
}

int cmd_serve(Args& a, const std::filesystem::path& db, CliIo& io) {
    ServerConfig cfg;
    cfg.database = db;
    std::vector<std::string> seeds;
    std::optional<std::string> transcript, stt_key;
    bool quiet = false;
    a.options([&](const std::string& opt) {
        if (opt == "--listen") {
            const std::string v = a.value(opt);
            // The last colon separates the port, so a host may hold colons itself: "::1:8787"
            // splits into "::1" and 8787. An empty port is turned away by to_int.
            const auto colon = v.rfind(':');
            if (colon == std::string::npos || colon == 0) throw UsageError("--listen takes HOST:PORT");
            cfg.host = v.substr(0, colon);
            cfg.port = to_int(v.substr(colon + 1), "the port", 0, 65535);
        } else if (opt == "--port-file") {
            cfg.port_file = a.value(opt);
        } else if (opt == "--public-url") {
            cfg.public_url = a.value(opt);
        } else if (opt == "--seed-driver") {
            seeds.push_back(a.value(opt));
        } else if (opt == "--stt-transcript") {
            transcript = a.value(opt);
        } else if (opt == "--stt-key") {
            stt_key = a.value(opt);
        } else if (opt == "--espeak") {
            cfg.speech.espeak = a.value(opt);
        } else if (opt == "--lame") {
            cfg.speech.lame = a.value(opt);
        } else if (opt == "--quiet") {
            quiet = true;
        } else {
            return false;
        }
        return true;
    });
    {
        // This store lives only in the inner block, so its connection is closed before the server
        // opens the same file.
        Store store(db);
        for (const auto& seed : seeds) {
            // The first colon ends the name, so a password may contain colons: "ana:x:y" gives the
            // name "ana" and the password "x:y". An empty name or password is refused.
            const auto colon = seed.find(':');
            if (colon == std::string::npos || colon == 0 || colon + 1 == seed.size())
                throw UsageError("--seed-driver takes NAME:PASSWORD");
            const std::string name = seed.substr(0, colon);
            // An existing driver is left as it is, so restarting with the same options resets
            // neither password nor points.
            if (store.find_driver(name)) continue;
            NewDriver nd;
            nd.username = name;
            nd.password = seed.substr(colon + 1);
            store.add_driver(nd);
            io.out << "seeded driver " << name << "\n";
        }
        // These go into the database and so outlast this run; leaving an option out keeps the
        // value stored earlier.
        if (transcript) store.set_setting(SETTING_STT_TRANSCRIPT, *transcript);
        if (stt_key) store.set_setting(SETTING_STT_KEY, *stt_key);
    }
    // Log lines may come from several threads, and the lock keeps them whole. The mutex is shared
    // by pointer because std::function needs a copyable target and its copies must use the same
    // lock.
    auto log_mutex = std::make_shared<std::mutex>();
    if (!quiet) {
        std::ostream* err = &io.err;
        cfg.log = [err, log_mutex](const std::string& line) {
            std::lock_guard lock(*log_mutex);
            *err << line << std::endl;
        };
    }
    StandinServer server(cfg);
    // Throws when the database or the address cannot be opened, which run_cli reports with exit
    // code 1. The line below needs the bound port, so it can only be printed after this, and its
    // flush lets a waiting script read it at once.
    server.start();
    io.out << "calvora-backend-standin listening on " << server.base_url() << " (database " << db.string() << ")"
           << std::endl;
    // Without a callback the server stops right after starting.
    if (io.wait_for_stop) io.wait_for_stop();
    server.stop();
    // wait() returns only once the serving thread has ended, so it has to follow stop(); the other
    // way round it would block for good.
    server.wait();
    return 0;
}

}  // namespace

SigningKeys generate_signing_keys() {
    ensure_sodium();
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    // Each byte takes two hex digits, plus one place for the closing zero: the 32-byte public key
    // needs 65 characters and the 64-byte secret key 129.
    char pk_hex[sizeof pk * 2 + 1], sk_hex[sizeof sk * 2 + 1];
    sodium_bin2hex(pk_hex, sizeof pk_hex, pk, sizeof pk);
    sodium_bin2hex(sk_hex, sizeof sk_hex, sk, sizeof sk);
    // The local copies of the secret are wiped as soon as they are no longer needed;
    // sodium_memzero is used because a plain memset before return may be optimised away. The
    // returned string still holds the key, and the caller is responsible for it.
    sodium_memzero(sk, sizeof sk);
    SigningKeys keys{pk_hex, sk_hex};
    sodium_memzero(sk_hex, sizeof sk_hex);
    return keys;
}

std::string sign_detached(const std::string& data, const std::string& secret_hex) {
    ensure_sodium();
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    std::size_t len = 0;
    // The length is tested first; decoding then fails on any character that is not a hex digit,
    // and `len` confirms that the whole key was filled.
    if (secret_hex.size() != sizeof sk * 2 ||
        sodium_hex2bin(sk, sizeof sk, secret_hex.data(), secret_hex.size(), nullptr, &len, nullptr) != 0 ||
        len != sizeof sk)
        throw std::runtime_error("the signing key is not a 128-digit hex secret key");
    unsigned char sig[crypto_sign_BYTES];
    // The length output is null because an Ed25519 signature has a fixed size.
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
    sodium_memzero(sk, sizeof sk);
    // Built with an explicit size because the signature may contain zero bytes, which would cut a
    // C string short.
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
}

std::string usage_text() {
    std::string endpoints;
    // The help text takes the endpoint names from the list that check_endpoint tests against, so
    // both show the same set.
    for (const auto& n : fault_endpoint_names()) endpoints += " " + n;
    return R"(calvora-backend-standin: a local stand-in of the Calvora company backend.

Usage: calvora-backend-standin [--db FILE] COMMAND [ARGS] [OPTIONS]

  --db FILE   the SQLite database (created on first use; default ./calvora-standin.db).
              Admin commands edit it while a server runs; the server sees each change
              at its next request.

Serving:
  serve [--listen HOST:PORT]      address to listen on (default 127.0.0.1:8787; port 0: any free port)
        [--port-file FILE]        write the port in use to FILE once listening
        [--public-url URL]        base address for download links (default http://HOST:PORT)
        [--seed-driver NAME:PASSWORD]  create this driver when missing (repeatable; for demos)
        [--stt-transcript TEXT]   what the speech recogniser answers (same as "speech transcript")
        [--stt-key KEY]           key the recogniser requires (same as "speech key")
        [--espeak PATH] [--lame PATH]  speech tools (default espeak-ng and lame from PATH)
        [--quiet]                 no request log on standard error
  It speaks plain HTTP, and the tracker's bodies carry the password: keep it on the loopback
  address, or put a TLS proxy in front of it.
  Endpoints (also under /api): POST /tracker_auth.php /tracker_job.php /tracker_status.php
  /tracker_live.php /tracker_speed_infraction.php; GET /tracker_version.php
  /tracker_online_drivers.php /downloads/VERSION/FILE[.sig];
  GET /translate_tts?ie=UTF-8&tl=ro&client=tw-ob&q=TEXT (MP3);
  POST /speech-api/v2/recognize?output=json&lang=ro-RO&key=KEY (audio/x-flac; rate=HZ).

Drivers:
  driver add NAME (--password P | --password-stdin) [--points N] [--clean-km KM]
             [--license CODE] [--staff] [--rank RANK]
  driver ban NAME [--message TEXT]        refuse every request ("banned")
  driver suspend NAME [--message TEXT]    refuse every request ("suspended")
  driver restore NAME                     lift a ban or suspension
  driver points NAME N [--clean-km KM]    set the licence points (0 suspends the licence)
  driver password NAME (--password P | --password-stdin)
  driver list

Maintenance:
  maintenance on [--message TEXT]   answer 503 with code "tracker_maintenance"
  maintenance off | status

Versions:
  version keygen --secret-key FILE   new Ed25519 key pair; prints the public key (hex) for
                                     the tracker's CALVORA_UPDATE_PUBLIC_KEY
  version publish VERSION --file PATH [--changelog TEXT] [--sign-key FILE | --sig FILE]
                                     copy PATH to the downloads folder beside the database,
                                     with its detached signature, and announce it
  version show

Fault injection (per endpoint):
  fault set ENDPOINT [--delay-ms N] [--drop] [--status CODE] [--malformed] [--body TEXT] [--count N]
  fault clear [ENDPOINT | --all]
  fault list
  Endpoints:)" + endpoints + R"(

Speech:
  speech transcript TEXT   the recogniser's answer ("" = speech not recognised)
  speech key KEY           the key it requires ("" = any key)
)";
}

int run_cli(const std::vector<std::string>& raw, CliIo io) {
    std::filesystem::path db = "calvora-standin.db";
    std::vector<std::string> rest;
    try {
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // Only words before the command are tested here. Later ones are left to Args, which
            // can tell a help flag from an option's value, such as a message that reads "--help".
            if (is_help_flag(raw[i]) && rest.empty()) throw HelpRequest{};
            if (raw[i] == "--db" && rest.empty()) {
                if (i + 1 >= raw.size()) throw UsageError("--db needs a file");
                db = raw[++i];
                continue;
            }
            rest.push_back(raw[i]);
        }
        // --db is also accepted after the command.
        for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
            if (rest[i] == "--db") {
                // A path given after the command replaces one given before it. Both words are then
                // removed, so the commands never see them; a final "--db" without a value stays
                // and is rejected as an unknown option.
                db = rest[i + 1];
                rest.erase(rest.begin() + static_cast<long>(i), rest.begin() + static_cast<long>(i) + 2);
                break;
            }
        }
        if (rest.empty()) throw UsageError("no command given");
        Args a(rest);
        const std::string cmd = a.next("command");
        if (cmd == "help") throw HelpRequest{};
        if (cmd == "serve") return cmd_serve(a, db, io);
        if (cmd == "driver") return cmd_driver(a, db, io);
        if (cmd == "maintenance") return cmd_maintenance(a, db, io);
        if (cmd == "version") return cmd_version(a, db, io);
        if (cmd == "fault") return cmd_fault(a, db, io);
        if (cmd == "speech") return cmd_speech(a, db, io);
        throw UsageError("unknown command '" + cmd + "'");
    } catch (const HelpRequest&) {
        // Requested help is a success: it goes to standard output with code 0, while usage errors
        // go to the error stream.
        io.out << usage_text();
        return 0;
    } catch (const UsageError& e) {
        io.err << "calvora-backend-standin: " << e.what() << "\nTry 'calvora-backend-standin --help'.\n";
        return 2;
    } catch (const std::exception& e) {
        // Catches what remains, such as store errors, unreadable files and a server that cannot
        // start, so that no exception leaves run_cli from a command.
        io.err << "calvora-backend-standin: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace calvora::tools::standin
