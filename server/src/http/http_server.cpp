// SPDX-License-Identifier: Apache-2.0
#include "http/http_server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>
#include <openssl/ssl.h>

#include "http/http_wire.h"
#include "http/tls_socket.h"
#include "metrics/metrics.h"

namespace vantrel::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kHeaderTooLarge = "요청 머리글이 너무 큽니다.";
constexpr std::string_view kBodyTooLarge = "요청 본문이 너무 큽니다.";
constexpr std::string_view kMalformed = "요청 형식이 올바르지 않습니다.";
constexpr std::string_view kTooSlow = "요청이 제때 도착하지 않았습니다.";
constexpr std::string_view kTooManyConnections = "연결이 너무 많습니다. 잠시 후 다시 시도하세요.";
constexpr std::string_view kInternalError = "서버 내부 오류입니다.";

// How long a closing connection may keep draining what the client still sends, so that
// our last answer is not destroyed by a reset before the client has read it.
constexpr std::chrono::milliseconds kLingerLimit{2000};

// A shared body up to this size is copied behind the head rather than sent on its own.
constexpr std::size_t kInlineBody = 4096;

class Connection : public boost::intrusive::list_base_hook<
                       boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
public:
    virtual ~Connection() = default;
    virtual void start() = 0;
    virtual void on_server_stop() = 0;
    // Since when it waits for a request (keep-alive, or nothing sent yet); nullopt while a
    // request is under way.
    virtual std::optional<std::chrono::steady_clock::time_point> waiting_since() const = 0;
    virtual void close_now() = 0;
    // Its worker's clock came to `check_at`.
    virtual void on_check(Clock::time_point now) = 0;

    // When its worker's clock next looks at it: its deadline, or earlier when the deadline
    // has moved later since (found then, so that a request costs no rescheduling).
    Clock::time_point check_at{};
    using CheckHook = boost::intrusive::set_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
    CheckHook check_hook;
};
using ConnectionList =
    boost::intrusive::list<Connection, boost::intrusive::constant_time_size<false>>;

struct CheckOrder {
    bool operator()(const Connection& a, const Connection& b) const { return a.check_at < b.check_at; }
};
using CheckSet = boost::intrusive::multiset<
    Connection, boost::intrusive::member_hook<Connection, Connection::CheckHook, &Connection::check_hook>,
    boost::intrusive::compare<CheckOrder>, boost::intrusive::constant_time_size<false>>;

using Parser = http::request_parser<http::string_body>;
// Room for a parser; a parser itself is made anew for each request.
using ParserSlot = std::optional<Parser>;

// One event loop on one thread. A connection lives on one worker for its whole life, so
// nothing of it needs a lock or a strand.
struct Worker {
    ConnectionList connections;  // declared first: outlives the loop that destroys them
    // Rooms for parsers handed back by finished requests, for the next ones: an idle
    // connection holds none, and a request takes one without allocating.
    std::vector<std::unique_ptr<ParserSlot>> spare_parsers;
    // Its connections by when each is next looked at: one timer for all their deadlines
    // rather than one each, which thousands of idle connections would each hold.
    CheckSet checks;
    asio::io_context ioc{1};
    asio::steady_timer clock{ioc};  // set to the earliest check
    Clock::time_point clock_at = Clock::time_point::max();
    std::uint32_t clock_generation = 0;
    bool checking = false;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;

    void schedule(Connection& connection, Clock::time_point at) {
        if (connection.check_hook.is_linked()) {
            if (connection.check_at <= at) return;  // looked at no later than needed
            checks.erase(checks.iterator_to(connection));
        }
        connection.check_at = at;
        checks.insert(connection);
        if (!checking && at < clock_at) set_clock(at);
    }

    void set_clock(Clock::time_point at) {
        clock_at = at;
        clock.expires_at(at);
        clock.async_wait([this, generation = ++clock_generation](error_code) { on_clock(generation); });
    }

