// SPDX-License-Identifier: Apache-2.0
// Load generator for the session service: N streamers, each on its own keep-alive
// connection, polling their status every 3 s as the desktop client does; a share of them
// with a manager who joins, asks for a shutdown, and the streamer consuming it once.
// "Static" mode GETs one path and checks 200, to measure a plain web server the same way.
//
// Open loop: each poll has its planned time; a late answer does not move the plan. A poll
// that falls due while the previous one is still out is sent as soon as it returns and its
// latency is counted from the planned time (otherwise a slow server would hide its delay).
//
// Prints a summary and one "RESULT key=value ..." line for scripts/bench-service.

#include <utility>  // before Asio: 1.74 uses std::exchange without it

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

// Puts load on a service from one or more event loops, each run by one thread and owning its
// streamers and Stats, so the counters need no lock. run_setup() first creates the sessions;
// main() then gives each streamer a first poll time and the shared hold window. From there a
// Streamer's timer calls due(), polls go out through its Conn, and answered() counts them and
// consumes a reported shutdown. When the hold ends each loop stops its streamers, drains open
// requests and verifies the outcome. main() then merges the Stats, prints them and sets the exit
// code.
struct Options {
    std::string host = "127.0.0.1";
    unsigned short port = 8787;
    int streamers = 1000;
    double ramp_sec = 5;
    double hold_sec = 30;
    double period_sec = 3;
    double manager_share = 0.01;
    int threads = 1;
    int setup_parallel = 64;
    std::string static_path;  // non-empty: static mode
    std::vector<int> watch;   // processes whose CPU time over the hold is reported
    bool timeline = false;    // per second of the hold: polls, over 50 ms, slowest
};

// Does not return, so callers can use it in the middle of an expression or a lambda that owes a
// value. A null message prints the usage text alone, as for --help; the exit code is 2 either way.
[[noreturn]] void usage(const char* message) {
    if (message) std::cerr << "service_load: " << message << "\n";
    std::cerr << "usage: vantrel-service-load [--host A] [--port P] [--streamers N] [--ramp S] [--hold S]\n"
                 "         [--period S] [--manager-share F] [--threads T] [--setup-parallel K]\n"
                 "         [--static PATH] [--watch-pid PID[,PID...]] [--timeline]\n";
    std::exit(2);
}

// Starts from the defaults in Options and lets a later option override an earlier one. Only
// --watch-pid adds up: giving it twice watches both lists.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Advances i past the value, so the loop does not take it for an option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
            return argv[++i];
        };
        if (arg == "--host") o.host = value();
        else if (arg == "--port") o.port = static_cast<unsigned short>(std::stoi(value()));
        else if (arg == "--streamers") o.streamers = std::stoi(value());
        else if (arg == "--ramp") o.ramp_sec = std::stod(value());
        else if (arg == "--hold") o.hold_sec = std::stod(value());
        else if (arg == "--period") o.period_sec = std::stod(value());
        else if (arg == "--manager-share") o.manager_share = std::stod(value());
        else if (arg == "--threads") o.threads = std::stoi(value());
        else if (arg == "--setup-parallel") o.setup_parallel = std::stoi(value());
        else if (arg == "--static") o.static_path = value();
        else if (arg == "--watch-pid") {
            const std::string list = value();
            // Walks the list comma by comma; the last number ends at the string's end, as find()
            // then gives npos and min() cuts it to the size. For "12,345" at goes 0, 3, 7 and
            // yields 12 and 345.
            for (std::size_t at = 0; at < list.size();) {
                const std::size_t comma = std::min(list.find(',', at), list.size());
                o.watch.push_back(std::stoi(list.substr(at, comma - at)));
                at = comma + 1;
            }
        }
        else if (arg == "--timeline") o.timeline = true;
        else if (arg == "--help") usage(nullptr);
        else usage(("unknown option " + arg).c_str());
    }
    // These bounds protect later arithmetic: streamers, threads and hold_sec are divisors in
    // main(), and a period of zero would keep the next poll's planned time from moving forward.
    if (o.streamers < 1 || o.threads < 1 || o.hold_sec <= 0 || o.period_sec <= 0 || o.setup_parallel < 1)
        usage("bad value");
    return o;
}

// What one event loop saw; merged at the end.
struct Stats {
    // One entry for each correct answer counted, in microseconds from the planned time. It stays
    // unsorted until main() has merged the loops.
    std::vector<std::uint32_t> latency_us;  // polls planned inside the hold
    // Keyed by kind, such as poll:status_500. One event may add to more than one kind, so the sum
    // is a count of entries, not of failed requests.
    std::map<std::string, long> errors;
    long polls_planned = 0;   // planned inside the hold
    long polls_answered = 0;  // of those, answered correctly
    long late_sends = 0;      // due while the previous poll was still out
    // Counted when the manager sends the request, not when it is accepted, so a refused request
    // also leaves the two totals unequal.
    long shutdowns_expected = 0;
    long shutdowns_executed = 0;
    // By second of the hold (of the planned time): answers, answers over 50 ms, slowest (µs).
    std::vector<long> second_count, second_over;
    // Grows together with second_count and second_over; the three always have the same length and
    // share one index.
    std::vector<std::uint32_t> second_max;
    void error(const std::string& kind) { ++errors[kind]; }
};

// Status 0 means that no response was read, which is what a callback gets together with an error.
struct Response {
    int status = 0;
    std::string body;
};

