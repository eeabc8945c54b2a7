/*
 * Fetches a new executable, checks its detached signature and hands the file swap to a generated
 * script that outlives this process. perform_auto_update runs on the UI thread and starts
 * download_worker, which writes the ".new" file, verifies it, writes the script and posts complete
 * back to the UI. complete starts the script and quits, while errors in the worker go through
 * fail. The worker and the posted tasks hold a plain `this`, so the updater must outlive them.
 */
#include "backend/self_update.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "calvora/shared/atomic_file.h"

#ifndef CALVORA_UPDATE_PUBLIC_KEY
// A build supplies its publisher key by defining this macro. With anything but 64 hex digits,
// verify_update_signature answers no_publisher_key and no update is installed.
#define CALVORA_UPDATE_PUBLIC_KEY ""
#endif

// POSIX leaves this declaration to the program. It is passed to posix_spawn, so the script and the
// tracker it starts inherit this process's environment.
extern char** environ;

namespace calvora::tracker::backend {

namespace fs = std::filesystem;

// ---- The swap script ------------------------------------------------------------------------

namespace {

// The script's steps in order; each dialect writes each step as zero or more lines.
enum class Step {
    header,
    variables,
    blank,
    wait_before,
    end_old_process,
    delete_leftover_old,
    rename_running_to_old,
    move_new_in,
    restore_old_if_missing,
    start_new,
    wait_after,
    delete_old,
    delete_self,
};

// The order carries the swap. A leftover ".old" goes first to free the name, the running file then
// takes that name, and only then can ".new" move to the freed path. ".old" is deleted near the end
// because the restore step may still need it. A new step needs an enumerator, a place here and a
// case in both dialects; a step without a case writes nothing.
constexpr Step STEPS[] = {
    Step::header,          Step::variables,           Step::blank,       Step::wait_before,
    Step::end_old_process, Step::blank,               Step::delete_leftover_old,
    Step::rename_running_to_old, Step::blank,         Step::move_new_in, Step::restore_old_if_missing,
    Step::blank,           Step::start_new,           Step::wait_after,  Step::delete_old,
    Step::delete_self,
};

// The Windows lines, as the company's Windows tracker writes them.
std::vector<std::string> cmd_lines(Step step, const std::string& exe) {
    switch (step) {
        case Step::header: return {"@echo off"};
        case Step::variables:
            // The quotes enclose the whole assignment, so cmd keeps them out of the value and a
            // path with spaces or & stays in one piece.
            return {"set \"TARGET=" + exe + "\"", "set \"NEW=" + exe + ".new\"", "set \"OLD=" + exe + ".old\""};
        case Step::blank: return {""};
        case Step::wait_before: return {"timeout /t 1 /nobreak >nul"};
        // Matches by image name, so this dialect makes no use of the process id.
        case Step::end_old_process: return {"taskkill /F /IM \"Calvora_Tracker.exe\" 2>nul"};
        case Step::delete_leftover_old: return {"if exist \"%OLD%\" del /f /q \"%OLD%\" 2>nul"};
        case Step::rename_running_to_old:
            // ren takes a bare file name as its second argument, not a path, so %OLD% cannot be
            // used here. The name equals the one in %OLD% when the executable is called
            // Calvora_Tracker.exe.
            return {"if exist \"%TARGET%\" ren \"%TARGET%\" \"Calvora_Tracker.exe.old\" 2>nul"};
        case Step::move_new_in: return {"if exist \"%NEW%\" (", "    move /y \"%NEW%\" \"%TARGET%\" >nul 2>&1", ")"};
        case Step::restore_old_if_missing: return {};
        case Step::start_new: return {"explorer.exe \"%TARGET%\""};
        case Step::wait_after: return {"timeout /t 2 /nobreak >nul"};
        case Step::delete_old: return {"if exist \"%OLD%\" del /f /q \"%OLD%\" 2>nul"};
        // %~f0 is the full path of the batch file itself. This comes last because cmd reads a
        // batch file from disk as it runs it.
        case Step::delete_self: return {"del \"%~f0\""};
    }
    return {};
}

// A value inside single quotes: nothing in it is expanded by the shell.
std::string sh_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped
        // quote added, and the text reopened: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::vector<std::string> sh_lines(Step step, const std::string& exe, int pid) {
    switch (step) {
        case Step::header: return {"#!/bin/sh"};
        case Step::variables:
            return {"TARGET=" + sh_quote(exe), "NEW=" + sh_quote(exe + ".new"), "OLD=" + sh_quote(exe + ".old"),
                    "PID=" + std::to_string(pid)};
        case Step::blank: return {""};
        case Step::wait_before: return {"sleep 1"};
        // Only our own process, and only while it still runs this executable (a pid can be reused).
        case Step::end_old_process:
            // This has to come before the rename: the /proc link follows the file to its new name,
            // so afterwards it would read ".old" and no longer match TARGET. The comparison is
            // textual, so TARGET must be the resolved absolute path, as for_running_program reads
            // it.
            return {"if [ \"$(readlink \"/proc/$PID/exe\" 2>/dev/null)\" = \"$TARGET\" ]; then kill -9 \"$PID\" 2>/dev/null; fi"};
        case Step::delete_leftover_old: return {"if [ -e \"$OLD\" ]; then rm -f \"$OLD\" 2>/dev/null; fi"};
        case Step::rename_running_to_old: return {"if [ -e \"$TARGET\" ]; then mv -f \"$TARGET\" \"$OLD\" 2>/dev/null; fi"};
        case Step::move_new_in: return {"if [ -e \"$NEW\" ]; then", "    mv -f \"$NEW\" \"$TARGET\" >/dev/null 2>&1", "fi"};
        // Never leave the driver without a tracker: a failed move puts the old one back.
        case Step::restore_old_if_missing:
            return {"if [ ! -e \"$TARGET\" ] && [ -e \"$OLD\" ]; then mv -f \"$OLD\" \"$TARGET\" 2>/dev/null; fi"};
        // Runs in the background so that the script goes on to its cleanup instead of waiting for
        // the tracker to exit.
        case Step::start_new: return {"\"$TARGET\" </dev/null >/dev/null 2>&1 &"};
        case Step::wait_after: return {"sleep 2"};
        case Step::delete_old: return {"if [ -e \"$OLD\" ]; then rm -f \"$OLD\" 2>/dev/null; fi"};
        // $0 is the path that start_detached_shell_script passes to /bin/sh. Removing the name
        // does not disturb the shell, which still has the file open.
        case Step::delete_self: return {"rm -f \"$0\""};
    }
    return {};
}

}  // namespace