    void on_clock(std::uint32_t generation) {
        if (generation != clock_generation) return;  // set again meanwhile
        clock_at = Clock::time_point::max();
        const auto now = Clock::now();
        // A connection looked at may schedule itself again (later); the clock is set once after.
        checking = true;
        while (!checks.empty() && checks.begin()->check_at <= now) {
            Connection& connection = *checks.begin();
            checks.erase(checks.begin());
            connection.on_check(now);
        }
        checking = false;
        if (!checks.empty()) set_clock(checks.begin()->check_at);
    }
};

asio::ip::address peer_address(const tcp::endpoint& endpoint) {
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

// A descriptor held in reserve: when accept fails for want of descriptors, giving it back
// lets the server take the waiting client and tell it to come back instead of leaving it
// hanging in the backlog.
int open_spare_descriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

bool out_of_descriptors(const error_code& ec) {
    return ec.category() == boost::system::system_category() &&
           (ec.value() == EMFILE || ec.value() == ENFILE);
}

void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void log_to_stderr(std::string_view line) {
    std::string out;
    out.reserve(line.size() + 1);
    out.append(line).push_back('\n');
    // One write per line, so lines from several threads do not interleave.
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, out.data(), out.size());
}

}  // namespace

struct HttpServer::Core {
    HttpServerOptions options;
    HttpHandler handler;
    std::optional<ssl::context> tls;
    std::vector<std::unique_ptr<Worker>> workers;
    std::optional<tcp::acceptor> acceptor;         // runs on workers[0]
    std::optional<asio::steady_timer> accept_retry;  // runs on workers[0]
    std::size_t next_worker = 0;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};

    // Running short of descriptors; the spare and the report's time belong to workers[0].
    int spare_descriptor = -1;
    std::atomic<std::uint64_t> shed_for_descriptors{0}, refused_for_descriptors{0};
    std::optional<Clock::time_point> descriptor_report;

    std::mutex lifecycle;  // start() and stop()
    bool running = false;

    std::mutex counts_mutex;
    std::condition_variable all_closed;
    std::size_t connections = 0;
    std::unordered_map<std::string, std::size_t> per_address;

    Core(HttpServerOptions o, HttpHandler h) : options(std::move(o)), handler(std::move(h)) {
        if (!options.log) options.log = log_to_stderr;
    }

    void log(std::string_view line) noexcept {
        try {
            options.log(line);
        } catch (...) {
        }
    }

    bool admit(const std::string& peer, const std::string& key) {
        const bool exempt = options.unlimited_peer && options.unlimited_peer(peer);
        std::lock_guard lock(counts_mutex);
        if (connections >= options.max_connections) return false;
        auto [it, inserted] = per_address.try_emplace(key, 0);
        if (!exempt && it->second >= options.max_connections_per_address) {
            if (it->second == 0) per_address.erase(it);
            return false;
        }
        ++it->second;
        ++connections;
        metrics::registry().connection_opened();
        return true;
    }

    void release(const std::string& key) {
        std::lock_guard lock(counts_mutex);
        if (auto it = per_address.find(key); it != per_address.end() && --it->second == 0)
            per_address.erase(it);
        if (--connections == 0) all_closed.notify_all();
        metrics::registry().connection_closed();
    }

    void accept();
    void on_accept(error_code ec, tcp::socket socket, Worker& worker);
    void refuse(tcp::socket& socket, const std::string& peer);
    bool refuse_with_spare();
    void shed_waiting(Worker& worker);
    void report_descriptor_shortage(const error_code& ec);
};

namespace {

using Core = HttpServer::Core;

// Enough for the requests under way on one loop at once; beyond, rooms go back to the heap.
constexpr std::size_t kSpareParsers = 256;

template <class Stream>
class Session final : public Connection, public std::enable_shared_from_this<Session<Stream>> {
public:
    static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

    template <class... StreamArgs>
    Session(Core& core, Worker& worker, std::string peer, std::string limit_key,
            StreamArgs&&... stream_args)
        : stream_(std::forward<StreamArgs>(stream_args)...),
          core_(core),
          worker_(worker),
          peer_(std::move(peer)),
          limit_key_(std::move(limit_key)) {}