// One keep-alive HTTP/1.1 connection, one request at a time, from a chosen source address.
class Conn : public std::enable_shared_from_this<Conn> {
public:
    using Done = std::function<void(const std::string* error, Response&)>;

    Conn(asio::io_context& ioc, tcp::endpoint server, asio::ip::address_v4 source)
        : socket_(ioc), server_(server), source_(source) {}

    // True from request() until just before its callback runs. A caller must check it or know that
    // the last request has ended.
    bool busy() const { return busy_; }

    // Sends one request, opening the connection first if needed, and calls done exactly once: with
    // a null error and the response, or with an error text and an empty response. It must not be
    // called while busy(), as it would overwrite the buffer and the callback still in use.
    void request(std::string method, const std::string& target, const std::string& body,
                 const std::string& extra_headers, Done done) {
        busy_ = true;
        done_ = std::move(done);
        // Kept in a member because the asynchronous write needs the bytes until it finishes, and a
        // reconnect sends the same text again.
        out_ = method + " " + target + " HTTP/1.1\r\nHost: bench\r\n" + extra_headers;
        // A POST gets its Content-Length even with an empty body, so the server can tell that
        // nothing follows.
        if (!body.empty() || method == "POST")
            out_ += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        out_ += "\r\n" + body;
        // An open socket was left by an earlier response, so this send counts as reused and may be
        // retried. After a failure or a "Connection: close" the socket is closed and the next
        // request comes this way.
        if (!socket_.is_open()) return connect();
        send(true);
    }

private:
    // Each step runs only while ec is clear, so the first failure is the one reported.
    // shared_from_this() in the handlers keeps the object alive until they have run.
    void connect() {
        boost::system::error_code ec;
        socket_.open(tcp::v4(), ec);
        if (!ec) socket_.set_option(asio::socket_base::reuse_address(true), ec);
#ifdef IP_BIND_ADDRESS_NO_PORT
        // The port is chosen at connect, per destination: more connections per address.
        if (!ec) {
            // Has to be set before bind(): it tells the kernel not to reserve a port there,
            // although port 0 is asked for below.
            int one = 1;
            ::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        }
#endif
        // Fixes the source address and leaves the port to the system. This spreads the connections
        // over the addresses that source_for() gives out.
        if (!ec) socket_.bind(tcp::endpoint(source_, 0), ec);
        if (ec) return fail("connect:" + ec.message());
        socket_.async_connect(server_, [self = shared_from_this()](boost::system::error_code ec) {
            if (ec) return self->fail("connect:" + ec.message());
            // Turns off Nagle's algorithm, so a small request is not held back waiting for an
            // earlier acknowledgement and does not add delay to the latency. A failure to set it
            // is ignored.
            self->socket_.set_option(tcp::no_delay(true), ec);
            // A new connection is sent with reused false, so a failure on it is final. That is
            // what limits the retry to one.
            self->send(false);
        });
    }

    // Writes the whole request, then empties the input buffer and starts reading. The flag reused
    // travels with the handlers so that a failure can still tell an old connection from a new one.
    void send(bool reused) {
        asio::async_write(socket_, asio::buffer(out_),
                          [self = shared_from_this(), reused](boost::system::error_code ec, std::size_t) {
                              if (ec) return self->retry_or_fail(reused, "write:" + ec.message());
                              self->in_.clear();
                              self->read(reused);
                          });
    }

    // A keep-alive connection the server closed while idle: open a new one, once.
    void retry_or_fail(bool reused, const std::string& error) {
        // Both conditions matter: on a fresh connection the failure is real, and once bytes of an
        // answer have arrived the request must not be repeated.
        if (reused && in_.empty()) {
            boost::system::error_code ignored;
            socket_.close(ignored);
            ++reconnects;
            return connect();
        }
        fail(error);
    }

    void read(bool reused) {
        // Grows the buffer by 4096 bytes, reads into the new part and cuts it back to what
        // arrived. With 4096 bytes present and 100 more read, the size goes from 8192 to 4196.
        const std::size_t old = in_.size();
        in_.resize(old + 4096);
        socket_.async_read_some(asio::buffer(in_.data() + old, 4096),
                                [self = shared_from_this(), old, reused](boost::system::error_code ec,
                                                                         std::size_t n) {
                                    self->in_.resize(old + n);
                                    // An end of stream counts as an error here too. With nothing
                                    // received it may be a connection that had been idle and was
                                    // closed; with part of an answer received it is a failure.
                                    if (ec) {
                                        if (old == 0) return self->retry_or_fail(reused, "read:" + ec.message());
                                        return self->fail("read:" + ec.message());
                                    }
                                    // Reads on until parsed() says the response is dealt with.
                                    // After that the callback may already have started another
                                    // request, so nothing here may touch the buffer again.
                                    if (!self->parsed()) self->read(reused);
                                });
    }

