// The router and handleRequest: every answer the service gives is decided here.
#include "http.hpp"

#include "ascii.hpp"
#include "page.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <stop_token>

namespace {

// The cancel function of the most recent scan; guarded by stateMu.
std::optional<std::stop_source> cancelScan;

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    }
    return true;
}

const std::string* firstHeader(const std::vector<Header>& headers, std::string_view name) {
    for (const Header& h : headers)
        if (sameName(h.Name, name))
            return &h.Value;
    return nullptr;
}

void errorReply(Response& res, int status, std::string_view message) {
    res.Status = status;
    res.set("Content-Type", "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.erase("Content-Length");
    res.Body.assign(message);
    res.Body.push_back('\n');
}

void commandAnswer(Response& res) {
    res.Status = 200;
    res.set("Content-Type", "text/plain; charset=utf-8");
    res.Body = "OK";
}

// The JSON text of a value, compact, with <, > and & escaped so that no answer can be read as markup. Those
// three characters can only stand inside strings, so escaping them after encoding is exact.
std::string dumpJson(const nlohmann::ordered_json& value) {
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size() + 1);
    for (char c : text) {
        switch (c) {
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default: out.push_back(c);
        }
    }
    out.push_back('\n');
    return out;
}

// Accepts exactly one top-level array of strings or nulls, or a top-level null; anything else aborts at once,
// so no nesting depth or value size costs more than the 4 KiB it came in.
class RootsReader : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit RootsReader(std::vector<std::string>& roots) : roots_(roots) {}
    bool null() override {
        if (depth_ == 1)
            roots_.emplace_back();
        return depth_ <= 1;
    }
    bool boolean(bool) override { return false; }
    bool number_integer(number_integer_t) override { return false; }
    bool number_unsigned(number_unsigned_t) override { return false; }
    bool number_float(number_float_t, const string_t&) override { return false; }
    bool string(string_t& s) override {
        if (depth_ != 1)
            return false;
        roots_.push_back(std::move(s));
        return true;
    }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return false; }
    bool key(string_t&) override { return false; }
    bool end_object() override { return false; }
    bool start_array(std::size_t) override { return depth_++ == 0; }
    bool end_array() override { return --depth_ == 0; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    std::vector<std::string>& roots_;
    int depth_ = 0;
};