    ~Session() override { core_.release(limit_key_); }

    void start() override {
        worker_.connections.push_back(*this);
        // A connection that never sends a byte is held no longer than a slow request.
        first_request_by_ = Clock::now() + core_.options.request_deadline;
        if (core_.stopping.load(std::memory_order_relaxed)) return close();
        if constexpr (kTls) {
            phase_ = Phase::handshake;
            set_deadline(core_.options.request_deadline);
            stream_.async_handshake([self = this->shared_from_this()](error_code ec) {
                                        if (self->phase_ == Phase::closed) return;
                                        if (ec) return self->close();
                                        self->wait_request();
                                    });
        } else {
            wait_request();
        }
    }

    void on_server_stop() override {
        // Connections between requests go now; a request under way is answered first
        // (its answer then says Connection: close).
        // A connection whose request has arrived but is not read yet is one under way.
        if (phase_ == Phase::handshake || (phase_ == Phase::idle && nothing_unread())) close();
        if (phase_ == Phase::lingering && nothing_unread()) close();
    }

    std::optional<Clock::time_point> waiting_since() const override {
        if (phase_ != Phase::idle) return std::nullopt;
        return waiting_since_;
    }

    void close_now() override { close(); }

private:
    enum class Phase : std::uint8_t { handshake, idle, reading, writing, lingering, closed };

    tcp::socket& socket() {
        if constexpr (kTls)
            return stream_.next_layer();
        else
            return stream_;
    }

    void wait_request() {
        if (core_.stopping.load(std::memory_order_relaxed)) return close();
        phase_ = Phase::idle;
        timed_out_ = false;
        continue_sent_ = false;
        framing_checked_ = false;
        if (buffer_.size() > 0) {  // the next pipelined request is already here
            begin_request();
            return parse();
        }
        buffer_.shrink_to_fit();  // an idle connection holds no read buffer
        waiting_since_ = Clock::now();
        if (served_any_)
            set_deadline(core_.options.idle_timeout);
        else
            set_deadline_at(first_request_by_);
        wait_readable();
    }

    // A kept connection mostly waits: it takes a read buffer only once bytes are there, so
    // that thousands of idle ones hold none.
    void wait_readable() {
        if constexpr (kTls) {
            if (stream_.has_pending()) return read();  // already taken off the socket
        }
        socket().async_wait(tcp::socket::wait_read, [self = this->shared_from_this()](error_code ec) {
            if (self->phase_ == Phase::closed) return;
            if (ec) return self->close();
            self->read();
        });
    }

    void begin_request() {
        take_parser();
        phase_ = Phase::reading;
        request_start_ = Clock::now();
        set_deadline(core_.options.request_deadline);
    }

    void take_parser() {
        if (!parser_slot_) {
            if (worker_.spare_parsers.empty()) {
                parser_slot_ = std::make_unique<ParserSlot>();
            } else {
                parser_slot_ = std::move(worker_.spare_parsers.back());
                worker_.spare_parsers.pop_back();
            }
        }
        parser_ = &parser_slot_->emplace();
        parser_->header_limit(static_cast<std::uint32_t>(
            std::min<std::size_t>(core_.options.max_header_bytes, UINT32_MAX)));
        parser_->body_limit(core_.options.max_body_bytes);
    }

    void give_parser_back() {
        parser_ = nullptr;
        if (!parser_slot_) return;
        parser_slot_->reset();
        if (worker_.spare_parsers.size() < kSpareParsers) worker_.spare_parsers.push_back(std::move(parser_slot_));
        parser_slot_.reset();
    }

    template <class Handler>
    void write_all(asio::const_buffer bytes, Handler handler) {
        if constexpr (kTls)
            stream_.async_write_all(bytes, std::move(handler));
        else
            asio::async_write(stream_, bytes, std::move(handler));
    }