    // True once a whole response is in (and handed on).
    bool parsed() {
        // Starts over from the beginning of the buffer on each call. Until the blank line after
        // the headers is in, there is nothing to interpret.
        const auto head_end = in_.find("\r\n\r\n");
        if (head_end == std::string::npos) return false;
        Response r;
        if (in_.size() < 12 || in_.compare(0, 5, "HTTP/") != 0) {
            fail("bad_response");
            return true;
        }
        // In "HTTP/1.1 200 OK" the three digits stand at offsets 9 to 11. If they are not digits
        // the status stays 0, which the callers' expected codes do not match.
        std::from_chars(in_.data() + 9, in_.data() + 12, r.status);
        // Stays 0 when the header is absent: the response then counts as complete at the end of
        // its headers, with an empty body.
        std::size_t length = 0;
        bool close = false;
        // Starts after the status line. The last header's end is head_end itself, which stops the
        // loop; without headers the first line end is already head_end and the loop does not run.
        std::size_t line = in_.find("\r\n") + 2;
        while (line < head_end) {
            const std::size_t eol = in_.find("\r\n", line);
            std::string h = in_.substr(line, eol - line);
            // Header names are case-insensitive in HTTP, so the name is lower-cased up to the
            // colon; the value keeps its case.
            for (std::size_t i = 0; i < h.size() && h[i] != ':'; ++i) h[i] = static_cast<char>(std::tolower(h[i]));
            if (h.starts_with("content-length:")) {
                // 15 is the length of "content-length:", so p starts at the first character of the
                // value and then skips spaces.
                std::size_t p = 15;
                while (p < h.size() && h[p] == ' ') ++p;
                std::from_chars(h.data() + p, h.data() + h.size(), length);
            } else if (h.starts_with("connection:") && h.find("close") != std::string::npos) {
                close = true;
            } else if (h.starts_with("transfer-encoding:")) {
                // The body could not be measured by Content-Length, so the request ends as an
                // error and the connection is dropped.
                fail("chunked_unsupported");
                return true;
            }
            line = eol + 2;
        }
        // The 4 is the blank line's "\r\n\r\n". With head_end at 100 and a length of 50 the
        // response is complete at 154 bytes.
        if (in_.size() < head_end + 4 + length) return false;
        r.body = in_.substr(head_end + 4, length);
        // Closed on our side before the callback runs, so that a request made from the callback
        // opens a new connection.
        if (close) {
            boost::system::error_code ignored;
            socket_.close(ignored);
        }
        // The state is reset and the callback moved out before it is called, because it may call
        // request() on this same object, which sets busy_ and done_ anew. fail() keeps the same
        // order.
        busy_ = false;
        auto done = std::move(done_);
        done(nullptr, r);
        return true;
    }

    // Ends the current request with an error. Closing the socket also throws away any late bytes
    // of the old answer, which could otherwise be read as the answer to the next request.
    void fail(const std::string& error) {
        boost::system::error_code ignored;
        socket_.close(ignored);
        busy_ = false;
        Response none;
        auto done = std::move(done_);
        // The kind only, without the text that follows the colon's first word.
        done(&error, none);
    }

public:
    long reconnects = 0;

private:
    tcp::socket socket_;
    tcp::endpoint server_;
    asio::ip::address_v4 source_;
    std::string out_;
    std::string in_;
    Done done_;
    bool busy_ = false;
};

asio::ip::address_v4 source_for(int i) {
    // 127.0.0.2 .. 127.0.0.251: one address's ephemeral ports would run out first.
    return asio::ip::address_v4((127u << 24) | static_cast<unsigned>(2 + i % 250));
}

std::string kind_of(const std::string& error) {
    // "connect:Connection refused" -> "connect:Connection refused" (kept: few kinds occur).
    return error;
}

// The hold includes its start and excludes its end. Polls planned outside it are sent but not
// counted.
struct Plan {
    Clock::time_point hold_start;
    Clock::time_point hold_end;
};

// One streamer, and its manager when it has one.
class Streamer : public std::enable_shared_from_this<Streamer> {
public:
    // Keeps references to the loop's context and Stats and to the options, all of which must
    // outlive the streamer. The generator's seed depends on the index alone, so a streamer's
    // jitter repeats from run to run.
    Streamer(asio::io_context& ioc, const Options& o, Stats& stats, tcp::endpoint server, int index, bool managed)
        : ioc_(ioc), o_(o), stats_(stats), timer_(ioc), index_(index), managed_(managed),
          conn_(std::make_shared<Conn>(ioc, server, source_for(index))),
          rng_(static_cast<unsigned>(index) * 2654435761u + 1) {
        if (managed_) manager_ = std::make_shared<Conn>(ioc, server, asio::ip::address_v4::loopback());
        // Gives delays from 0 to 120 that differ between neighbours: index 250 gets 8.
        // check_status() compares it with what the service returns, which would expose answers
        // mixed up between sessions.
        expected_delay_ = index % 121;
    }

    // Creates the session (and, for a managed one, turns allow on and lets the manager join).
    void setup(std::function<void(bool)> done) {
        setup_done_ = std::move(done);
        if (!o_.static_path.empty()) return finish_setup(true);
        Json body{{"streamer_name", "bench " + std::to_string(index_)}, {"shutdown_delay_sec", expected_delay_}};
        conn_->request("POST", "/shutdown/session/create", body.dump(), "",
                       [self = shared_from_this()](const std::string* error, Response& r) {
                           if (!self->expect(error, r, 200, "create")) return self->finish_setup(false);
                           try {
                               Json j = Json::parse(r.body);
                               self->token_ = j.at("streamer_token").get<std::string>();
                               self->code_ = j.at("manager_code").get<std::string>();
                               // Built once, as the same target is sent with each poll.
                               self->query_ = "/shutdown/session/status?streamer_token=" + self->token_;
                           } catch (const std::exception&) {
                               self->stats_.error("create:bad_json");
                               return self->finish_setup(false);
                           }
                           if (!self->managed_) return self->finish_setup(true);
                           self->allow_on();
                       });
    }