int fromHex(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool percentDecode(std::string_view in, std::string& out) {
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        if (i + 2 >= in.size())
            return false;
        const int hi = fromHex(in[i + 1]);
        const int lo = fromHex(in[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

// Percent-encodes text for a Location header, leaving the letters, digits and the characters given as they
// are. A backslash is never among them: browsers read "/\\host" as "//host", another site.
std::string escapeFor(std::string_view text, std::string_view kept) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          kept.find(ch) != std::string_view::npos;
        if (keep) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// A decoded path, for a Location header: what a path may hold stays as it is.
std::string escapePath(std::string_view path) { return escapeFor(path, "-_.~$&+,/:;=@"); }

// A query as the client sent it, for a Location header: its percent escapes and what a query may hold stay as
// they are, anything else (a backslash, quotes, controls, bytes beyond ASCII) is encoded.
std::string escapeQuery(std::string_view query) { return escapeFor(query, "-_.~!$&'()*+,;=:@/?%"); }

std::string htmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

void redirect(std::string_view method, Response& res, const std::string& location) {
    res.Status = 301;
    res.set("Location", location);
    if (method == "GET" || method == "HEAD")
        res.set("Content-Type", "text/html; charset=utf-8");
    if (method == "GET")
        res.Body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
}

enum class Expectation { None, Continue, Other };

// The expectations of a request, from every Expect header: a comma-separated list in which only
// "100-continue", in any case, is known. Empty elements, which the list syntax allows, ask for nothing.
Expectation expectation(const std::vector<Header>& headers) {
    Expectation found = Expectation::None;
    for (const Header& h : headers) {
        if (!sameName(h.Name, "Expect"))
            continue;
        const bool known = forEachListElement(h.Value, [&found](std::string_view element) {
            if (sameName(element, "100-continue"))
                found = Expectation::Continue;
            return element.empty() || sameName(element, "100-continue");
        });
        if (!known)
            return Expectation::Other;
    }
    return found;
}

}  // namespace

void Response::set(std::string_view name, std::string_view value) {
    for (Header& h : Headers) {
        if (sameName(h.Name, name)) {
            h.Value.assign(value);
            return;
        }
    }
    Headers.push_back({std::string(name), std::string(value)});
}

void Response::erase(std::string_view name) {
    std::erase_if(Headers, [name](const Header& h) { return sameName(h.Name, name); });
}

const std::string* Response::find(std::string_view name) const { return firstHeader(Headers, name); }

bool expectsContinue(const Request& req) {
    return req.Version >= 11 && expectation(req.Headers) == Expectation::Continue;
}

void startCommand(const Service& service, Response& res, std::string_view body) {
    std::vector<std::string> roots;
    if (!decodeRoots(body, roots)) {
        errorReply(res, 400, "Sélection invalide");
        return;
    }
    std::set<std::string_view> available(service.Drives.begin(), service.Drives.end());
    for (const std::string& root : roots) {
        if (available.erase(root) == 0) {
            errorReply(res, 400, "Disque invalide");
            return;
        }
    }

    std::stop_source source;
    {
        std::lock_guard lock(stateMu);
        if (state.Running) {
            errorReply(res, 409, "Analyse en cours");
            return;
        }
        seedState(static_cast<std::int64_t>(roots.size()));
        cancelScan = source;
    }
    try {
        service.StartScan(source.get_token(), std::move(roots));
    } catch (...) {
        endScan(source.get_token());
        errorReply(res, 503, "Analyse impossible");
        return;
    }
    commandAnswer(res);
}

std::string encodeState(const State& s) {
    nlohmann::ordered_json items = nullptr;
    if (!s.Items.empty()) {
        items = nlohmann::ordered_json::array();
        for (const Item& item : s.Items)
            items.push_back({{"Name", item.Name}, {"Bytes", item.Bytes}, {"Count", item.Count}});
    }
    return dumpJson({{"Items", std::move(items)},
                     {"Files", s.Files},
                     {"Skipped", s.Skipped},
                     {"Cloud", s.Cloud},
                     {"Excluded", s.Excluded},
                     {"Running", s.Running},
                     {"Cancelled", s.Cancelled},
                     {"Done", s.Done},
                     {"Drives", s.Drives}});
}

std::string encodeDrives(const std::vector<std::string>& drives) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const std::string& d : drives)
        list.push_back(d);
    return dumpJson(list);
}

bool decodeRoots(std::string_view body, std::vector<std::string>& roots) {
    roots.clear();
    RootsReader reader(roots);
    // Not strict: parsing ends with the first complete value, and what follows it is never looked at.
    const bool ok = nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json, false);
    if (!ok)
        roots.clear();
    return ok && !roots.empty();
}

std::string cleanPath(std::string_view path) {
    if (path.empty())
        return "/";
    std::vector<std::string_view> segments;
    std::string_view rest = path;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (segment.empty() || segment == ".")
            continue;
        if (segment == "..") {
            if (!segments.empty())
                segments.pop_back();
            continue;
        }
        segments.push_back(segment);
    }
    std::string out;
    for (std::string_view s : segments) {
        out.push_back('/');
        out.append(s);
    }
    if (out.empty())
        out = "/";
    else if (path.back() == '/')
        out.push_back('/');
    return out;
}