    void read() {
        const std::size_t room = buffer_.capacity() - buffer_.size();
        const auto chunk = std::clamp<std::size_t>(room, 1024, 16 * 1024);
        stream_.async_read_some(buffer_.prepare(chunk),
                                [self = this->shared_from_this()](error_code ec, std::size_t n) {
                                    self->on_read(ec, n);
                                });
    }

    void on_read(error_code ec, std::size_t n) {
        if (phase_ == Phase::closed) return;
        buffer_.commit(n);
        if (timed_out_) return reply_error(408, kTooSlow);
        if (ec) return close();  // the client went away (or was cut off): nothing to answer
        if (phase_ == Phase::idle) begin_request();
        parse();
    }

    void parse() {
        error_code ec;
        while (buffer_.size() > 0 && !parser_->is_done()) {
            const std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec == http::error::need_more) {
                ec = {};
                break;
            }
            if (ec) {
                if (ec == http::error::header_limit) return reply_error(431, kHeaderTooLarge);
                if (ec == http::error::body_limit) return reply_error(413, kBodyTooLarge);
                return reply_error(400, kMalformed);
            }
            if (used == 0) break;
        }
        if (parser_->is_header_done() && !framing_checked_) {
            framing_checked_ = true;
            const auto& head = parser_->get();
            if (!wire::framing_is_sound(head.version(), head.base()))
                return reply_error(400, kMalformed);
        }
        if (parser_->is_done()) return handle();
        if (parser_->is_header_done() && !continue_sent_) {
            continue_sent_ = true;
            const auto& message = parser_->get();
            const auto expect = message[http::field::expect];
            if (message.version() == 11 && beast::iequals(expect, "100-continue")) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                write_all(asio::buffer(kContinue.data(), kContinue.size()),
                          [self = this->shared_from_this()](error_code ec, std::size_t) {
                              if (self->phase_ == Phase::closed) return;
                              if (ec) return self->close();
                              self->read();
                          });
                return;
            }
        }
        read();
    }

    void handle() {
        auto& message = parser_->get();
        HttpRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        const auto question = request.target.find('?');
        request.path = request.target.substr(0, question);
        if (question != std::string::npos) request.query = request.target.substr(question + 1);
        request.headers.reserve(std::distance(message.begin(), message.end()));
        for (const auto& field : message) {
            std::string name(field.name_string());
            for (auto& c : name)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            request.headers.emplace_back(std::move(name), std::string(field.value()));
        }
        request.body = std::move(message.body());
        request.peer = peer_;
        request.tls = kTls;
        const bool wants_keep_alive = message.keep_alive();
        const bool http10 = message.version() == 10;
        give_parser_back();
        served_any_ = true;

        HttpResponse response;
        bool failed = false;
        try {
            response = core_.handler(request);
        } catch (...) {
            // The exception's text may carry a token or a query: it stays out of the log.
            failed = true;
            response = wire::error_response(500, kInternalError);
        }
        // Read after the handler: a stop that came meanwhile makes this the last answer.
        const bool keep_alive =
            wants_keep_alive && !core_.stopping.load(std::memory_order_relaxed);
        core_.log(wire::log_line(response.client.empty() ? peer_ : response.client,
                                 request.method, request.path,
                                 wire::wire_status(response.status),
                                 Clock::now() - request_start_,
                                 failed ? " handler failed" : ""));
        metrics::registry().request(metrics::route_of(request.path), wire::wire_status(response.status),
                                    Clock::now() - request_start_);
        const bool head = request.method == "HEAD";
        std::shared_ptr<const std::string> tail;
        if (response.shared_body && wire::carries_body(response.status, head)) tail = response.shared_body;
        std::string bytes = wire::render(response, keep_alive, http10, head);
        // A short shared body (a status answer) goes out with the head: one send, one segment.
        if (tail && tail->size() <= kInlineBody) {
            bytes.append(*tail);
            tail.reset();
        }
        write(std::move(bytes), keep_alive, std::move(tail));
    }

    void reply_error(int status, std::string_view detail) {
        std::string_view method = "-", path = "-";
        std::string target_path;
        if (parser_ && !parser_->get().target().empty()) {  // the request line was read
            method = parser_->get().method_string();
            const auto target = parser_->get().target();
            target_path = std::string(target.substr(0, target.find('?')));
            path = target_path;
        }
        core_.log(wire::log_line(peer_, method, path, status, Clock::now() - request_start_, ""));
        metrics::registry().request(metrics::route_of(path), status, Clock::now() - request_start_);
        give_parser_back();
        write(wire::render(wire::error_response(status, detail), false, false, false), false);
    }

    // The head and inline body, then a shared body if any: that one is written from where it
    // lies, never copied per connection.
    void write(std::string bytes, bool keep_alive, std::shared_ptr<const std::string> tail = {}) {
        out_ = std::move(bytes);
        out_tail_ = std::move(tail);
        close_after_write_ = !keep_alive;
        phase_ = Phase::writing;
        const std::size_t total = out_.size() + (out_tail_ ? out_tail_->size() : 0);
        const std::size_t rate = std::max<std::size_t>(core_.options.slow_reader_bytes_per_second, 1);
        set_deadline(core_.options.write_deadline +
                     std::chrono::milliseconds(static_cast<std::int64_t>(total * 1000 / rate)));
        write_all(asio::buffer(out_),
                  [self = this->shared_from_this()](error_code ec, std::size_t) {
                      if (ec || !self->out_tail_ || self->phase_ == Phase::closed) return self->on_write(ec);
                      self->write_all(asio::buffer(*self->out_tail_),
                                      [self](error_code tail_ec, std::size_t) { self->on_write(tail_ec); });
                  });
    }

    void on_write(error_code ec) {
        std::string().swap(out_);
        out_tail_.reset();
        if (phase_ == Phase::closed) return;
        if (ec) return close();
        if (close_after_write_) return linger();
        wait_request();
    }

    // Half-close and drain for a moment: closing with unread input would reset the
    // connection and could destroy the answer before the client reads it.
    void linger() {
        phase_ = Phase::lingering;
        buffer_.clear();
        buffer_.shrink_to_fit();
        error_code ignored;
        socket().shutdown(tcp::socket::shutdown_send, ignored);
        // When stopping, a client with nothing more in flight is not waited for.
        if (core_.stopping.load(std::memory_order_relaxed) && nothing_unread()) return close();
        set_deadline(std::min(kLingerLimit, core_.options.request_deadline));
        drain();
    }

    void drain() {
        thread_local char discard[4096];
        socket().async_read_some(asio::buffer(discard),
                                 [self = this->shared_from_this()](error_code ec, std::size_t) {
                                     if (self->phase_ == Phase::closed) return;
                                     if (ec) return self->close();
                                     self->drain();
                                 });
    }

    bool nothing_unread() {
        error_code ec;
        return socket().available(ec) == 0 && !ec;
    }

    void close() {
        if (phase_ == Phase::closed) return;
        phase_ = Phase::closed;
        give_parser_back();
        error_code ignored;
        socket().close(ignored);
        check_hook.unlink();
    }

    // The worker's clock looks at the connection again only when a deadline moves earlier;
    // a later one is found when the earlier time comes. A connection is always waiting for
    // an I/O operation, which keeps it alive; the clock holds it by reference.
    void set_deadline(std::chrono::milliseconds after) { set_deadline_at(Clock::now() + after); }

    void set_deadline_at(Clock::time_point when) {
        deadline_ = when;
        worker_.schedule(*this, when);
    }

    void on_check(Clock::time_point now) override {
        if (phase_ == Phase::closed) return;
        if (now < deadline_) return worker_.schedule(*this, deadline_);
        switch (phase_) {
            case Phase::reading:
                // The pending read ends with operation_aborted and answers 408.
                timed_out_ = true;
                {
                    error_code ignored;
                    socket().cancel(ignored);
                }
                break;
            default:  // idle keep-alive, handshake, a client not reading, lingering
                close();
                break;
        }
    }

    Stream stream_;
    Core& core_;
    Worker& worker_;
    const std::string peer_;
    const std::string limit_key_;
    beast::flat_buffer buffer_;
    std::unique_ptr<ParserSlot> parser_slot_;
    Parser* parser_ = nullptr;  // in parser_slot_ while a request is read
    Clock::time_point deadline_{};
    Clock::time_point request_start_{};
    Clock::time_point first_request_by_{};
    Clock::time_point waiting_since_{};
    std::string out_;
    std::shared_ptr<const std::string> out_tail_;
    Phase phase_ = Phase::idle;
    bool timed_out_ = false;
    bool continue_sent_ = false;
    bool framing_checked_ = false;
    bool served_any_ = false;
    bool close_after_write_ = false;
};

