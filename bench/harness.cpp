// SPDX-License-Identifier: Apache-2.0
// vantrel-bench: measures the client against a bare Qt window of the same
// size, interleaved, on the X display in $DISPLAY (scripts/bench gives it a
// private Xvfb). It prints one table of figures with the ratio to the bare
// window. Nothing here asserts a time: the figures are for reading.
//
// The client's shutdown program is always the stamp recorder handed in with
// --recorder; the harness refuses to run without it.

#include "service_stub.h"
#include "x_display.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts the client and the bare-window programs as child processes, reads their times, memory and
// CPU use, and turns the figures into Markdown rows. main() checks the options and hands them to
// run(), which takes the phases in a fixed order: window size, start-up, memory and idle CPU, then
// one client process kept through session start, polling, shutdown requests and the stall test.
// Run holds what the phases share: the display, the service stub, the window size and two files in
// the work directory. Later phases lean on earlier ones: the bare window takes the measured size,
// and the polling row reuses the idle CPU figure.
extern char** environ;

namespace vantrel::bench {
namespace {

using namespace std::chrono_literals;

// Filled by main() from the command line. The four paths are checked for being empty there, so
// run() uses them without testing them again.
struct Options {
    std::string client, bare, recorder, work_dir;
    bool quick = false;
    bool startup_only = false;  // start-up and memory only, for quick comparisons
};

// How much each phase does. run() fills it by position, so a new or moved field must be matched in
// both of its initialisers.
struct Plan {
    int startup_runs;
    int warmup_runs;
    Clock::duration idle;
    Clock::duration polling;
    int requests;
    Clock::duration stall;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void sleep_for(Clock::duration d) { std::this_thread::sleep_for(d); }

// Takes a copy so that sorting leaves the caller's order alone. An even count gives the mean of
// the two middle values: 1, 2, 3, 10 gives 2.5. An empty list gives NAN, which fixed() prints as
// n/a.
double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// NAN for an empty list, because dereferencing max_element of an empty range is undefined.
double maximum(const std::vector<double>& v) {
    return v.empty() ? NAN : *std::max_element(v.begin(), v.end());
}

// ---- processes ----------------------------------------------------------------------------

class Program {
public:
    // Only stores the description; no process exists until spawn() is called, and one Program can
    // be spawned more than once.
    Program(std::string path, std::vector<std::string> args, std::map<std::string, std::string> env,
            std::string log)
        : path_(std::move(path)), args_(std::move(args)), env_(std::move(env)), log_(std::move(log)) {}

