#include "api/service_api.h"
#include "config/settings.h"
#include "core/session_service.h"
#include "http/http_server.h"
#include "storage/sqlite_store.h"

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <thread>

using namespace vantrel::service;

namespace {

std::optional<std::string> read_environment(const char* name) {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

// Writes who polled to the database every few seconds, until told to stop.
class PresenceWriter {
public:
    explicit PresenceWriter(SessionService& sessions) : thread_([this, &sessions] { run(sessions); }) {}
    ~PresenceWriter() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    void run(SessionService& sessions) {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait_for(lock, std::chrono::seconds(5), [this] { return stopping_; });
            const bool last = stopping_;
            lock.unlock();
            try {
                sessions.flush_presence();
            } catch (const StoreError& error) {
                std::cerr << "presence not written: " << error.what() << '\n';
            }
            lock.lock();
            if (last) return;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    auto parsed = parse_settings(argc, argv, read_environment);
    if (auto* error = std::get_if<std::string>(&parsed)) {
        std::cerr << "vantrel-session-service: " << *error << '\n';
        return 2;
    }
    const Settings& settings = std::get<Settings>(parsed);
    if (settings.show_help) {
        std::cout << usage_text();
        return 0;
    }
    if (settings.show_version) {
        std::cout << "vantrel-session-service " << VANTREL_SERVICE_VERSION << '\n';
        return 0;
    }

    // SIGTERM and SIGINT are taken by sigwait below, on this thread, once everything runs;
    // blocked first so that no server thread receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        SqliteStore store(settings.data_dir);
        ServiceSettings rules;
        rules.request_expiry = Millis{settings.request_expiry_sec} * 1000;
        rules.code_lifetime = Millis{settings.code_lifetime_sec} * 1000;
        bool new_key = false;
        const CodeKey code_key = load_or_create_code_key(
            (std::filesystem::path(settings.data_dir) / "code.key").string(), &new_key);
        // A database restored without its key: no open code can match now, so each is
        // replaced at its session's next poll rather than refusing managers silently.
        if (new_key) {
            if (const int forgotten = store.forget_open_codes())
                std::cerr << "code.key was missing: made a new one; " << forgotten
                          << " open manager codes are replaced at their next status poll" << std::endl;
        }
        SessionService sessions(store, system_now, rules, code_key);

        ApiSettings api_settings;
        api_settings.proxies = *TrustedProxies::parse(settings.trusted_proxies, nullptr);
        ServiceApi api(sessions, store, system_now, api_settings);

        HttpServerOptions options;
        options.host = settings.host;
        options.port = settings.port;
        options.tls_cert_file = settings.tls_cert;
        options.tls_key_file = settings.tls_key;
        options.unlimited_peer = [proxies = api_settings.proxies](const std::string& peer) {
            return proxies.trusts(peer);
        };
        HttpServer server(options, [&api](const HttpRequest& request) { return api.handle(request); });
        server.start();
        PresenceWriter presence(sessions);

        const bool ipv6 = settings.host.find(':') != std::string::npos;
        std::cerr << "listening on " << (settings.tls_cert.empty() ? "http" : "https") << "://"
                  << (ipv6 ? "[" + settings.host + "]" : settings.host) << ':' << server.port() << std::endl;

        int signal = 0;
        sigwait(&stop_signals, &signal);
        std::cerr << "stopping (" << (signal == SIGTERM ? "SIGTERM" : "SIGINT") << ")" << std::endl;
        server.stop(std::chrono::seconds(10));
    } catch (const std::exception& error) {
        std::cerr << "vantrel-session-service: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