using PlainSession = Session<tcp::socket>;
using TlsSession = Session<TlsSocket>;

}  // namespace

void Core::accept() {
    Worker& worker = *workers[next_worker++ % workers.size()];
    acceptor->async_accept(worker.ioc, [this, &worker](error_code ec, tcp::socket socket) {
        on_accept(ec, std::move(socket), worker);
    });
}

void Core::on_accept(error_code ec, tcp::socket socket, Worker& worker) {
    if (!acceptor->is_open() || ec == asio::error::operation_aborted) return;
    if (ec) {
        if (out_of_descriptors(ec)) {
            // Connections waiting for a request give their descriptors back, the longest
            // waiting first; the clients in the backlog meanwhile hear 503 at once.
            for (auto& each : workers)
                asio::post(each->ioc, [this, &target = *each] { shed_waiting(target); });
            const bool drained = refuse_with_spare();
            report_descriptor_shortage(ec);
            if (drained) return accept();
        }
        // Out of memory, or no spare to answer with: pause instead of spinning; the backlog waits.
        accept_retry->expires_after(std::chrono::milliseconds(50));
        accept_retry->async_wait([this](error_code wait_ec) {
            if (!wait_ec && acceptor->is_open()) accept();
        });
        return;
    }
    error_code endpoint_ec;
    const auto endpoint = socket.remote_endpoint(endpoint_ec);
    if (endpoint_ec) return accept();  // already gone
    const auto address = peer_address(endpoint);
    std::string peer = address.to_string();
    std::string key = wire::connection_limit_key(address);
    if (!admit(peer, key)) {
        refuse(socket, peer);
        return accept();
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<Connection> session;
    try {
        if (tls)
            session = std::make_shared<TlsSession>(*this, worker, peer, key, std::move(socket),
                                                   tls->native_handle());
        else
            session = std::make_shared<PlainSession>(*this, worker, peer, key, std::move(socket));
    } catch (const std::exception&) {  // out of memory: this one goes, the server stays
        release(key);
        log(wire::log_line(peer, "-", "-", 503, Clock::duration::zero(), " connection setup failed"));
    }
    if (session) asio::post(worker.ioc, [session = std::move(session)] { session->start(); });
    accept();
}

void Core::refuse(tcp::socket& socket, const std::string& peer) {
    log(wire::log_line(peer, "-", "-", 503, Clock::duration::zero(), " connection refused"));
    metrics::registry().connection_refused();
    error_code ignored;
    if (!tls) {
        // One attempt that never blocks the accepting thread: a fresh socket's send buffer
        // takes the whole answer.
        static const std::string answer =
            wire::render(wire::error_response(503, kTooManyConnections), false, false, false);
        socket.non_blocking(true, ignored);
        socket.write_some(asio::buffer(answer), ignored);
        socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
    socket.close(ignored);
}

// Gives the spare descriptor back, takes what waits in the backlog and answers each 503,
// then takes the spare again. True when the backlog was emptied this way.
bool Core::refuse_with_spare() {
    if (spare_descriptor < 0) {
        spare_descriptor = open_spare_descriptor();
        return false;
    }
    ::close(spare_descriptor);
    spare_descriptor = -1;
    static const std::string answer =
        wire::render(wire::error_response(503, kTooManyConnections), false, false, false);
    bool drained = false;
    // Bounded, so that the loop's other work goes on in a flood.
    for (int round = 0; round < 256; ++round) {
        const int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            drained = errno == EAGAIN || errno == EWOULDBLOCK;
            break;
        }
        refused_for_descriptors.fetch_add(1, std::memory_order_relaxed);
        metrics::registry().connection_refused();
        if (!tls) {
            [[maybe_unused]] auto sent = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::shutdown(fd, SHUT_WR);
            // What the client already sent is read, so that the close sends no reset that
            // could destroy the answer.
            char discard[4096];
            while (::recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0) {
            }
        }
        ::close(fd);
    }
    spare_descriptor = open_spare_descriptor();
    return drained && spare_descriptor >= 0;
}

void Core::shed_waiting(Worker& worker) {
    std::vector<std::pair<Clock::time_point, Connection*>> waiting;
    for (auto& connection : worker.connections)
        if (const auto since = connection.waiting_since()) waiting.emplace_back(*since, &connection);
    if (waiting.empty()) return;
    // An eighth of them, at least a few: enough for the next clients, not the whole pool.
    const std::size_t count = std::min(waiting.size(), std::max<std::size_t>(4, waiting.size() / 8));
    std::nth_element(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(count - 1), waiting.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < count; ++i) waiting[i].second->close_now();
    shed_for_descriptors.fetch_add(count, std::memory_order_relaxed);
}

// One line at the first shortage and then at most one every ten seconds, with counts.
void Core::report_descriptor_shortage(const error_code& ec) {
    const auto now = Clock::now();
    if (descriptor_report && now - *descriptor_report < std::chrono::seconds(10)) return;
    descriptor_report = now;
    // The closing posted just now is counted in the next report.
    log("http server: out of file descriptors (" + std::string(ec.value() == EMFILE ? "EMFILE" : "ENFILE") +
        "): " + std::to_string(refused_for_descriptors.exchange(0)) + " new connections answered 503 and " +
        std::to_string(shed_for_descriptors.exchange(0)) +
        " waiting connections closed since the last report; raise LimitNOFILE if this recurs");
}

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler)
    : core_(std::make_shared<Core>(std::move(options), std::move(handler))) {}