    // Needs a finished setup and must be called before the loop's thread runs, since it changes
    // the streamer without a lock.
    void start(Clock::time_point first, const Plan& plan) {
        plan_ = plan;
        next_ = first;
        arm();
    }

    // The manager reads the session's newest request: it must have been executed.
    void verify(std::function<void()> done) {
        // Does nothing unless the service accepted a request. Acceptance also means that the
        // manager's one earlier request has ended, so its connection is free here.
        if (!managed_ || !shutdown_accepted_) return done();
        manager_->request("GET", "/api/manager/session", "", "Authorization: Bearer " + manager_token_ + "\r\n",
                          [self = shared_from_this(), done](const std::string* error, Response& r) {
                              if (self->expect(error, r, 200, "manager_session")) {
                                  try {
                                      Json j = Json::parse(r.body);
                                      const auto& request = j.at("request");
                                      // The null test comes first because reading a field from a
                                      // JSON null would throw. A different id, or a state other
                                      // than executed, counts as one error.
                                      if (request.is_null() || request.at("id").get<long>() != self->request_id_ ||
                                          request.at("state").get<std::string>() != "executed")
                                          self->stats_.error("shutdown:not_executed_in_view");
                                  } catch (const std::exception&) {
                                      self->stats_.error("manager_session:bad_json");
                                  }
                              }
                              done();
                          });
    }

    // The flag is needed besides the cancel: a timer handler already queued can no longer be
    // cancelled and must see for itself that it should not go on.
    void stop() {
        stopped_ = true;
        timer_.cancel();
    }

    // Covers requests that have been sent. Polls waiting in backlog_ do not count, as they are not
    // sent after stop().
    bool in_flight() const { return conn_->busy() || (manager_ && manager_->busy()); }

private:
    // Shared first check of each callback. It records one error under the step's name, such as
    // create:status_503, and returns false; a transport error is tested first because the response
    // is empty then.
    bool expect(const std::string* error, const Response& r, int status, const char* what) {
        if (error) {
            stats_.error(std::string(what) + ":" + kind_of(*error));
            return false;
        }
        if (r.status != status) {
            stats_.error(std::string(what) + ":status_" + std::to_string(r.status));
            return false;
        }
        return true;
    }

    // Hands the result to the callback given to setup(). That callback is moved out, so it cannot
    // be called a second time.
    void finish_setup(bool ok) {
        // Posted: a setup that ends at once (static mode) must not recurse into the next.
        asio::post(ioc_, [done = std::move(setup_done_), ok] { done(ok); });
    }

    void allow_on() {
        Json body{{"streamer_token", token_}, {"allow_shutdown", true}};
        conn_->request("POST", "/shutdown/session/toggle", body.dump(), "",
                       [self = shared_from_this()](const std::string* error, Response& r) {
                           if (!self->expect(error, r, 200, "toggle")) return self->finish_setup(false);
                           // Set only after the service has confirmed it, as each later poll is
                           // compared with this value.
                           self->allow_ = true;
                           self->join();
                       });
    }

    void join() {
        // The code comes from the answer to create, which ties this manager to the streamer's own
        // session.
        Json body{{"manager_code", code_}, {"manager_name", "manager " + std::to_string(index_)}};
        manager_->request("POST", "/api/manager/join", body.dump(), "",
                          [self = shared_from_this()](const std::string* error, Response& r) {
                              if (!self->expect(error, r, 200, "join")) return self->finish_setup(false);
                              try {
                                  self->manager_token_ = Json::parse(r.body).at("manager_token").get<std::string>();
                              } catch (const std::exception&) {
                                  self->stats_.error("join:bad_json");
                                  return self->finish_setup(false);
                              }
                              self->finish_setup(true);
                          });
    }

