// SPDX-License-Identifier: Apache-2.0
// vantrel-session-sim: a fault-injecting proxy in front of the session service.

#include "session_proxy.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#ifdef _WIN32
#include <condition_variable>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif
#include <optional>
#include <string>

namespace {

// Runs the proxy from the command line: it reads the options, prepares for stop signals, sets up a
// SessionProxy, starts it and sleeps until told to stop. The order matters, since signals are
// blocked and the log callbacks installed before the proxy starts serving. One mutex is shared by
// the request log, the chaos log and main's own messages, which keeps their lines whole. Exit
// status 2 means bad arguments, 1 a log file or address that could not be opened, and 0 help or a
// normal stop.
constexpr const char* kUsage =
    "사용법: vantrel-session-sim --upstream http://호스트:포트 [--host 주소] [--port 포트]\n"
    "                            [--chaos 시드 [--chaos-weights 목록] [--chaos-log 파일]]\n"
    "\n"
    "  --upstream URL  요청을 넘길 세션 서비스 (vantrel-session-service), 예: http://127.0.0.1:8787\n"
    "  --host 주소   받을 주소 (기본값 127.0.0.1)\n"
    "  --port 포트   받을 포트, 0이면 빈 포트 (기본값 8788)\n"
    "  --chaos 시드  장애 모드: 상태 요청과 처리 보고마다 시드로 정해지는 장애를 뽑음 (Linux)\n"
    "  --chaos-weights 목록  장애 종류별 가중치, 예: stall=0,reset=100 (적지 않은 종류는 기본값)\n"
    "  --chaos-log 파일  장애 모드의 요청별 기록 (한 줄에 JSON 하나)\n"
    "  -h, --help    이 도움말\n"
    "\n"
    "Usage: vantrel-session-sim --upstream http://HOST:PORT [--host ADDRESS] [--port PORT]\n"
    "                           [--chaos SEED [--chaos-weights LIST] [--chaos-log FILE]]\n"
    "Forwards every request to the session service at --upstream and passes its answer back\n"
    "unchanged, until SIGINT or SIGTERM (on Windows: Ctrl+C, Ctrl+Break or closing the console).\n"
    "--chaos SEED draws a fault for every status poll and consume report from a schedule\n"
    "seeded with SEED. Kinds: normal error_detail error_bare reset stall trickle\n"
    "trickle_past_total cut bad_chunk invalid_json too_deep too_big wrong_type\n"
    "new_request repeat_id consume_fails.\n";

#ifdef _WIN32
// Windows has no signal masks: the console's control events wake the main thread.
std::mutex stop_mutex;
std::condition_variable stop_requested;
// Guarded by stop_mutex. It records the request itself, so a stop that comes before main starts
// waiting is not lost.
bool stopping = false;

// Windows calls this on a thread of its own, hence the lock. Returning TRUE marks the event as
// handled, so the default handler does not end the process on Ctrl+C.
BOOL WINAPI on_console_event(DWORD) {
    {
        std::lock_guard lock(stop_mutex);
        stopping = true;
    }
    stop_requested.notify_all();
    return TRUE;
}
#endif

struct Options {
    // May be empty after a successful parse only when help was asked for.
    std::optional<vantrel::sim::Upstream> upstream;
    std::string host = "127.0.0.1";
    // Beside the service's own default (8787).
    int port = 8788;
    bool help = false;
    std::optional<vantrel::sim::ChaosSettings> chaos;
    // Kept as text until all arguments are read, because it can only be applied to settings that
    // --chaos creates.
    std::optional<std::string> chaos_weights;
    std::optional<std::string> chaos_log;
};

std::optional<int> parse_port(const std::string& text) {
    // Five digits at most keep std::stoi below from throwing; the largest value it can see is
    // 99999, which the range check then refuses.
    if (text.empty() || text.size() > 5) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    int port = std::stoi(text);
    if (port > 65535) return std::nullopt;
    return port;
}

// Accepts "--flag value" and "--flag=value". Returns an error text on bad input.
std::optional<std::string> parse_args(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            // Parsing goes on, so a bad argument after --help is still reported as an error.
            options.help = true;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> value;
        // Only the first '=' separates, so `--chaos-weights=stall=0,reset=100` keeps
        // `stall=0,reset=100` whole as its value.
        if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        if (name != "--upstream" && name != "--host" && name != "--port" && name != "--chaos" &&
            name != "--chaos-weights" && name != "--chaos-log") {
            return "알 수 없는 인자: " + arg;
        }
        if (!value) {
            if (i + 1 >= argc) return name + " 뒤에 값이 필요합니다.";
            // Takes the next argument whatever it looks like, even another flag: `--host --port`
            // sets the host to "--port".
            value = argv[++i];
        }
        if (name == "--upstream") {
            options.upstream = vantrel::sim::parse_upstream(*value);
            if (!options.upstream) {
                return "--upstream 값은 http://호스트:포트 꼴이어야 합니다 (https와 경로는 받지 않습니다): " + *value;
            }
        } else if (name == "--host") {
            if (value->empty()) return "--host 값이 비어 있습니다.";
            options.host = *value;
        } else if (name == "--chaos") {
            const auto seed = vantrel::sim::parse_chaos_seed(*value);
            if (!seed) return "--chaos 값은 0에서 18446744073709551615 사이의 정수여야 합니다: " + *value;
            // Starts again from the default weights, so when --chaos is repeated the last seed
            // counts.
            options.chaos = vantrel::sim::ChaosSettings::with_defaults(*seed);
        } else if (name == "--chaos-weights") {
            options.chaos_weights = *value;
        } else if (name == "--chaos-log") {
            if (value->empty()) return "--chaos-log 값이 비어 있습니다.";
            options.chaos_log = *value;
        } else {
            auto port = parse_port(*value);
            if (!port) return "--port 값은 0에서 65535 사이의 정수여야 합니다: " + *value;
            options.port = *port;
        }
    }
    if (!options.upstream && !options.help) return "--upstream이 필요합니다: 요청을 넘길 세션 서비스의 주소.";
    // Checked after the loop so that the flags may come in any order.
    if ((options.chaos_weights || options.chaos_log) && !options.chaos) {
        return "--chaos-weights와 --chaos-log는 --chaos와 함께만 쓸 수 있습니다.";
    }
    if (options.chaos && options.chaos_weights) {
        // Applied last for the same reason: `--chaos-weights reset=100 --chaos 7` works like the
        // reverse order. The two-sided weight check also runs here, before anything is started.
        if (auto error = vantrel::sim::apply_chaos_weights(*options.chaos_weights, *options.chaos)) {
            return *error;
        }
    }
#ifdef _WIN32
    // Torn and reset answers need the connection's socket, found through /proc.
    if (options.chaos) return "--chaos는 Linux에서만 쓸 수 있습니다.";
#endif
    return std::nullopt;
}