const char* update_swap_script_name(ScriptDialect dialect) {
    return dialect == ScriptDialect::windows_cmd ? "update_swap.bat" : "update_swap.sh";
}

// Walks STEPS and ends each line, the last one included, with the dialect's line ending. A step
// that returns one empty string gives a blank line, while one that returns an empty list adds
// nothing. `pid` reaches only the POSIX dialect.
std::string update_swap_script(ScriptDialect dialect, const std::string& exe_path, int pid) {
    const char* eol = dialect == ScriptDialect::windows_cmd ? "\r\n" : "\n";
    std::string out;
    for (Step step : STEPS) {
        const auto lines = dialect == ScriptDialect::windows_cmd ? cmd_lines(step, exe_path) : sh_lines(step, exe_path, pid);
        for (const auto& line : lines) out += line + eol;
    }
    return out;
}

// ---- Signatures -----------------------------------------------------------------------------

std::string built_in_update_public_key() { return CALVORA_UPDATE_PUBLIC_KEY; }

// The key is checked before the signature, so a build without a usable key reports that whatever
// was downloaded. Only ok permits the update; a failure to start libsodium counts as a bad
// signature.
SignatureCheck verify_update_signature(const std::string& data, const std::optional<std::string>& signature,
                                       const std::string& public_key_hex) {
    // sodium_init returns 1 when the library is already initialised, so only a negative value is a
    // failure.
    if (sodium_init() < 0) return SignatureCheck::bad_signature;
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    std::size_t len = 0;
    // 32 key bytes need exactly 64 hex digits. The decoder stops at the first character that is
    // not a hex digit and then reports an error, and `len` confirms that the whole of `pk` was
    // filled before it is used.
    if (public_key_hex.size() != sizeof pk * 2 ||
        sodium_hex2bin(pk, sizeof pk, public_key_hex.data(), public_key_hex.size(), nullptr, &len, nullptr) != 0 ||
        len != sizeof pk)
        return SignatureCheck::no_publisher_key;
    if (!signature) return SignatureCheck::missing_signature;
    // The verify call takes no signature length and reads 64 bytes, so a shorter text would be
    // read past its end.
    if (signature->size() != crypto_sign_BYTES) return SignatureCheck::bad_signature;
    const int rc = crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                               reinterpret_cast<const unsigned char*>(data.data()), data.size(), pk);
    return rc == 0 ? SignatureCheck::ok : SignatureCheck::bad_signature;
}