    // Sets the timer to an absolute time. If that time has already passed, the handler runs as
    // soon as the loop gets to it, so a delayed loop catches up and does not skip polls.
    void arm() {
        if (stopped_) return;
        timer_.expires_at(next_);
        timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec || self->stopped_) return;
            self->due();
        });
    }

    // Runs once for each planned poll. It arms the next one before sending this one, so neither a
    // slow answer nor the early return below can stop the series.
    void due() {
        const Clock::time_point planned = next_;
        // The next one from the plan, with ±10 % jitter around the period.
        std::uniform_real_distribution<double> jitter(0.9, 1.1);
        // Counted from the planned time and not from now, so delays do not add up. A period of 3 s
        // gives steps between 2.7 and 3.3 s, which keeps the streamers from falling into step.
        next_ = planned + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(o_.period_sec * jitter(rng_)));
        arm();
        // Comes before the poll on purpose: the poll sent right after it may already carry the
        // request, which check_status() allows for.
        maybe_request_shutdown(planned);
        const bool counted = planned >= plan_.hold_start && planned < plan_.hold_end;
        if (counted) ++stats_.polls_planned;
        // The connection may be busy with a consume as well as with an earlier poll. The planned
        // time is queued, so that the waiting counts as latency.
        if (conn_->busy()) {
            if (counted) ++stats_.late_sends;
            backlog_.push_back({planned, counted});
            return;
        }
        poll(planned, counted);
    }

    void poll(Clock::time_point planned, bool counted) {
        const std::string& target = o_.static_path.empty() ? query_ : o_.static_path;
        conn_->request("GET", target, "", "",
                       [self = shared_from_this(), planned, counted](const std::string* error, Response& r) {
                           self->answered(error, r, planned, counted);
                       });
    }

    void answered(const std::string* error, Response& r, Clock::time_point planned, bool counted) {
        // Measured from the planned time, so time spent in the backlog or in a reconnect is
        // included.
        const auto took = Clock::now() - planned;
        bool ok = expect(error, r, 200, "poll");
        std::optional<long> pending;
        // A poll with the right status but wrong content is treated like a lost one: it adds an
        // error, stays out of the latencies and later counts as not answered.
        if (ok && o_.static_path.empty()) ok = check_status(r.body, pending);
        if (ok && o_.static_path.empty() == false && r.body.empty()) {
            stats_.error("poll:empty_body");
            ok = false;
        }
        if (counted && ok) {
            ++stats_.polls_answered;
            // Kept in 32 bits to save memory; anything above the largest value, about 71 minutes,
            // is cut to it.
            const auto us = static_cast<std::uint32_t>(
                std::min<long long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count(), UINT32_MAX));
            stats_.latency_us.push_back(us);
            const auto second = static_cast<std::size_t>(
                std::chrono::duration_cast<std::chrono::seconds>(planned - plan_.hold_start).count());
            // The index is the whole second of the planned time: 12.4 s into the hold gives 12.
            // Growing fills the gap with zeros, so seconds without an answer show as 0.
            if (second >= stats_.second_count.size()) {
                stats_.second_count.resize(second + 1);
                stats_.second_over.resize(second + 1);
                stats_.second_max.resize(second + 1);
            }
            ++stats_.second_count[second];
            if (us > 50'000) ++stats_.second_over[second];
            stats_.second_max[second] = std::max(stats_.second_max[second], us);
        }
        // The consume goes first and the backlog waits for its answer: both use this connection,
        // which carries one request at a time.
        if (pending) return consume(*pending);
        next_from_backlog();
    }

    void next_from_backlog() {
        // After stop() the queued polls are left unsent. Those planned inside the hold were
        // already counted as planned, so they appear as not answered.
        if (backlog_.empty() || stopped_) return;
        auto [planned, counted] = backlog_.front();
        backlog_.pop_front();
        poll(planned, counted);
    }

    // The fields the desktop client reads, and whether they agree with what this streamer set.
    bool check_status(const std::string& body, std::optional<long>& pending) {
        try {
            Json j = Json::parse(body);
            const bool allow = j.at("allow_shutdown").get<bool>();
            const bool requested = j.at("shutdown_requested").get<bool>();
            const bool connected = j.at("manager_connected").get<bool>();
            const int delay = j.at("shutdown_delay_sec").get<int>();
            // The manager joined during setup, so a managed streamer must see it as connected from
            // the first poll, and an unmanaged one never.
            if (allow != allow_ || delay != expected_delay_ || connected != managed_) {
                stats_.error("poll:wrong_field");
                return false;
            }
            if (requested) {
                const long id = j.at("shutdown_request_id").get<long>();
                // The poll may bring the request before the manager's own answer is read.
                if (!shutdown_asked_ || (shutdown_accepted_ && id != request_id_)) {
                    stats_.error("poll:unexpected_request");
                    return false;
                }
                // The service has confirmed the consume by now, so reporting the request again
                // would make a client shut down twice.
                if (executed_) {
                    stats_.error("shutdown:reported_after_execution");
                    return false;
                }
                pending = id;
            }
            return true;
        } catch (const std::exception&) {
            stats_.error("poll:bad_json");
            return false;
        }
    }

    void consume(long id) {
        Json body{{"streamer_token", token_}, {"request_id", id}, {"result", "executed"}};
        conn_->request("POST", "/shutdown/consume", body.dump(), "",
                       [self = shared_from_this(), id](const std::string* error, Response& r) {
                           // If the consume fails, executed_ stays false, so a later poll that
                           // still reports the request leads to another try.
                           if (self->expect(error, r, 200, "consume")) {
                               if (self->executed_) {
                                   self->stats_.error("shutdown:executed_twice");
                               } else {
                                   self->executed_ = true;
                                   // Kept for the case where the manager's answer comes after the
                                   // consume; that callback then compares the two ids.
                                   self->consumed_id_ = id;
                                   ++self->stats_.shutdowns_executed;
                               }
                           }
                           self->next_from_backlog();
                       });
    }

    // The manager asks once, at a moment chosen in the first half of the hold.
    void maybe_request_shutdown(Clock::time_point now) {
        // Called from each due poll, so the request goes out with the first one planned at or
        // after ask_at(). The flag is set before sending, so a refused request is not repeated.
        if (!managed_ || shutdown_asked_ || now < ask_at()) return;
        shutdown_asked_ = true;
        ++stats_.shutdowns_expected;
        manager_->request("POST", "/api/manager/shutdown", "{}", "Authorization: Bearer " + manager_token_ + "\r\n",
                          [self = shared_from_this()](const std::string* error, Response& r) {
                              // Expects 202 and not 200. On any other answer shutdown_accepted_
                              // stays false and verify() has nothing to check.
                              if (!self->expect(error, r, 202, "shutdown_request")) return;
                              try {
                                  self->request_id_ = Json::parse(r.body).at("request").at("id").get<long>();
                                  self->shutdown_accepted_ = true;
                                  // The streamer can have polled and consumed the request before
                                  // this answer was read; a consumed_id_ of 0 means it has not.
                                  if (self->consumed_id_ && self->consumed_id_ != self->request_id_)
                                      self->stats_.error("shutdown:consumed_another_request");
                              } catch (const std::exception&) {
                                  self->stats_.error("shutdown_request:bad_json");
                              }
                          });
    }

    // Spreads the requests by index. With a hold of 30 s the half is 15 s, so index 100 asks 15 ×
    // 3 / 97, about 0.46 s, after the start, and the latest at about 14.85 s. The second half is
    // left for polling and consuming.
    Clock::time_point ask_at() {
        const auto half = (plan_.hold_end - plan_.hold_start) / 2;
        return plan_.hold_start + half * (index_ % 97) / 97;
    }

    asio::io_context& ioc_;
    const Options& o_;
    Stats& stats_;
    asio::steady_timer timer_;
    int index_;
    bool managed_;
    std::shared_ptr<Conn> conn_;
    std::shared_ptr<Conn> manager_;
    std::mt19937 rng_;
    std::function<void(bool)> setup_done_;
    std::string token_, code_, query_, manager_token_;
    int expected_delay_ = 0;
    bool allow_ = false;
    Plan plan_;
    Clock::time_point next_;
    // Polls that fell due while the connection was busy, oldest first: the planned time and
    // whether it lies inside the hold.
    std::deque<std::pair<Clock::time_point, bool>> backlog_;
    bool stopped_ = false;
    // Asked, accepted and executed are separate because the answers travel on two connections and
    // may arrive in either order.
    bool shutdown_asked_ = false;
    bool shutdown_accepted_ = false;
    bool executed_ = false;
    long request_id_ = 0;
    long consumed_id_ = 0;
};

