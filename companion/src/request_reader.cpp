// The request reader on Boost.Beast's parser: Beast reads the grammar (request line, fields,
// chunked coding, limits); what it leaves open that could let two readers see two different
// requests is refused here before the body.
#include "calvora/companion/request_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cctype>

#include "calvora/companion/text_utils.h"

namespace calvora::companion {

namespace http = boost::beast::http;

namespace {

// A body that holds what arrived: unlike Beast's string body it reserves nothing from the
// announced length.
struct ArrivedBody {
    using value_type = std::string;
    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : m_body(body) {}
        void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
        template <class Buffers>
        std::size_t put(const Buffers& buffers, boost::beast::error_code& ec) {
            std::size_t n = 0;
            for (const auto b : boost::beast::buffers_range_ref(buffers)) {
                m_body.append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            ec = {};
            return n;
        }
        void finish(boost::beast::error_code& ec) { ec = {}; }

    private:
        value_type& m_body;
    };
};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::size_t count_header(const HeaderList& headers, const std::string& name) {
    const std::string want = lower(name);
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == want; }));
}

// The codings of every Transfer-Encoding field, in order, lower case.
std::vector<std::string> transfer_codings(const HeaderList& headers) {
    std::vector<std::string> out;
    for (const auto& [name, value] : headers) {
        if (lower(name) != "transfer-encoding") continue;
        std::size_t start = 0;
        while (start <= value.size()) {
            std::size_t end = value.find(',', start);
            if (end == std::string::npos) end = value.size();
            std::string coding = lower(value.substr(start, end - start));
            coding.erase(0, coding.find_first_not_of(" \t"));
            coding.erase(coding.find_last_not_of(" \t") + 1);
            out.push_back(coding);
            start = end + 1;
        }
    }
    return out;
}

// The status that refuses a head Beast accepted, or 0.
int framing_refusal(const HttpRequest& req, unsigned version) {
    if (version != 10 && version != 11) return 505;
    if (req.target.empty() || req.target[0] != '/') return 400;
    // Fields that decide framing or who is asking, given twice, could be read either way.
    for (const char* once : {"Host", "Content-Length", "Origin", "Sec-Fetch-Site"}) {
        if (count_header(req.headers, once) > 1) return 400;
    }
    const auto codings = transfer_codings(req.headers);
    if (codings.empty()) return 0;
    if (version == 10 || req.has_header("Content-Length")) return 400;
    const auto chunked = std::count(codings.begin(), codings.end(), "chunked");
    if (chunked != 1 || codings.back() != "chunked") return 400;
    return codings.size() == 1 ? 0 : 501;  // other codings under the chunks are not decoded here
}

// `bytes` begin with the request line.
int status_for(const boost::beast::error_code& ec, std::string_view bytes) {
    if (ec == http::error::header_limit) return 431;
    if (ec == http::error::body_limit) return 413;
    if (ec == http::error::bad_version) {
        // A version of HTTP we do not speak ("HTTP/2.0"), as opposed to no HTTP at all. Beast
        // stops at the first byte of the version it does not take, which is after "HTTP/" in
        // the first case, so no more than that is looked at.
        const std::size_t sp1 = bytes.find(' ');
        const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : bytes.find(' ', sp1 + 1);
        if (sp2 != std::string_view::npos && bytes.substr(sp2 + 1, 5) == "HTTP/") return 505;
    }
    return 400;
}

}  // namespace

class RequestReader::Parser : public http::parser<true, ArrivedBody> {};

RequestReader::RequestReader(ReaderLimits limits) : m_limits(limits), m_parser(std::make_unique<Parser>()) {
    m_parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.max_head, UINT32_MAX)));
    m_parser->body_limit(limits.max_body);
    m_parser->eager(false);  // the head alone first, so it is judged before any body byte
}

RequestReader::~RequestReader() = default;

void RequestReader::refuse(int status) {
    m_stage = Stage::refused;
    m_refusal = status;
}

void RequestReader::take_head() {
    const auto& msg = m_parser->get();
    m_request.method = std::string(msg.method_string());
    m_request.target = std::string(msg.target());
    m_request.path = percent_decode(m_request.target.substr(0, m_request.target.find('?')));
    for (const auto& field : msg) {
        m_request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (const int status = framing_refusal(m_request, msg.version())) {
        refuse(status);
        return;
    }
    m_chunked = m_parser->chunked();
    if (!m_chunked) m_length = m_parser->content_length().value_or(0);
    m_stage = m_parser->is_done() ? Stage::done : Stage::body;
}

std::size_t RequestReader::feed(std::string_view bytes) {
    if (!bytes.empty()) m_got_bytes = true;
    if (m_stage == Stage::done || m_stage == Stage::refused) return 0;
    const Stage before = m_stage;
    boost::beast::error_code ec;
    const std::size_t used = m_parser->put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == http::error::need_more) ec = {};
    if (ec) {
        refuse(status_for(ec, bytes));
        return used;
    }
    if (before == Stage::head) m_head_bytes += used;
    if (before == Stage::head && m_parser->is_header_done()) {
        // Beast counts its limit from where each call starts; the head as a whole is held to it here.
        if (m_head_bytes > m_limits.max_head) refuse(431);
        else take_head();
        return used;
    }
    if (m_stage == Stage::body && m_parser->is_done()) {
        m_request.body = std::move(m_parser->get().body());
        m_stage = Stage::done;
    }
    return used;
}

void RequestReader::end_of_input() {
    if (m_stage == Stage::done || m_stage == Stage::refused) return;
    if (m_stage == Stage::head && !m_got_bytes) return;  // a peer that left without a word
    boost::beast::error_code ec;
    m_parser->put_eof(ec);
    refuse(400);  // a request never ends at the peer's close: it stopped short
}

std::size_t RequestReader::body_received() const {
    return m_stage == Stage::done ? m_request.body.size() : m_parser->get().body().size();
}

bool RequestReader::expects_continue() const {
    return lower(m_request.header("Expect")) == "100-continue";
}

}  // namespace calvora::companion