std::string signature_error_text(SignatureCheck result) {
    switch (result) {
        case SignatureCheck::ok: return {};
        case SignatureCheck::no_publisher_key:
            return "Verificarea semnăturii a eșuat: această versiune a aplicației nu are cheia publicatorului.";
        case SignatureCheck::missing_signature:
            return "Verificarea semnăturii a eșuat: fișierul descărcat nu are semnătură.";
        case SignatureCheck::bad_signature:
            return "Verificarea semnăturii a eșuat: fișierul descărcat nu este semnat de publicatorul Calvora.";
    }
    return {};
}

// ---- The download ---------------------------------------------------------------------------

namespace {

// Holds the body in memory during one transfer. `too_big` records that on_body itself stopped it,
// which curl's result code alone would not tell.
struct Sink {
    std::string data;
    std::size_t max;
    bool too_big = false;
};

// curl treats a return value other than the number of bytes offered as a write error and ends the
// transfer. A body of exactly `max` passes: with a limit of 4096 and 4000 bytes held, 96 more are
// taken and 97 are refused.
std::size_t on_body(char* ptr, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t bytes = size * n;
    if (sink->data.size() + bytes > sink->max) {
        sink->too_big = true;
        return 0;  // ends the transfer
    }
    sink->data.append(ptr, bytes);
    return bytes;
}

bool is_http_url(const std::string& url) {
    return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

const char* const INVALID_ADDRESS_TEXT = "Adresa de descărcare lipsește sau nu este validă.";

// The driver reads these in the update error dialog: a few plain causes instead of libcurl's texts.
std::string transfer_error_text(CURLcode rc, bool connected) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "Serverul de actualizări nu a fost găsit.";
        case CURLE_COULDNT_CONNECT:
            return "Nu s-a putut realiza conexiunea cu serverul de actualizări.";
        case CURLE_OPERATION_TIMEDOUT:
            // A timeout has two causes for the driver: with a connection made the data came too
            // slowly, without one the server never answered.
            return connected ? "Descărcarea s-a întrerupt: serverul de actualizări trimite datele prea încet."
                             : "Serverul de actualizări nu răspunde.";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            return "Conexiunea securizată cu serverul de actualizări a eșuat.";
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_TOO_MANY_REDIRECTS:
            return INVALID_ADDRESS_TEXT;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return "Conexiunea cu serverul de actualizări s-a întrerupt.";
        default:
            return "Descărcarea a eșuat (eroare de rețea " + std::to_string(static_cast<int>(rc)) + ").";
    }
}

}  // namespace

