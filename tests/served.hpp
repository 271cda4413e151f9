// The service on a real loopback listener, as the hardening and load suites drive it, with the checks their
// tables share: status, body, headers and the state left behind.
#pragma once

#include "http_client.hpp"
#include "lifecycle.hpp"
#include "platform.hpp"
#include "server.hpp"
#include "session.hpp"
#include "test_tree.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace served {

using testing_http::Answer;
using testing_http::Connection;

// The exit command calls this instead of ending the test process.
inline std::atomic<int> exitCalls{0};
inline void recordExit() { ++exitCalls; }

inline const std::string token = "fedcba9876543210fedcba9876543210fedcba9876543210";
inline const std::string prefix = "/" + token + "/";

// Scans accepted by a service that holds them back: Running stays set until the test runs them.
struct HeldScan {
    std::stop_token Stop;
    std::vector<std::string> Roots;
};
inline std::mutex heldMu;
inline std::vector<HeldScan> heldScans;
inline void holdScan(std::stop_token stop, std::vector<std::string> roots) {
    std::lock_guard lock(heldMu);
    heldScans.push_back({std::move(stop), std::move(roots)});
}
// Runs the scans held back so far, in order, on this thread; gives how many there were.
inline std::size_t runHeldScans() {
    std::vector<HeldScan> scans;
    {
        std::lock_guard lock(heldMu);
        scans.swap(heldScans);
    }
    for (const HeldScan& h : scans)
        scan(h.Stop, h.Roots);
    return scans.size();
}

// Fails the first start as startScanThread does when the system gives it no thread, then starts scans as it does.
inline std::atomic<bool> threadRefused{false};
inline void refuseFirstThread(std::stop_token stop, std::vector<std::string> roots) {
    if (!threadRefused.exchange(true))
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
    startScanThread(std::move(stop), std::move(roots));
}

enum class Scans { Run, Held, FirstThreadRefused };

// One server on a thread of its own, stopped when the fixture ends; cap is its connection cap, deadlines those
// of its connections (shortened by the tests that wait for one).
struct Served {
    explicit Served(std::vector<std::string> drives, Scans scans = Scans::Run,
                    std::size_t cap = connectionCap(raiseDescriptorLimit()), Deadlines deadlines = {})
        : listener(openListener()) {
        fillExtIndex();
        service.Bound = listener.get();
        service.Token = token;
        service.Drives = std::move(drives);
        service.Exit = recordExit;
        service.StartScan = scans == Scans::Held                 ? holdScan
                            : scans == Scans::FirstThreadRefused ? refuseFirstThread
                                                                 : startScanThread;
        address = addressText(*listener);
        portText = address.substr(address.find(':') + 1);
        port = static_cast<unsigned short>(std::stoi(portText));
        thread = std::thread([this, cap, deadlines] {
            serve(*listener, service, cap, deadlines);
            ended = true;
        });
    }
    ~Served() {
        stopServing(*listener);
        thread.join();
    }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

    std::unique_ptr<Listener, void (*)(Listener*)> listener;
    Service service;
    std::string address;   // 127.0.0.1:port
    std::string portText;  // the port alone
    unsigned short port;
    std::atomic<bool> ended{false};  // serve has returned
    std::thread thread;

    std::string origin() const { return "Origin: http://" + address + "\r\n"; }

    // A request with the right Host, Content-Length for a POST or a body, and Connection: close.
    std::string request(std::string_view method, std::string_view target, std::string_view extraHeaders = {},
                        std::string_view body = {}) const {
        std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + address + "\r\n";
        r += extraHeaders;
        if (!body.empty() || method == "POST")
            r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        r += "Connection: close\r\n\r\n";
        r += body;
        return r;
    }
    Answer send(std::string_view raw) const { return testing_http::exchange(port, raw); }
    Answer get(std::string_view remainder) const { return send(request("GET", prefix + std::string(remainder))); }
    Answer post(std::string_view remainder, std::string_view body = {}) const {
        return send(request("POST", prefix + std::string(remainder), origin(), body));
    }
};

// Has every request waiting at the server at once, each on a connection of its own, and gives the answers in
// the order of the requests. The requests are sent while this thread holds stateMu, so the first command that
// needs the lock holds up the server until all of them have arrived.
inline std::vector<Answer> simultaneously(const Served& s, const std::vector<std::string>& requests) {
    std::vector<std::unique_ptr<Connection>> connections;
    for (std::size_t i = 0; i < requests.size(); ++i)
        connections.push_back(std::make_unique<Connection>(s.port));
    {
        std::lock_guard lock(stateMu);
        for (std::size_t i = 0; i < requests.size(); ++i)
            connections[i]->send(requests[i]);
    }
    std::vector<Answer> answers;
    for (auto& c : connections)
        answers.push_back(c->receive());
    return answers;
}

inline State snapshot() {
    std::lock_guard lock(stateMu);
    return state;
}

