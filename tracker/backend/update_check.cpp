/*
 * Asks the server for its version manifest, compares that version with the running one and, when
 * it is higher, offers the update in a dialog. The request and the parsing run on the calling
 * thread, while dialogs go through m_ctx.ui.post in lambdas that carry their own copies of the
 * strings. Those lambdas also capture this, so the checker must outlive whatever it has posted. A
 * failed request, an empty reply and a malformed manifest all arrive as exceptions at a single
 * catch, where the silent flag decides whether the user hears of them.
 */
#include "backend/update_check.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <stdexcept>

#include "calvora/shared/tracker_state.h"

namespace calvora::tracker::backend {

namespace {

// One piece as a decimal whole number: blanks around it, an optional sign, digits only.
// Digits beyond the range of the type saturate, so a huge version still compares as huge.
std::optional<long long> whole_number(std::string piece) {
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    piece.erase(piece.begin(), std::find_if_not(piece.begin(), piece.end(), blank));
    // base() of the reverse iterator points just past the last non-blank character. A piece of
    // blanks alone was already emptied by the line above, so both ranges are empty here.
    piece.erase(std::find_if_not(piece.rbegin(), piece.rend(), blank).base(), piece.end());
    std::size_t i = 0;
    const bool negative = !piece.empty() && piece[0] == '-';
    if (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) i = 1;
    // An empty piece or a lone sign has no digits and is not a number.
    if (i >= piece.size()) return std::nullopt;
    long long v = 0;
    for (; i < piece.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(piece[i]))) return std::nullopt;
        const int d = piece[i] - '0';
        // The test comes before the multiplication because signed overflow is undefined. With v =
        // 922337203685477580, the digit 7 still fits and gives the maximum exactly, while 8
        // saturates. Once saturated, v stays at the maximum for the remaining digits.
        v = v > (std::numeric_limits<long long>::max() - d) / 10 ? std::numeric_limits<long long>::max() : v * 10 + d;
    }
    // Negating is safe from overflow because v is at most the maximum, whose negative is
    // representable.
    return negative ? -v : v;
}

// The fallback covers an absent member only. A member that is present but null is not text, so it
// throws, and the message reaches the error dialog through check_for_updates.
std::string text_member_or(const Json& obj, const char* key, const std::string& fallback) {
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    if (!it->is_string()) throw std::runtime_error(std::string("Răspuns invalid: \"") + key + "\" nu este text.");
    return it->get<std::string>();
}

}  // namespace

std::vector<long long> parse_version_tuple(const std::string& v_str) {
    std::string s;
    for (char c : v_str)
        if (c != 'v') s += c;
    std::vector<long long> out;
    std::size_t start = 0;
    // A piece is pushed before the test for the last dot, so the result has at least one element:
    // "" gives (0) and "7." gives (7, 0).
    while (true) {
        const std::size_t dot = s.find('.', start);
        out.push_back(whole_number(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start)).value_or(0));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return out;
}

bool is_newer_version(const std::string& candidate, const std::string& current) {
    // Vectors compare numerically from the left, so 7.10 is newer than 7.9, which a text
    // comparison would get wrong.
    return parse_version_tuple(candidate) > parse_version_tuple(current);
}

VersionManifest read_version_manifest(const Json& reply, const std::string& current_version) {
    if (!reply.is_object()) throw std::runtime_error("Răspuns invalid de la server.");
    VersionManifest m;
    // A manifest without a version takes the current one, which compares as equal and so leads to
    // no offer.
    m.latest_version = text_member_or(reply, "latest_version", current_version);
    m.download_url = text_member_or(reply, "download_url", "");
    // Must follow the line above, since download_url is the fallback here.
    m.download_exe_url = text_member_or(reply, "download_exe_url", m.download_url);
    m.changelog_text = text_member_or(reply, "changelog_text", "Îmbunătățiri de performanță și interfață.");
    return m;
}

std::string update_prompt_text(const VersionManifest& m, const std::string& current) {
    return "O nouă versiune a aplicației este disponibilă!\n\n• Versiune Nouă: v" + m.latest_version +
           "\n• Versiune Curentă: v" + current + "\n\nNoutăți:\n• " + m.changelog_text +
           "\n\nDorești să actualizezi automat aplicația acum?\n(Cursa curentă va fi păstrată intactă)";
}

std::string package_manager_update_text(const std::string& latest) {
    return "O nouă versiune a aplicației este disponibilă: v" + latest +
           ".\nActualizează aplicația prin managerul de pachete al sistemului.";
}

UpdateChecker::UpdateChecker(AppContext& ctx, SelfUpdater& updater, PooledHttpClient& http, std::string current_version)
    : m_ctx(ctx),
      m_updater(updater),
      m_http(http),
      m_current(current_version.empty() ? shared::CURRENT_VERSION : std::move(current_version)) {}

void UpdateChecker::check_for_updates(bool silent) {
    if (!silent) m_ctx.log("Se verifică dacă există actualizări pe server...");
    std::string error;
    try {
        const Reply reply = m_http.get_json(m_ctx.state.server_url.get() + "/tracker_version.php", std::nullopt, TIMEOUT_S);
        // An array or a bare value passes this test and is refused by read_version_manifest
        // instead.
        if (!reply.json || (reply.json->is_object() && reply.json->empty())) throw std::runtime_error("Serverul nu a răspuns.");
        const VersionManifest manifest = read_version_manifest(*reply.json, m_current);
        if (is_newer_version(manifest.latest_version, m_current)) {
            m_ctx.log("🔔 Versiune nouă disponibilă: v" + manifest.latest_version + " (Instalată: v" + m_current + ")");
            // The manifest is captured by value because this function may have returned before the
            // UI thread runs the lambda. A new version is logged and offered in silent mode too.
            m_ctx.ui.post([this, manifest] { offer_update(manifest); });
            return;
        }
        if (!silent) {
            const std::string current = m_current;
            m_ctx.ui.post([this, current] {
                m_ctx.prompt.show_info("Actualizări", "Ai deja instalată cea mai nouă versiune!\n(v" + current + ")");
            });
            m_ctx.log("✓ Aplicația este la zi (v" + m_current + ").");
        }
        return;
    } catch (const std::exception& e) {
        // Copied out because the exception object ends with the catch block, while the lambda
        // below needs the text later.
        error = e.what();
    }
    if (silent) return;
    m_ctx.ui.post([this, error] {
        m_ctx.prompt.show_error("Eroare Conexiune", "Nu s-a putut contacta serverul:\n" + error);
    });
    m_ctx.log("Eroare verificare update: " + error);
}

void UpdateChecker::offer_update(const VersionManifest& manifest) {
    // A system package cannot replace its own executable: its package manager updates it.
    if (!m_updater.can_replace_executable()) {
        m_ctx.prompt.show_info("Actualizare Disponibilă", package_manager_update_text(manifest.latest_version));
        return;
    }
    if (m_ctx.prompt.ask_yes_no("Actualizare Disponibilă", update_prompt_text(manifest, m_current)))
        m_updater.perform_auto_update(manifest.download_exe_url, manifest.latest_version);
}

}  // namespace calvora::tracker::backend