Download download_file(const std::string& url, const DownloadLimits& limits, std::size_t max_bytes) {
    if (!is_http_url(url)) return {std::nullopt, INVALID_ADDRESS_TEXT};
    static std::once_flag curl_once;
    // libcurl's global setup must come before its other calls and is not safe to run from several
    // threads at once on every build, so it is done once for the process.
    std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (!curl) return {std::nullopt, "Nu s-a putut inițializa descărcarea."};
    Sink sink{{}, max_bytes};
    // The updater's only header; curl's default Accept is removed.
    curl_slist* headers = curl_slist_append(nullptr, "Accept:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, UPDATER_USER_AGENT);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // 15.0 s becomes 15000 ms. curl_easy_setopt is variadic and reads a long here, so the cast is
    // required.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout_s * 1000));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes_per_s);
    // A time of 0 would switch the low-speed check off, and a stalled server could then hold the
    // worker for ever.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, limits.low_speed_time_s));
    // Keeps libcurl from using signals for its timeouts, which is needed in a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect may not lead to another scheme, such as file.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Connect time in microseconds, 0 when no connection was made. It has to be read before the
    // handle is cleaned up.
    curl_off_t connect_us = 0;
    curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connect_us);
    curl_easy_cleanup(curl);
    // curl does not copy the header list, so it is freed only after the handle that uses it.
    curl_slist_free_all(headers);
    // Tested before `rc`, because a stop by on_body also reaches `rc` as a write error and would
    // get the general network text.
    if (sink.too_big) return {std::nullopt, "Fișierul descărcat este prea mare."};
    if (rc != CURLE_OK) return {std::nullopt, transfer_error_text(rc, connect_us > 0)};
    // curl reports CURLE_OK for an error page such as a 404, so without this check that page would
    // be taken for the executable. After redirects this is the status of the last response.
    if (status < 200 || status > 299)
        return {std::nullopt, "Serverul de actualizări a răspuns cu eroarea HTTP " + std::to_string(status) + "."};
    return {std::move(sink.data), {}};
}

// ---- Starting the script --------------------------------------------------------------------