Next handleRequest(const Service& service, Response& res, const HandlerRequest& req) {
    const std::string address = addressText(*service.Bound);
    if (req.Host != address) {
        errorReply(res, 403, "Interdit");
        res.Close = true;  // a client that does not know the address gets nothing more on this connection
        return Next::Answer;
    }
    res.set("Cache-Control", "no-store");
    res.set("Referrer-Policy", "no-referrer");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Content-Security-Policy",
            "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
            "base-uri 'none'; frame-ancestors 'none'");

    const std::string prefix = "/" + service.Token + "/";
    std::string_view remainder = req.Path;
    if (remainder.substr(0, prefix.size()) == prefix)
        remainder.remove_prefix(prefix.size());

    if (req.Method == "GET") {
        if (remainder.empty()) {
            res.set("Content-Type", "text/html; charset=utf-8");
            res.Body.assign(pageDocument);
            return Next::Answer;
        }
        res.set("Content-Type", "application/json");
        if (remainder == "state") {
            std::lock_guard lock(stateMu);
            const State copy = state;
            res.Body = encodeState(copy);
        } else if (remainder == "drives") {
            res.Body = encodeDrives(service.Drives);
        } else {
            errorReply(res, 404, "404 page not found");
        }
        return Next::Answer;
    }
    if (req.Method == "POST") {
        const std::string* origin = firstHeader(*req.Headers, "Origin");
        if (origin == nullptr || *origin != "http://" + addressText(*service.Bound)) {
            errorReply(res, 403, "Interdit");
            return Next::Answer;
        }
        if (remainder == "exit") {
            service.Exit();
            commandAnswer(res);
        } else if (remainder == "start") {
            return Next::ReadStartBody;  // the body is read only now, and startCommand answers
        } else if (remainder == "cancel") {
            {
                std::lock_guard lock(stateMu);
                if (cancelScan)
                    cancelScan->request_stop();
            }
            commandAnswer(res);
        } else {
            errorReply(res, 404, "404 page not found");
        }
        return Next::Answer;
    }
    errorReply(res, 403, "Interdit");
    return Next::Answer;
}

Next serveRequest(const Service& service, const Request& req, Response& res) {
    // Every answer of the router comes before the Host test, and closes the connection: only a client that
    // has passed that test keeps one open.
    res.Close = true;
    // An expectation the server cannot meet is refused before anything else is looked at.
    if (expectation(req.Headers) == Expectation::Other) {
        errorReply(res, 417, "417 Expectation Failed");
        return Next::Answer;
    }
    // The request target: a path (origin form), or a whole address whose authority stands for the Host header.
    std::string_view target = req.Target;
    std::string_view host;
    bool hostFromTarget = false;
    if (!target.empty() && target[0] != '/') {
        const auto scheme = target.find("://");
        if (scheme == std::string_view::npos || !(sameName(target.substr(0, scheme), "http") ||
                                                 sameName(target.substr(0, scheme), "https"))) {
            errorReply(res, 400, "400 Bad Request");
            return Next::Answer;
        }
        target.remove_prefix(scheme + 3);
        const auto pathStart = target.find_first_of("/?");
        host = target.substr(0, pathStart);
        target = pathStart == std::string_view::npos ? std::string_view() : target.substr(pathStart);
        hostFromTarget = true;
    }
    const auto question = target.find('?');
    const std::string_view rawPath = target.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    std::string path;
    if (!percentDecode(rawPath, path)) {
        errorReply(res, 400, "400 Bad Request");
        return Next::Answer;
    }

    const std::string clean = cleanPath(path);
    const std::string bare = "/" + service.Token;
    const auto withQuery = [&](std::string location) {
        if (!query.empty()) {
            location.push_back('?');
            location.append(escapeQuery(query));
        }
        return location;
    };
    if (clean == bare || clean != path) {
        const std::string location = withQuery(escapePath(clean == bare ? bare + "/" : clean));
        if (location.size() > locationLimit)
            errorReply(res, 414, "414 URI Too Long");
        else
            redirect(req.Method, res, location);
        return Next::Answer;
    }
    if (path.compare(0, bare.size() + 1, bare + "/") != 0) {
        errorReply(res, 404, "404 page not found");
        return Next::Answer;
    }

    // Only the first Host header counts; a second one makes the request's host ambiguous, and so unmatched.
    int hostHeaders = 0;
    for (const Header& h : req.Headers)
        if (sameName(h.Name, "Host") && hostHeaders++ == 0 && !hostFromTarget)
            host = h.Value;
    if (hostHeaders > 1 && !hostFromTarget)
        host = {};

    res.Close = false;
    return handleRequest(service, res, HandlerRequest{req.Method, path, host, &req.Headers});
}