// An address with colons is IPv6 and needs brackets in a URL to set it apart from the port: ::1
// becomes [::1].
std::string url_host(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (auto error = parse_args(argc, argv, options)) {
        std::cerr << "vantrel-session-sim: " << *error << "\n\n" << kUsage;
        return 2;
    }
    // Has to come before the proxy is built, which dereferences the upstream that help allows to
    // be missing.
    if (options.help) {
        std::cout << kUsage;
        return 0;
    }

    // Blocked before any thread starts, so every server thread inherits the mask
    // and the signals wait for sigwait() below instead of killing the process.
#ifdef _WIN32
    SetConsoleCtrlHandler(on_console_event, TRUE);
#else
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // From here on a SIGINT or SIGTERM stays pending, so one that arrives during startup is picked
    // up by sigwait() and still leads to an orderly stop.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A client that goes away early must not take the proxy down with it.
    std::signal(SIGPIPE, SIG_IGN);
#endif

    vantrel::sim::SessionProxy proxy(*options.upstream);
    // Shared ownership: the callbacks hold copies, so the mutex lasts as long as the proxy keeps
    // them.
    auto out_mutex = std::make_shared<std::mutex>();
    // Method and path only: tokens travel in bodies, query strings and headers.
    proxy.set_request_log(
        [out_mutex](const std::string& method, const std::string& path, int status) {
            std::lock_guard lock(*out_mutex);
            std::cout << method << ' ' << path << ' ' << status << std::endl;
        });

    // The chaos log callback refers to this stream directly. Being declared after the proxy, it is
    // destroyed first, so proxy.stop() must have run before main returns.
    std::ofstream chaos_log;
    if (options.chaos) {
        proxy.set_chaos(*options.chaos);
        if (options.chaos_log) {
            // An earlier log of the same name is emptied. Binary mode keeps line ends as a single
            // "\n" on every platform.
            chaos_log.open(*options.chaos_log, std::ios::out | std::ios::trunc | std::ios::binary);
            if (!chaos_log) {
                std::cerr << "vantrel-session-sim: --chaos-log 파일을 열 수 없습니다: "
                          << *options.chaos_log << "\n";
                return 1;
            }
            proxy.set_chaos_log([out_mutex, &chaos_log](const nlohmann::ordered_json& record) {
                std::lock_guard lock(*out_mutex);
                // An indent of -1 keeps the record on one line, and escaping to ASCII keeps
                // unusual actor names from disturbing it. The replace handler substitutes invalid
                // UTF-8, where the default would throw. The flush leaves finished records on file
                // if the process is killed.
                chaos_log << record.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace)
                          << std::endl;
            });
        }
    }

    // The result is used for the printed address instead of the option, since with port 0 the real
    // port is known only now.
    const int port = proxy.start(options.host, options.port);
    if (port < 0) {
        std::cerr << "vantrel-session-sim: " << options.host << ':' << options.port
                  << "에서 받을 수 없습니다 (이미 쓰이는 포트이거나 잘못된 주소).\n";
        return 1;
    }
    const std::string base = "http://" + url_host(options.host) + ":" + std::to_string(port);
    {
        // The proxy is already serving, so a request may be writing its log line at this moment.
        std::lock_guard lock(*out_mutex);
        if (options.chaos) {
            // Printed so that the run can be repeated with the same seed.
            std::cout << "vantrel-session-sim: chaos seed " << options.chaos->seed << "\n";
        }
        std::cout << "vantrel-session-sim: listening on " << base << "\n"
                  << "vantrel-session-sim: upstream http://" << url_host(options.upstream->host) << ':'
                  << options.upstream->port << std::endl;
    }

#ifdef _WIN32
    {
        std::unique_lock lock(stop_mutex);
        // The predicate covers both a stop that came earlier and a wakeup without cause.
        stop_requested.wait(lock, [] { return stopping; });
    }
#else
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
#endif
    // Called without holding out_mutex, so requests that are still finishing can write their log
    // lines.
    proxy.stop();
    std::lock_guard lock(*out_mutex);
    std::cout << "vantrel-session-sim: stopped" << std::endl;
    return 0;
}