inline State waitForEnd() {
    for (;;) {
        {
            std::lock_guard lock(stateMu);
            if (!state.Running)
                return state;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

inline bool sameState(const State& a, const State& b) {
    if (a.Items.size() != b.Items.size())
        return false;
    for (std::size_t i = 0; i < a.Items.size(); ++i)
        if (a.Items[i].Name != b.Items[i].Name || a.Items[i].Bytes != b.Items[i].Bytes ||
            a.Items[i].Count != b.Items[i].Count)
            return false;
    return a.Files == b.Files && a.Skipped == b.Skipped && a.Cloud == b.Cloud && a.Excluded == b.Excluded &&
           a.Running == b.Running && a.Cancelled == b.Cancelled && a.Done == b.Done && a.Drives == b.Drives;
}

inline std::string jsonString(const std::string& text) { return nlohmann::json(text).dump(); }

inline const char* const securityHeaderNames[] = {"Cache-Control", "Referrer-Policy", "X-Content-Type-Options",
                                                  "Content-Security-Policy"};
inline const char* const securityHeaderValues[] = {
    "no-store", "no-referrer", "nosniff",
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
    "base-uri 'none'; frame-ancestors 'none'"};

// The four security headers with their values, in this order.
inline ::testing::AssertionResult hasSecurityHeaders(const Answer& a) {
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        while (at < a.Headers.size() && !boost::beast::iequals(a.Headers[at].first, securityHeaderNames[i]))
            ++at;
        if (at == a.Headers.size())
            return ::testing::AssertionFailure() << securityHeaderNames[i] << " missing or out of order";
        if (a.Headers[at].second != securityHeaderValues[i])
            return ::testing::AssertionFailure() << securityHeaderNames[i] << ": " << a.Headers[at].second;
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult hasNoSecurityHeaders(const Answer& a) {
    for (const char* name : {"Cache-Control", "Referrer-Policy", "Content-Security-Policy"})
        if (a.header(name) != nullptr)
            return ::testing::AssertionFailure() << name << " present";
    return ::testing::AssertionSuccess();
}

// Nothing in any answer may open it to another origin, set state in the browser or name another site.
inline ::testing::AssertionResult opensNothing(const Answer& a) {
    for (const auto& [name, value] : a.Headers) {
        std::string lower;
        for (char c : name)
            lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        if (lower.rfind("access-control-", 0) == 0 || lower == "set-cookie" || lower == "vary" ||
            lower == "timing-allow-origin")
            return ::testing::AssertionFailure() << name << ": " << value;
        if (lower == "location" && (value.rfind("//", 0) == 0 || value.rfind("/\\", 0) == 0 ||
                                    value.find("://") != std::string::npos))
            return ::testing::AssertionFailure() << "Location leaves the service: " << value;
    }
    return ::testing::AssertionSuccess();
}

// Files is the sum of every Count; the nine categories are there, in order, once a scan has started.
inline ::testing::AssertionResult consistent(const State& s) {
    if (!s.Items.empty() && s.Items.size() != categoryNames.size())
        return ::testing::AssertionFailure() << s.Items.size() << " items";
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < s.Items.size(); ++i) {
        if (s.Items[i].Name != categoryNames[i])
            return ::testing::AssertionFailure() << "item " << i << " is " << s.Items[i].Name;
        if (s.Items[i].Count < 0 || s.Items[i].Bytes < 0)
            return ::testing::AssertionFailure() << "negative counter in " << s.Items[i].Name;
        sum += s.Items[i].Count;
    }
    if (sum != s.Files)
        return ::testing::AssertionFailure() << "Files " << s.Files << " but the counts add up to " << sum;
    if (s.Running && s.Done)
        return ::testing::AssertionFailure() << "Running and Done at once";
    return ::testing::AssertionSuccess();
}

// The State that a state answer carries, checked for its form on the way: compact, one line feed, the keys in
// their order. Empty when the body is not such an answer.
inline std::optional<State> parseState(const std::string& body) {
    if (body.empty() || body.back() != '\n' || body.find('\n') != body.size() - 1)
        return std::nullopt;
    const auto value = nlohmann::ordered_json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object() || value.dump() + "\n" != body)
        return std::nullopt;
    static const char* const keys[] = {"Items",   "Files",     "Skipped", "Cloud", "Excluded",
                                       "Running", "Cancelled", "Done",    "Drives"};
    if (value.size() != std::size(keys))
        return std::nullopt;
    std::size_t i = 0;
    for (auto it = value.begin(); it != value.end(); ++it, ++i)
        if (it.key() != keys[i])
            return std::nullopt;
    State s;
    try {
        if (!value["Items"].is_null()) {
            if (!value["Items"].is_array() || value["Items"].empty())
                return std::nullopt;
            for (const auto& item : value["Items"]) {
                if (!item.is_object() || item.size() != 3)
                    return std::nullopt;
                auto key = item.begin();
                for (const char* expected : {"Name", "Bytes", "Count"})
                    if ((key++).key() != expected)
                        return std::nullopt;
                s.Items.push_back(Item{item.at("Name").get<std::string>(), item.at("Bytes").get<std::int64_t>(),
                                       item.at("Count").get<std::int64_t>()});
            }
        }
        for (const char* key : {"Files", "Skipped", "Cloud", "Excluded", "Drives"})
            if (!value[key].is_number_integer())
                return std::nullopt;
        for (const char* key : {"Running", "Cancelled", "Done"})
            if (!value[key].is_boolean())
                return std::nullopt;
        s.Files = value["Files"].get<std::int64_t>();
        s.Skipped = value["Skipped"].get<std::int64_t>();
        s.Cloud = value["Cloud"].get<std::int64_t>();
        s.Excluded = value["Excluded"].get<std::int64_t>();
        s.Running = value["Running"].get<bool>();
        s.Cancelled = value["Cancelled"].get<bool>();
        s.Done = value["Done"].get<bool>();
        s.Drives = value["Drives"].get<std::int64_t>();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return s;
}

}  // namespace served