// The streamers of one event loop.
struct Loop {
    // Declared first so that it is destroyed last, after the streamers whose sockets and timers
    // use it. The 1 tells Asio to expect a single thread.
    asio::io_context ioc{1};
    Stats stats;
    std::vector<std::shared_ptr<Streamer>> streamers;
    int setup_failed = 0;
};

// utime + stime of the processes, in seconds; and their resident memory in kB.
double cpu_seconds(const std::vector<int>& pids) {
    double total = 0;
    // The kernel counts in clock ticks: at 100 per second, 250 user and 50 system ticks make 3 s.
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (int pid : pids) {
        FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
        if (!f) continue;
        char buffer[1024] = {};
        const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
        std::fclose(f);
        // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
        const char* p = std::strrchr(buffer, ')');
        if (!p || n == 0) continue;
        unsigned long long utime = 0, stime = 0;
        // Starts two characters after the parenthesis, past the space. The last parenthesis was
        // searched for because the command name may itself contain some; the format then skips
        // fields 3 to 13.
        if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) == 2)
            total += (utime + stime) / tick;
    }
    return total;
}

// Sums the VmRSS lines, so pages shared between the watched processes are counted once for each of
// them.
long rss_kb(const std::vector<int>& pids) {
    long total = 0;
    for (int pid : pids) {
        FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
        if (!f) continue;
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, "VmRSS:", 6) == 0) total += std::atol(line + 6);
        std::fclose(f);
    }
    return total;
}

// Covers all threads of this process, which shows whether the generator itself was close to its
// limit.
double own_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Allows two descriptors for each streamer, its own and a possible manager's, plus 1024 to spare:
// 1000 streamers want 3024. Must run before the connections are opened.
void raise_file_limit(int streamers) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t want = static_cast<rlim_t>(streamers) * 2 + 1024;
    if (limit.rlim_max < want) {
        rlimit raised{want, want};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return;  // root may raise the hard limit
    }
    // Without the right to raise the hard limit, or when it is already high enough, the soft limit
    // is moved up to it. The value is then read back, and too low a limit gives a warning, not a
    // stop.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < want)
        std::cerr << "service_load: only " << limit.rlim_cur << " open files allowed; " << want << " wanted\n";
}