bool start_detached_shell_script(const fs::path& script) {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Closes the descriptors from 3 up in the child, so the script and the new tracker do not hold
    // on to this process's files and sockets.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // A new session detaches the script from the tracker's terminal and process group, so signals
    // sent to that group do not reach it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    const std::string path = script.string();
    char sh[] = "/bin/sh";
    // The list must end in a null pointer, and `path` must stay alive until posix_spawn returns,
    // because the list only points into it.
    std::vector<char*> argv{sh, const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/bin/sh", &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return rc == 0;
}

// ---- The updater ----------------------------------------------------------------------------

SelfUpdateConfig SelfUpdateConfig::for_running_program() {
    SelfUpdateConfig cfg;
    std::error_code ec;
    // If the link cannot be read the path stays empty, and can_replace_executable then answers
    // false.
    cfg.executable = fs::read_symlink("/proc/self/exe", ec);
    cfg.pid = static_cast<int>(::getpid());
    cfg.public_key_hex = built_in_update_public_key();
    cfg.fetch = [](const std::string& url, std::size_t max_bytes) {
        return download_file(url, UPDATE_DOWNLOAD_LIMITS, max_bytes);
    };
    return cfg;
}

SelfUpdater::SelfUpdater(AppContext& ctx, SelfUpdateConfig config, SelfUpdateHooks hooks)
    : m_ctx(ctx), m_config(std::move(config)), m_hooks(std::move(hooks)) {}

bool SelfUpdater::can_replace_executable() const {
    if (m_config.executable.empty() || !m_config.executable.has_parent_path()) return false;
    // Renaming and creating files needs write access to the folder, not to the executable, so the
    // folder is what is tested.
    return ::access(m_config.executable.parent_path().c_str(), W_OK) == 0;
}

// The suffix is appended to the full name, not put in place of an extension, and must stay equal
// to the NEW path that update_swap_script writes.
fs::path SelfUpdater::new_file() const { return m_config.executable.string() + ".new"; }

fs::path SelfUpdater::script_file() const {
    return m_config.executable.parent_path() / update_swap_script_name(m_config.dialect);
}

void SelfUpdater::perform_auto_update(const std::string& download_url, const std::string& new_version) {
    m_ctx.log("Descărcare versiune v" + new_version + "...");
    // Saved before the download starts, because complete quits without saving again.
    if (m_hooks.save_session_state) m_hooks.save_session_state(true);
    // The texts are captured by value, since the worker runs on after this call has returned.
    m_ctx.threads.start("update-download", [this, download_url, new_version] { download_worker(download_url, new_version); });
}

// Runs on the worker thread, so it shows no dialog itself and posts its outcome to the UI. A
// std::exception, including one from the permission calls, ends in fail instead of leaving the
// thread.
void SelfUpdater::download_worker(const std::string& download_url, const std::string& new_version) {
    try {
        if (!is_http_url(download_url)) return fail(INVALID_ADDRESS_TEXT);
        if (!m_config.fetch) return fail("Descărcarea nu este disponibilă.");
        Download exe = m_config.fetch(download_url, MAX_DOWNLOAD_BYTES);
        if (!exe.body) return fail(exe.error);

        // Not executable until its signature checks out. An earlier ".new" goes first: the write
        // keeps the mode of the file it replaces, which may be a leftover executable one.
        const fs::path fresh = new_file();
        std::error_code ec;
        fs::remove(fresh, ec);
        if (!shared::write_file_atomic(fresh, *exe.body, shared::Durability::flushed))
            return fail("Nu s-a putut scrie fișierul " + fresh.string());

        const Download sig = m_config.fetch(download_url + ".sig", MAX_SIGNATURE_BYTES);
        // Checks the bytes in memory, the same ones the file was written from. A signature that
        // could not be fetched, for whatever reason, arrives as nullopt and is reported as
        // missing.
        const SignatureCheck check = verify_update_signature(*exe.body, sig.body, m_config.public_key_hex);
        if (check != SignatureCheck::ok) {
            // A refused download does not stay under the ".new" name, which is the one the swap
            // script moves into place.
            fs::remove(fresh, ec);
            return fail(signature_error_text(check));
        }
        // Sets mode 0755: all rights for the owner, read and execute for the others.
        fs::permissions(fresh, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);

        const std::string script = update_swap_script(m_config.dialect, m_config.executable.string(), m_config.pid);
        if (!shared::write_file_atomic(script_file(), script, shared::Durability::flushed))
            return fail("Nu s-a putut scrie scriptul de actualizare.");
        fs::permissions(script_file(), fs::perms::owner_all);
        // Posted only when both the verified executable and the script are on disk, as complete
        // starts the script at once.
        m_ctx.ui.post([this, new_version] { complete(new_version); });
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

void SelfUpdater::complete(const std::string& new_version) {
    // Comes before the start of the script, which ends this process about a second after it
    // begins.
    m_ctx.prompt.show_info("Actualizare Finalizată!", "Aplicația a fost actualizată la v" + new_version +
                                                          "!\nCursa curentă a fost salvată și va continua automat.");
    // A missing hook counts as a failed start, so the tracker stays open.
    const bool started = m_hooks.start_swap_script && m_hooks.start_swap_script(script_file());
    if (!started) {
        // Leaving now would leave the driver with no tracker at all: stay and say so.
        const std::string error = "Scriptul de actualizare nu a putut fi pornit.";
        m_ctx.log("Eroare update: " + error);
        m_ctx.prompt.show_error("Eroare Actualizare", "Nu s-a putut efectua actualizarea:\n" + error);
        return;
    }
    if (m_hooks.quit_application) m_hooks.quit_application(0);
}

// Called on the worker, so the dialog is posted to the UI thread with its own copy of the text.
// complete already runs there and shows its error directly.
void SelfUpdater::fail(const std::string& error) {
    m_ctx.log("Eroare update: " + error);
    m_ctx.ui.post([this, error] {
        m_ctx.prompt.show_error("Eroare Actualizare", "Nu s-a putut efectua actualizarea:\n" + error);
    });
}

}  // namespace calvora::tracker::backend
