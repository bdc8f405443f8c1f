// SPDX-License-Identifier: Apache-2.0
// What a streamer's status poll costs the session service, by how the poller treats its
// connections: a new connection for every poll (over HTTPS with a full TLS handshake, or
// resuming the TLS session of the previous poll), or one connection kept for every poll.
// The service's CPU comes from /proc/<pid>/stat, the poller's own from getrusage; polls
// follow each other on one thread, and every answer is checked.
//
//   vantrel-tls-poll-cost --url http[s]://127.0.0.1:PORT --pid SERVICE_PID [--ca FILE]
//                         [--polls N] [--label TEXT]
//
// Prints one line per way:
//   "POLLCOST label=<text> way=<name> polls=N service_us=... client_us=... wall_us=..."
#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string url;
    std::string ca;
    long pid = 0;
    int polls = 2000;
    std::string label = "-";
    bool tls() const { return url.starts_with("https://"); }
};

[[noreturn]] void usage() {
    std::cerr << "usage: vantrel-tls-poll-cost --url http[s]://HOST:PORT --pid PID [--ca FILE] "
                 "[--polls N] [--label TEXT]\n";
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) usage();
        const std::string v = argv[++i];
        if (a == "--url") o.url = v;
        else if (a == "--ca") o.ca = v;
        else if (a == "--pid") o.pid = std::stol(v);
        else if (a == "--polls") o.polls = std::stoi(v);
        else if (a == "--label") o.label = v;
        else usage();
    }
    if (o.url.empty() || (o.tls() && o.ca.empty()) || o.pid <= 0 || o.polls <= 0) usage();
    return o;
}

// User + system CPU of another process, in microseconds.
long long process_cpu_us(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields we want follow its closing parenthesis.
    const auto close = text.rfind(')');
    if (close == std::string::npos) throw std::runtime_error("cannot read /proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    // utime and stime are fields 14 and 15 of the line; f[0] is field 3.
    const long long ticks = std::stoll(f.at(11)) + std::stoll(f.at(12));
    return ticks * 1'000'000 / sysconf(_SC_CLK_TCK);
}

long long own_cpu_us() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const auto us = [](const timeval& t) { return static_cast<long long>(t.tv_sec) * 1'000'000 + t.tv_usec; };
    return us(u.ru_utime) + us(u.ru_stime);
}

size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

struct EasyFree {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

Easy make_easy(const Options& o) {
    Easy h(curl_easy_init());
    if (!h) throw std::runtime_error("curl_easy_init failed");
    if (o.tls()) curl_easy_setopt(h.get(), CURLOPT_CAINFO, o.ca.c_str());
    curl_easy_setopt(h.get(), CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    return h;
}

// One request on `h`; throws unless the answer is a 2xx JSON object.
nlohmann::json call(CURL* h, const std::string& url, const std::string* body) {
    std::string answer;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (body) curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str());
    else curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    const CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(headers);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) throw std::runtime_error(std::string("request failed: ") + curl_easy_strerror(rc));
    if (status < 200 || status > 299) throw std::runtime_error("status " + std::to_string(status));
    nlohmann::json j = nlohmann::json::parse(answer);
    if (!j.is_object()) throw std::runtime_error("answer is not a JSON object");
    return j;
}

enum class Way { new_connection, resumed_session, kept_connection };

const char* name(Way w, bool tls) {
    switch (w) {
        case Way::new_connection: return tls ? "new-connection-full-handshake" : "new-connection";
        case Way::resumed_session: return "new-connection-resumed-session";
        case Way::kept_connection: return "one-kept-connection";
    }
    return "?";
}

void run(const Options& o, const std::string& status_url, Way way, int polls, bool report) {
    CURLSH* share = nullptr;
    if (way == Way::resumed_session) {
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    Easy kept;
    if (way == Way::kept_connection) kept = make_easy(o);

    const long long service_before = process_cpu_us(o.pid);
    const long long client_before = own_cpu_us();
    const auto wall_before = std::chrono::steady_clock::now();
    for (int i = 0; i < polls; ++i) {
        if (kept) {
            call(kept.get(), status_url, nullptr);
            continue;
        }
        Easy h = make_easy(o);
        curl_easy_setopt(h.get(), CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(h.get(), CURLOPT_FRESH_CONNECT, 1L);
        if (share) curl_easy_setopt(h.get(), CURLOPT_SHARE, share);
        else curl_easy_setopt(h.get(), CURLOPT_SSL_SESSIONID_CACHE, 0L);
        call(h.get(), status_url, nullptr);
    }
    const auto wall = std::chrono::steady_clock::now() - wall_before;
    const long long service = process_cpu_us(o.pid) - service_before;
    const long long client = own_cpu_us() - client_before;
    kept.reset();
    if (share) curl_share_cleanup(share);
    if (!report) return;
    std::printf("POLLCOST label=%s way=%s polls=%d service_us=%.1f client_us=%.1f wall_us=%.1f\n",
                o.label.c_str(), name(way, o.tls()), polls,
                static_cast<double>(service) / polls, static_cast<double>(client) / polls,
                std::chrono::duration<double, std::micro>(wall).count() / polls);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    try {
        Easy setup = make_easy(o);
        const std::string body = R"({"streamer_name": "tls-bench", "shutdown_delay_sec": 20})";
        const auto created = call(setup.get(), o.url + "/shutdown/session/create", &body);
        const std::string status_url =
            o.url + "/shutdown/session/status?streamer_token=" + created.at("streamer_token").get<std::string>();
        for (const Way way : {Way::new_connection, Way::resumed_session, Way::kept_connection}) {
            if (way == Way::resumed_session && !o.tls()) continue;
            run(o, status_url, way, 20, false);  // warm both sides up
            run(o, status_url, way, o.polls, true);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vantrel-tls-poll-cost: %s\n", e.what());
        return 1;
    }
    curl_global_cleanup();
    return 0;
}