HttpServer::~HttpServer() { stop(std::chrono::seconds(10)); }

std::uint16_t HttpServer::port() const { return core_->port; }

void HttpServer::start() {
    Core& core = *core_;
    std::lock_guard lock(core.lifecycle);
    if (core.running) throw std::logic_error("the HTTP server is already running");
    const auto& options = core.options;
    raise_open_file_limit();

    core.tls.reset();
    if (options.tls_cert_file.empty() != options.tls_key_file.empty())
        throw std::runtime_error(
            "TLS needs both a certificate chain file and a private key file");
    if (!options.tls_cert_file.empty()) {
        ssl::context context(ssl::context::tls_server);
        context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                            ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                            ssl::context::no_tlsv1_1 | ssl::context::single_dh_use |
                            ssl::context::no_compression);
        SSL_CTX_set_options(context.native_handle(), SSL_OP_NO_RENEGOTIATION);
        SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
        // Idle connections give their TLS record buffers back.
        SSL_CTX_set_mode(context.native_handle(), SSL_MODE_RELEASE_BUFFERS);
        error_code ec;
        context.use_certificate_chain_file(options.tls_cert_file, ec);
        if (ec)
            throw std::runtime_error("cannot use the TLS certificate chain file '" +
                                     options.tls_cert_file + "': " + ec.message());
        context.use_private_key_file(options.tls_key_file, ssl::context::pem, ec);
        if (ec)
            throw std::runtime_error("cannot use the TLS private key file '" +
                                     options.tls_key_file + "': " + ec.message());
        if (SSL_CTX_check_private_key(context.native_handle()) != 1)
            throw std::runtime_error("the TLS private key '" + options.tls_key_file +
                                     "' does not match the certificate '" +
                                     options.tls_cert_file + "'");
        core.tls.emplace(std::move(context));
    }

    error_code ec;
    const auto address = asio::ip::make_address(options.host, ec);
    if (ec)
        throw std::runtime_error("invalid listen address '" + options.host +
                                 "': an IPv4 or IPv6 literal is needed");
    const tcp::endpoint endpoint(address, options.port);
    const std::string where = (address.is_v6() ? "[" + options.host + "]" : options.host) + ":" +
                              std::to_string(options.port);

    const unsigned threads =
        options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    core.workers.clear();
    for (unsigned i = 0; i < threads; ++i) core.workers.push_back(std::make_unique<Worker>());

    auto fail = [&core](const std::string& message) {
        core.acceptor.reset();
        core.accept_retry.reset();
        core.workers.clear();
        throw std::runtime_error(message);
    };
    core.acceptor.emplace(core.workers[0]->ioc);
    core.accept_retry.emplace(core.workers[0]->ioc);
    auto& acceptor = *core.acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (ec == asio::error::address_in_use) fail("cannot listen on " + where + ": address already in use");
    if (ec == boost::system::errc::address_not_available)
        fail("cannot listen on " + where + ": no such local address");
    if (ec) fail("cannot listen on " + where + ": " + ec.message());
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acceptor.native_non_blocking(true, ec);  // the spare's accept loop must not block
    if (ec) fail("cannot listen on " + where + ": " + ec.message());
    core.port = acceptor.local_endpoint(ec).port();

    core.stopping = false;
    core.next_worker = 0;
    if (core.spare_descriptor < 0) core.spare_descriptor = open_spare_descriptor();
    core.accept();
    for (auto& worker : core.workers) {
        worker->guard.emplace(worker->ioc.get_executor());
        worker->thread = std::thread([&core, &ioc = worker->ioc] {
            for (;;) {
                try {
                    ioc.run();
                    return;
                } catch (...) {
                    core.log("http server: an I/O handler failed");
                }
            }
        });
    }
    core.running = true;
}