// Runs each loop's setup with at most `parallel` streamers at a time across each loop.
void run_setup(Loop& loop, int parallel) {
    // Index of the next streamer, shared by the parallel chains. It needs no lock, as they all run
    // on this loop's thread.
    auto next = std::make_shared<std::size_t>(0);
    auto start_one = std::make_shared<std::function<void()>>();
    *start_one = [&loop, next, start_one] {
        // A chain ends here once the list is used up. When the last chain has ended the loop is
        // out of work and run() below returns.
        if (*next >= loop.streamers.size()) return;
        auto& s = loop.streamers[(*next)++];
        s->setup([&loop, start_one](bool ok) {
            if (!ok) ++loop.setup_failed;
            (*start_one)();
        });
    };
    // Starts the chains; each takes its next streamer when the one before is finished, whether
    // that went well or not.
    for (int i = 0; i < parallel; ++i) (*start_one)();
    loop.ioc.run();
    // A context that ran out of work is stopped, and a later run() would return at once. This
    // makes it ready for the measuring phase.
    loop.ioc.restart();
    *start_one = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    raise_file_limit(o.streamers);
    const tcp::endpoint server(asio::ip::make_address(o.host), o.port);

    std::vector<std::unique_ptr<Loop>> loops;
    for (int t = 0; t < o.threads; ++t) loops.push_back(std::make_unique<Loop>());
    // Turns the share into a step: 0.01 gives every 100th streamer, so 1000 streamers have 10
    // managers. The step is a whole number, so 0.3 becomes every third; a share above 1 gives all
    // of them one.
    const int managed_every = o.manager_share > 0 ? std::max(1, static_cast<int>(1.0 / o.manager_share)) : 0;
    int managed = 0;
    for (int i = 0; i < o.streamers; ++i) {
        const bool with_manager = o.static_path.empty() && managed_every && i % managed_every == 0;
        managed += with_manager;
        // Deals the streamers out in turn, so the loops differ by one at most. The start loop
        // below depends on this order to find each one again.
        Loop& loop = *loops[i % o.threads];
        loop.streamers.push_back(std::make_shared<Streamer>(loop.ioc, o, loop.stats, server, i, with_manager));
    }

    // Sessions first, in parallel loops.
    const auto setup_began = Clock::now();
    {
        std::vector<std::thread> threads;
        for (auto& loop : loops)
            threads.emplace_back([&o, &loop] { run_setup(*loop, std::max(1, o.setup_parallel / o.threads)); });
        // All setups have to end before a start time is chosen, as otherwise the first polls could
        // go out without a token.
        for (auto& t : threads) t.join();
    }
    int setup_failed = 0;
    for (auto& loop : loops) setup_failed += loop->setup_failed;
    const double setup_sec = std::chrono::duration<double>(Clock::now() - setup_began).count();
    std::cerr << "service_load: " << o.streamers << " streamers set up in " << setup_sec << " s ("
              << setup_failed << " failed)\n";

    // Ramp: streamer i starts at ramp*i/N plus a random phase within one period; the hold
    // begins once all have been polling for one period.
    const auto t0 = Clock::now() + std::chrono::milliseconds(100);
    const auto as_duration = [](double s) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    Plan plan;
    plan.hold_start = t0 + as_duration(o.ramp_sec + o.period_sec);
    plan.hold_end = plan.hold_start + as_duration(o.hold_sec);
    // A fixed seed gives the same phases in each run with the same options, which makes runs
    // comparable.
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> phase(0, o.period_sec);
    for (int i = 0; i < o.streamers; ++i) {
        auto& loop = *loops[i % o.threads];
        // Undoes the dealing above: with 4 threads, streamer 10 is in loop 2 at position 2, after
        // 2 and 6. With a ramp of 5 s, a period of 3 s and 1000 streamers, number 500 starts
        // between 2.5 and 5.5 s after t0, and the hold begins at 8 s.
        loop.streamers[i / o.threads]->start(t0 + as_duration(o.ramp_sec * i / o.streamers + phase(rng)), plan);
    }

    // CPU of the watched processes and of this one, over the hold exactly.
    double watched_cpu_start = 0, watched_cpu_end = 0, own_cpu_start = 0, own_cpu_end = 0;
    long watched_rss_start = 0;
    // A thread of its own, so that the readings do not wait for a busy event loop. It writes plain
    // variables, which may be read only after it has been joined.
    std::thread sampler([&] {
        std::this_thread::sleep_until(plan.hold_start);
        watched_cpu_start = cpu_seconds(o.watch);
        own_cpu_start = own_cpu_seconds();
        watched_rss_start = rss_kb(o.watch);
        std::this_thread::sleep_until(plan.hold_end);
        watched_cpu_end = cpu_seconds(o.watch);
        own_cpu_end = own_cpu_seconds();
    });

    std::vector<std::thread> threads;
    // Keeps the timers alive while the loops run. Being declared after loops, they are destroyed
    // before the contexts they belong to.
    std::vector<std::unique_ptr<asio::steady_timer>> stop_timers;
    for (auto& loop : loops) {
        auto timer = std::make_unique<asio::steady_timer>(loop->ioc);
        Loop* l = loop.get();
        asio::steady_timer* tp = timer.get();
        // At the hold's end: stop planning, let answers in flight arrive (up to 10 s), then
        // have each manager read the outcome.
        tp->expires_at(plan.hold_end);
        // Runs on the loop's own thread, like the streamers' handlers, and can therefore touch
        // them and the Stats without a lock.
        tp->async_wait([l, tp](boost::system::error_code) {
            for (auto& s : l->streamers) s->stop();
            auto deadline = Clock::now() + std::chrono::seconds(10);
            // The function holds a pointer to itself so that it can be scheduled again every 50 ms
            // while requests are open.
            auto drain = std::make_shared<std::function<void()>>();
            *drain = [l, tp, deadline, drain] {
                bool busy = false;
                for (auto& s : l->streamers) busy = busy || s->in_flight();
                if (busy && Clock::now() < deadline) {
                    tp->expires_after(std::chrono::milliseconds(50));
                    tp->async_wait([drain](boost::system::error_code) { (*drain)(); });
                    return;
                }
                for (auto& s : l->streamers)
                    if (s->in_flight()) l->stats.error("unanswered_at_end");
                // Comes after the draining, so that a consume still under way at the end of the
                // hold has a chance to be seen by the service first.
                for (auto& s : l->streamers) s->verify([] {});
                *drain = nullptr;  // break the cycle; verify()'s requests keep the loop running
            };
            (*drain)();
        });
        stop_timers.push_back(std::move(timer));
        threads.emplace_back([l] { l->ioc.run(); });
    }
    // Each thread ends when its loop has no work left, which includes the verification requests.
    // Only then may the Stats be read from here.
    for (auto& t : threads) t.join();
    sampler.join();
    const long watched_rss_end = rss_kb(o.watch);

    Stats all;
    for (auto& loop : loops) {
        auto& s = loop->stats;
        all.latency_us.insert(all.latency_us.end(), s.latency_us.begin(), s.latency_us.end());
        for (auto& [k, v] : s.errors) all.errors[k] += v;
        all.polls_planned += s.polls_planned;
        all.polls_answered += s.polls_answered;
        all.late_sends += s.late_sends;
        all.shutdowns_expected += s.shutdowns_expected;
        all.shutdowns_executed += s.shutdowns_executed;
        // Loops may have seen a different number of seconds, so the lists are widened to the
        // longer one before adding. Counts are added, while the slowest answer is the maximum of
        // both.
        const std::size_t seconds = std::max(all.second_count.size(), s.second_count.size());
        all.second_count.resize(seconds);
        all.second_over.resize(seconds);
        all.second_max.resize(seconds);
        for (std::size_t i = 0; i < s.second_count.size(); ++i) {
            all.second_count[i] += s.second_count[i];
            all.second_over[i] += s.second_over[i];
            all.second_max[i] = std::max(all.second_max[i], s.second_max[i]);
        }
    }
    // Comes on top of the error the failing step recorded. Added only when not zero, so that a
    // good run prints no such line.
    if (setup_failed) all.errors["setup_failed"] += setup_failed;
    std::sort(all.latency_us.begin(), all.latency_us.end());
    // Needs the sorted list. With 10 answers p99 takes index 9, the slowest; the bound keeps the
    // index inside the list. Without answers the result is 0.
    auto pct = [&](double p) -> double {
        if (all.latency_us.empty()) return 0;
        const std::size_t i = std::min(all.latency_us.size() - 1, static_cast<std::size_t>(p * all.latency_us.size()));
        return all.latency_us[i] / 1000.0;
    };
    long errors = 0;
    for (auto& [k, v] : all.errors) errors += v;
    // Any answer missing from the plan is a failure, however it was lost.
    const long missing = all.polls_planned - all.polls_answered;
    // Counts only correct answers to polls planned in the hold, so it falls below the planned rate
    // when answers are lost or wrong.
    const double rate = all.polls_answered / o.hold_sec;

    std::printf("streamers            %d (%d with a manager)%s\n", o.streamers, managed,
                o.static_path.empty() ? "" : " static");
    std::printf("hold                 %.0f s, period %.1f s\n", o.hold_sec, o.period_sec);
    std::printf("requests/s achieved  %.0f (planned %.0f)\n", rate, all.polls_planned / o.hold_sec);
    std::printf("latency ms           p50 %.2f  p99 %.2f  max %.2f\n", pct(0.50), pct(0.99),
                all.latency_us.empty() ? 0.0 : all.latency_us.back() / 1000.0);
    std::printf("late sends           %ld\n", all.late_sends);
    std::printf("polls not answered   %ld of %ld\n", missing, all.polls_planned);
    std::printf("shutdowns executed   %ld of %ld expected\n", all.shutdowns_executed, all.shutdowns_expected);
    const double watched_cpu = watched_cpu_end - watched_cpu_start;
    const double own_cpu = own_cpu_end - own_cpu_start;
    // Seconds times 1000 gives milliseconds, and times 1000 again the cost of a thousand polls: 2
    // s for 10000 polls is 200 ms. Without answers it is 0 to avoid a division by zero.
    const double per_thousand = all.polls_answered ? watched_cpu * 1000.0 * 1000.0 / all.polls_answered : 0;
    if (!o.watch.empty()) {
        std::printf("watched CPU in hold  %.2f s (%.1f ms per 1000 polls); resident %ld kB at hold start, %ld kB "
                    "after\n",
                    watched_cpu, per_thousand, watched_rss_start, watched_rss_end);
    }
    std::printf("generator CPU        %.2f s in the hold\n", own_cpu);
    std::printf("errors               %ld\n", errors);
    if (o.timeline) {
        std::printf("second  polls  over-50ms  slowest-ms\n");
        for (std::size_t i = 0; i < all.second_count.size(); ++i)
            std::printf("%6zu %6ld %10ld %11.1f\n", i, all.second_count[i], all.second_over[i], all.second_max[i] / 1000.0);
    }
    for (auto& [k, v] : all.errors) std::printf("  %-40s %ld\n", k.c_str(), v);
    std::printf("RESULT streamers=%d rate=%.1f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f errors=%ld missing=%ld late=%ld "
                "executed=%ld expected=%ld setup_s=%.1f cpu_s=%.3f cpu_ms_per_1000=%.2f rss_kb=%ld gen_cpu_s=%.2f\n",
                o.streamers, rate, pct(0.50), pct(0.99), all.latency_us.empty() ? 0.0 : all.latency_us.back() / 1000.0,
                errors, missing, all.late_sends, all.shutdowns_executed, all.shutdowns_expected, setup_sec, watched_cpu,
                per_thousand, watched_rss_end, own_cpu);
    // One error of any kind, one poll without a correct answer or one shutdown not executed makes
    // the exit code 1. Slow answers alone do not.
    const bool ok = errors == 0 && missing == 0 && all.shutdowns_executed == all.shutdowns_expected;
    return ok ? 0 : 1;
}