    // Builds a fresh environment and argument list, then starts the program with its output going
    // to the log. The pid belongs to the caller, who must hand it to end_process() to stop the
    // child and reap it.
    pid_t spawn() const {
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            // Settings with these prefixes in the caller's shell would change what is measured, so
            // they are dropped. A name that env_ sets is dropped as well, as otherwise it would
            // appear twice in the child's environment.
            if (name.rfind("VANTREL_", 0) == 0 || name.rfind("QT_", 0) == 0 || env_.count(name)) continue;
            env_text.push_back(entry);
        }
        for (const auto& [name, value] : env_) env_text.push_back(name + "=" + value);
        // The pointers are taken only after env_text is complete: a later push_back could move the
        // strings and leave them dangling. The argument list below follows the same order.
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_text{path_};
        argv_text.insert(argv_text.end(), args_.begin(), args_.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // O_APPEND lets programs started one after another, or running side by side, share one log
        // without overwriting each other.
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Must come after the open of descriptor 1, since actions run in the order they are added
        // and stderr is to follow stdout into the log.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, path_.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself and does not promise to set errno, so the
        // message is built from rc.
        if (rc != 0) throw std::runtime_error("cannot start " + path_ + ": " + std::strerror(rc));
        return pid;
    }

private:
    std::string path_;
    std::vector<std::string> args_;
    std::map<std::string, std::string> env_;
    std::string log_;
};

// Kills without giving the program a chance to clean up, then waits, so that no zombie is left and
// the process is gone before the next measurement starts.
void end_process(pid_t pid) {
    // kill() with 0 or a negative pid addresses whole groups of processes, so such values must
    // never reach it.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

// The fields stay NAN when the figure could not be read, which the table shows as n/a and not as
// zero.
struct Memory {
    double rss_mib = NAN, pss_mib = NAN, private_dirty_mib = NAN;
};

// Reads the kernel's summed figures for the process. If the file cannot be opened the loop does
// not run and the result is all NAN.
Memory memory_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    Memory m;
    std::string name;
    long long kib = 0;
    std::string unit;
    while (in >> name) {
        // The whole word with its colon is compared, so that related entries such as Pss_Anon: are
        // not taken for Pss:.
        if (name == "Rss:" || name == "Pss:" || name == "Private_Dirty:") {
            in >> kib >> unit;
            // The file gives KiB: 51200 becomes 50 MiB.
            const double mib = kib / 1024.0;
            if (name == "Rss:") m.rss_mib = mib;
            if (name == "Pss:") m.pss_mib = mib;
            if (name == "Private_Dirty:") m.private_dirty_mib = mib;
        }
        // Skips what is left of the line, so that the next word read is again the name at the
        // start of a line.
        in.ignore(1 << 12, '\n');
    }
    return m;
}

// CPU time of the whole process, threads that have ended included, in ms.
double cpu_ms(pid_t pid) {
    clockid_t clock;
    // The clock belongs to the process and not to the caller. If the process cannot be found the
    // result is NAN, and any difference taken with it is NAN too.
    if (clock_getcpuclockid(pid, &clock) != 0) return NAN;
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return NAN;
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Reads the whole file each time, so a caller can poll it while it grows. A file that does not
// exist yet gives an empty list, and reading ends at the first text that is not a number.
std::vector<long long> read_stamps(const std::string& path) {
    std::vector<long long> out;
    std::ifstream in(path);
    long long ns;
    while (in >> ns) out.push_back(ns);
    return out;
}

Clock::time_point from_monotonic_ns(long long ns) {
    // steady_clock is CLOCK_MONOTONIC on Linux, the clock the recorder reads.
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    // The first match is enough, as the file repeats the entry for each logical CPU. The value
    // starts two characters after the position of the colon, past the colon and one space.
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    }
    return "unknown CPU";
}

// ---- the table ----------------------------------------------------------------------------

struct Row {
    // The cells are ready-made text, so numbers must go through fixed() and ratio_of() first. The
    // last two may be left out of an initialiser; print_table() shows an empty one as a dash.
    std::string what;
    std::string client;
    std::string bare;
    std::string ratio;
    std::string text = "";        // the window with one Korean line
    std::string text_ratio = "";
};

// Rounds to the given number of decimals: 12.34 gives 12.3 with the default. NAN is caught first
// so that the table has one spelling for a missing figure.
std::string fixed(double v, int digits = 1) {
    if (std::isnan(v)) return "n/a";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

// A dash stands for a ratio that has no meaning: a missing figure on either side, or a base of
// zero, which a CPU reading of an idle window can be. Otherwise 150 against 100 gives 1.50×.
std::string ratio_of(double a, double b) {
    if (std::isnan(a) || std::isnan(b) || b <= 0) return "—";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f×", a / b);
    return buf;
}

std::string print_table(const std::vector<Row>& rows) {
    std::ostringstream out;
    out << "| measure | client | bare window | ratio | bare + Korean line | ratio |\n"
        << "|---|---:|---:|---:|---:|---:|\n";
    for (const auto& r : rows) {
        out << "| " << r.what << " | " << r.client << " | " << r.bare << " | " << r.ratio << " | "
            << (r.text.empty() ? "—" : r.text) << " | " << (r.text_ratio.empty() ? "—" : r.text_ratio)
            << " |\n";
    }
    return out.str();
}

// ---- phases ------------------------------------------------------------------------------

struct Run {
    // run() initialises the first six members by position, so their order must match the list
    // there. The later ones have their own defaults.
    Options options;
    Plan plan;
    XDisplay x;
    ServiceStub service;
    std::string stamp_file;
    std::string log_file;
    // The seed is fixed, so the pauses between shutdown requests follow the same sequence in each
    // run with the same build.
    std::mt19937 random{12345};

    // Describes the client as the benchmark runs it: talking to the stub, with the recorder in
    // place of the shutdown program, and with the stamp file's path in its environment. Every
    // start of the client goes through here, which is what keeps the recorder in force.
    Program client(int unused = 0) {
        (void)unused;
        return Program(options.client, {},
                       {{"QT_QPA_PLATFORM", "xcb"},
                        {"VANTREL_SERVER_URL", service.client_url()},
                        {"VANTREL_SHUTDOWN_PROGRAM", options.recorder},
                        {"VANTREL_BENCH_STAMP_FILE", stamp_file}},
                       log_file);
    }

    // Only a starting value. run() overwrites both with the client's measured size before it calls
    // bare() or text_window(), which read them at the time of the call.
    int width = 320, height = 235;

    Program bare() {
        return Program(options.bare, {std::to_string(width), std::to_string(height)},
                       {{"QT_QPA_PLATFORM", "xcb"}}, log_file);
    }

    Program text_window() {
        return Program(options.bare, {std::to_string(width), std::to_string(height), "text"},
                       {{"QT_QPA_PLATFORM", "xcb"}}, log_file);
    }

    // Sets pid before waiting, so the process can be ended on either path. On a timeout it is
    // ended here and an exception is thrown; after a normal return the caller has to end it.
    XDisplay::Mapped start_and_map(const Program& program, pid_t& pid, const char* name) {
        pid = program.spawn();
        const auto mapped = x.wait_mapped(pid, Clock::now() + 30s);
        if (!mapped.window) {
            end_process(pid);
            throw std::runtime_error(std::string(name) + " did not map a window within 30 s (log: " +
                                     log_file + ")");
        }
        return mapped;
    }

    // Progress goes to stderr, which leaves stdout to the results alone.
    void say(const std::string& text) { std::cerr << "bench: " << text << std::endl; }
};

}  // namespace

int run(const Options& options) {
    // The quick plan does 8 counted starts after 1 warm-up round and 5 shutdown requests; the full
    // plan does 24 after 2, and 12 requests. In both, idle and polling last equally long.
    const Plan plan = options.quick ? Plan{8, 1, 8s, 8s, 5, 6s} : Plan{24, 2, 60s, 60s, 12, 20s};
    Run r{options, plan, {}, {}, options.work_dir + "/stamps.txt", options.work_dir + "/programs.log"};
    // Stamps are matched to requests by their position in the file, so lines left from an earlier
    // run would shift every match.
    std::remove(r.stamp_file.c_str());
    std::remove(r.log_file.c_str());
    // Taken before any program is started, so that it shows the machine's own load and not the
    // benchmark's.
    const std::string load_before = load_average();
    std::vector<Row> rows;

    // The client's real size; the bare window takes the same.
    {
        pid_t pid;
        const auto mapped = r.start_and_map(r.client(), pid, "the client");
        // Must be read while the client still runs, since the window goes away with the process.
        const auto geo = r.x.geometry(mapped.window);
        r.width = geo.width;
        r.height = geo.height;
        end_process(pid);
        r.say("client window " + std::to_string(r.width) + "x" + std::to_string(r.height));
    }

    // Start-up, interleaved (the order rotates); the first runs only warm the
    // caches. The window with a Korean line is a second floor, for reading.
    std::vector<double> start_client, start_bare, start_text;
    for (int i = 0; i < plan.warmup_runs + plan.startup_runs; ++i) {
        for (int k = 0; k < 3; ++k) {
            // Round 0 runs client, bare, text; round 1 bare, text, client; round 2 text, client,
            // bare. Over three rounds each program has been first, second and last once, so no
            // place in the order favours one of them.
            const int which = (i + k) % 3;
            pid_t pid;
            // Read before the program is spawned, so the figure includes process creation. The end
            // point is the time in the mapping result, not the moment this thread gets to read it.
            const auto t0 = Clock::now();
            const auto mapped = r.start_and_map(which == 0 ? r.client() : which == 1 ? r.bare() : r.text_window(),
                                                pid, which == 0 ? "the client" : "the bare window");
            const double took = ms(mapped.at - t0);
            end_process(pid);
            // Rounds below warmup_runs are timed like the others but thrown away. With 1 warm-up
            // and 8 counted runs the loop makes 9 rounds and each list ends with 8 values.
            if (i >= plan.warmup_runs) (which == 0 ? start_client : which == 1 ? start_bare : start_text).push_back(took);
            sleep_for(100ms);
        }
    }
    r.say("start-up: client median " + fixed(median(start_client)) + " ms, bare " +
          fixed(median(start_bare)) + " ms, bare with text " + fixed(median(start_text)) + " ms");
    rows.push_back({"start-up, exec → window mapped, median of " + std::to_string(plan.startup_runs) + " (ms)",
                    fixed(median(start_client)), fixed(median(start_bare)),
                    ratio_of(median(start_client), median(start_bare)), fixed(median(start_text)),
                    ratio_of(median(start_client), median(start_text))});
    rows.push_back({"start-up, exec → window mapped, max (ms)", fixed(maximum(start_client)),
                    fixed(maximum(start_bare)), ratio_of(maximum(start_client), maximum(start_bare)),
                    fixed(maximum(start_text)), ratio_of(maximum(start_client), maximum(start_text))});

    // Memory after 5 s idle, then CPU while idle, one program at a time so
    // that shared pages are not split between them.
    const double idle_s = std::chrono::duration<double>(plan.idle).count();
    Memory mem_client, mem_bare, mem_text;
    double idle_cpu_client = NAN, idle_cpu_bare = NAN;
    // The text window takes part in the memory figures only; its CPU use is not measured.
    for (const int which : {0, 1, 2}) {
        pid_t pid;
        r.start_and_map(which == 0 ? r.client() : which == 1 ? r.bare() : r.text_window(), pid,
                        which == 0 ? "the client" : "the bare window");
        sleep_for(5s);
        (which == 0 ? mem_client : which == 1 ? mem_bare : mem_text) = memory_of(pid);
        if (which < 2) {
            // The baseline is read after the 5 s wait, so start-up work does not count as idle
            // CPU. With startup_only there is no further wait, and the difference is never shown
            // because run() returns before that row.
            const double c0 = cpu_ms(pid);
            if (!options.startup_only) sleep_for(plan.idle);
            (which == 0 ? idle_cpu_client : idle_cpu_bare) = cpu_ms(pid) - c0;
        }
        end_process(pid);
    }
    r.say("memory and idle CPU done");
    // Takes a pointer to a member, so that one lambda serves all three figures and their columns
    // cannot get out of step.
    const auto memory_row = [&](const std::string& what, double Memory::*field) {
        rows.push_back({what, fixed(mem_client.*field), fixed(mem_bare.*field),
                        ratio_of(mem_client.*field, mem_bare.*field), fixed(mem_text.*field),
                        ratio_of(mem_client.*field, mem_text.*field)});
    };
    memory_row("RSS after 5 s idle (MiB)", &Memory::rss_mib);
    memory_row("PSS after 5 s idle (MiB)", &Memory::pss_mib);
    memory_row("private dirty after 5 s idle (MiB)", &Memory::private_dirty_mib);
    // This early end prints the bare table: no header with date and machine, and no table.md.
    if (options.startup_only) {
        std::cout << print_table(rows);
        return 0;
    }
    rows.push_back({"CPU over " + fixed(idle_s, 0) + " s idle, no session (ms)", fixed(idle_cpu_client, 2),
                    fixed(idle_cpu_bare, 2), ratio_of(idle_cpu_client, idle_cpu_bare)});

    // A session, started as the streamer starts it: focus the name field,
    // Tab to the Start button, press Space.
    pid_t client_pid;
    // This process and its window stay in use until the end of run(); client_pid has to be ended
    // on each failure path below.
    const auto mapped = r.start_and_map(r.client(), client_pid, "the client");
    const auto geo = r.x.geometry(mapped.window);
    bool started = false;
    sleep_for(500ms);
    // The height of the name field is not known here, so several offsets are tried, beginning at
    // 44 and moving outwards. Each try clicks in the middle of the width, sends the keys and waits
    // up to 2 s for the stub to see a session.
    for (int y : {44, 40, 48, 36, 52, 32, 56}) {
        r.x.click(geo.x + geo.width / 2, geo.y + y);
        sleep_for(100ms);
        r.x.key("Tab");
        r.x.key("space");
        if (r.service.wait_for_session(Clock::now() + 2s)) {
            started = true;
            break;
        }
    }
    if (!started) {
        end_process(client_pid);
        throw std::runtime_error("could not start a session through the client's window");
    }
    // CPU while polling, counted from the first status answer.
    {
        // Gives up waiting after 10 s and goes on in either case, so the first answer is expected
        // but not enforced.
        const auto deadline = Clock::now() + 10s;
        while (r.service.status_answers() == 0 && Clock::now() < deadline) sleep_for(20ms);
    }
    // Counter and CPU clock are read just before the wait and again just after it, so both
    // differences describe the same stretch of time.
    const int polls_before = r.service.status_answers();
    const double p0 = cpu_ms(client_pid);
    sleep_for(plan.polling);
    const double polling_cpu = cpu_ms(client_pid) - p0;
    const int polls = r.service.status_answers() - polls_before;
    const double poll_s = std::chrono::duration<double>(plan.polling).count();
    r.say("polling: " + std::to_string(polls) + " status calls, " + fixed(polling_cpu, 2) + " ms CPU");
    // The bare window does not poll, so its idle CPU is scaled to the polling time for comparison:
    // 6 ms over 60 s would count as 3 ms over 30 s. With the present plans both times are equal
    // and the factor is 1.
    rows.push_back({"CPU over " + fixed(poll_s, 0) + " s polling the session service, " + std::to_string(polls) +
                        " calls (ms; bare: idle)",
                    fixed(polling_cpu, 2), fixed(idle_cpu_bare * poll_s / idle_s, 2),
                    ratio_of(polling_cpu, idle_cpu_bare * poll_s / idle_s)});

    // Reaction to a manager's request. The streamer ticks the allow box first, as the client
    // refuses a request while it is unticked: from the Start button, Tab twice reaches it.
    r.x.key("Tab");
    r.x.key("Tab");
    r.x.key("space");
    // Without this check a key press that missed the box would only show later, as a request that
    // times out.
    if (!r.service.wait_for_allow(Clock::now() + 5s)) {
        end_process(client_pid);
        throw std::runtime_error("the allow box could not be ticked through the client's window");
    }
    r.service.join_as_manager();
    std::vector<double> status_to_program, program_to_consume, accepted_to_program;
    // A random pause of up to 2 s puts the requests at different points of the client's polling
    // interval; a fixed one could keep meeting the same point.
    std::uniform_int_distribution<int> pause_ms(0, 2000);
    for (int k = 0; k < plan.requests; ++k) {
        sleep_for(std::chrono::milliseconds(pause_ms(r.random)));
        const std::string id = r.service.request_shutdown();
        const auto accepted = Clock::now();
        const auto deadline = accepted + 15s;
        std::optional<Clock::time_point> consumed;
        std::vector<long long> stamps;
        // Waits for two separate signs: the consume report for this id, and at least k + 1 stamps,
        // so the third request (k = 2) needs three. The 10 ms step does not blur the result,
        // because the times used come from the stub and the stamp file.
        while (Clock::now() < deadline) {
            consumed = r.service.consume_received(id);
            stamps = read_stamps(r.stamp_file);
            if (consumed && static_cast<int>(stamps.size()) > k) break;
            sleep_for(10ms);
        }
        const auto sent = r.service.status_sent(id);
        // Any missing piece ends the whole run. Skipping one request would leave later stamps
        // paired with the wrong requests.
        if (!consumed || !sent || static_cast<int>(stamps.size()) <= k) {
            end_process(client_pid);
            throw std::runtime_error("request " + id + " was not carried out within 15 s");
        }
        // Request k belongs to stamp k, which holds as long as each request starts the recorder
        // exactly once.
        const auto program = from_monotonic_ns(stamps[k]);
        // The three intervals share the program's start as a common point, with the status answer
        // and the acceptance before it and the consume report after it.
        status_to_program.push_back(ms(program - *sent));
        program_to_consume.push_back(ms(*consumed - program));
        accepted_to_program.push_back(ms(program - accepted));
    }
    r.say("reaction: status → program median " + fixed(median(status_to_program)) + " ms");
    rows.push_back({"status answer → shutdown program started, median of " + std::to_string(plan.requests) + " (ms)",
                    fixed(median(status_to_program)), "—", "—"});
    rows.push_back({"status answer → shutdown program started, max (ms)", fixed(maximum(status_to_program)),
                    "—", "—"});
    rows.push_back({"program started → consume report received, median (ms)",
                    fixed(median(program_to_consume)), "—", "—"});
    rows.push_back({"manager's request accepted → program started, median (ms; waits for the next 3 s poll)",
                    fixed(median(accepted_to_program), 0), "—", "—"});

    // The UI thread while status calls stall: both windows are pinged through
    // their event loops the whole time.
    pid_t bare_pid;
    // Runs beside the client, so that both windows are pinged in the same call and under the same
    // machine load.
    const auto bare_mapped = r.start_and_map(r.bare(), bare_pid, "the bare window");
    sleep_for(500ms);
    r.service.set_stall(true);
    const auto gaps = r.x.ping_max_ms({mapped.window, bare_mapped.window}, plan.stall, 2ms);
    // Switched off again before the programs are ended, so the stall covers no more than the
    // pinging.
    r.service.set_stall(false);
    end_process(bare_pid);
    end_process(client_pid);
    const double gap_client = gaps.at(mapped.window);
    const double gap_bare = gaps.at(bare_mapped.window);
    rows.push_back({"largest UI-thread stall while status calls stall, " +
                        fixed(std::chrono::duration<double>(plan.stall).count(), 0) + " s (ms)",
                    fixed(gap_client), fixed(gap_bare), ratio_of(gap_client, gap_bare)});

    const std::string table = print_table(rows);
    std::ostringstream header;
    {
        // The header is built after the last measurement, so the second load average includes the
        // benchmark's own work.
        char when[64];
        const std::time_t now = std::time(nullptr);
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M %Z", std::localtime(&now));
        header << "Run " << when << (options.quick ? " (--quick)" : "") << " on " << cpu_model() << ", "
               << std::thread::hardware_concurrency() << " cores; load average before "
               << load_before << ", after " << load_average() << ".\n"
               << "Client window " << r.width << "×" << r.height << "; bare window the same.\n\n";
    }
    std::cout << header.str() << table;
    // Gets the same text as stdout and replaces any table from an earlier run in that directory.
    std::ofstream(options.work_dir + "/table.md") << header.str() << table;
    return 0;
}

}  // namespace vantrel::bench

// Returns 2 for a wrong command line, 1 when a phase throws, and 0 when the tables were printed.
int main(int argc, char** argv) {
    vantrel::bench::Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves i forward, so the loop does not read an option's value as the next option. It ends
        // the program if nothing follows.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "vantrel-bench: " << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--client") options.client = value();
        else if (arg == "--bare") options.bare = value();
        else if (arg == "--recorder") options.recorder = value();
        else if (arg == "--work") options.work_dir = value();
        else if (arg == "--quick") options.quick = true;
        else if (arg == "--startup-only") options.startup_only = true;
        else {
            std::cerr << "usage: vantrel-bench --client PATH --bare PATH --recorder PATH --work DIR [--quick] [--startup-only]\n";
            return 2;
        }
    }
    if (options.client.empty() || options.bare.empty() || options.work_dir.empty()) {
        std::cerr << "vantrel-bench: --client, --bare and --work are required\n";
        return 2;
    }
    // The client must never reach the real shutdown: without the recorder, stop.
    if (options.recorder.empty() || access(options.recorder.c_str(), X_OK) != 0) {
        std::cerr << "vantrel-bench: --recorder must name the stamp recorder (an executable); "
                     "the client is never run without it\n";
        return 2;
    }
    // Writing to a connection the other side has closed would otherwise kill the harness by
    // signal; now the write returns an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return vantrel::bench::run(options);
    } catch (const std::exception& e) {
        std::cerr << "vantrel-bench: " << e.what() << "\n";
        return 1;
    }
}