void HttpServer::stop(std::chrono::milliseconds grace) {
    Core& core = *core_;
    std::lock_guard lock(core.lifecycle);
    if (!core.running) return;
    core.running = false;
    const auto deadline = Clock::now() + grace;

    core.stopping = true;
    asio::post(core.workers[0]->ioc, [&core] {
        error_code ignored;
        core.acceptor->close(ignored);
        core.accept_retry->cancel();
    });
    for (auto& worker : core.workers) {
        asio::post(worker->ioc, [&connections = worker->connections] {
            for (auto it = connections.begin(); it != connections.end();) (it++)->on_server_stop();
        });
    }
    {
        std::unique_lock counts(core.counts_mutex);
        core.all_closed.wait_until(counts, deadline, [&core] { return core.connections == 0; });
    }
    for (auto& worker : core.workers) {
        worker->guard.reset();
        worker->ioc.stop();
    }
    for (auto& worker : core.workers)
        if (worker->thread.joinable()) worker->thread.join();
    // What is left is closed here: destroying a loop destroys its connections.
    core.acceptor.reset();
    core.accept_retry.reset();
    core.workers.clear();
    if (core.spare_descriptor >= 0) ::close(core.spare_descriptor);
    core.spare_descriptor = -1;
}

bool HttpServer::loops_respond(std::chrono::milliseconds deadline) {
    Core& core = *core_;
    std::unique_lock lifecycle(core.lifecycle, std::try_to_lock);
    if (!lifecycle.owns_lock()) return true;  // starting or stopping: not stuck
    if (!core.running) return false;
    struct Answers {
        std::mutex mutex;
        std::condition_variable arrived;
        std::size_t count = 0;
    };
    auto answers = std::make_shared<Answers>();
    const std::size_t expected = core.workers.size();
    for (auto& worker : core.workers) {
        asio::post(worker->ioc, [answers] {
            std::lock_guard lock(answers->mutex);
            ++answers->count;
            answers->arrived.notify_all();
        });
    }
    lifecycle.unlock();
    std::unique_lock lock(answers->mutex);
    return answers->arrived.wait_for(lock, deadline, [&] { return answers->count == expected; });
}

}  // namespace vantrel::service
