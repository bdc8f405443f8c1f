// SPDX-License-Identifier: Apache-2.0
#include "fake_service.h"

namespace vantrel::test {

// Runs an HTTP server on a loopback port and sends GET and POST requests through answer(), which
// records the request, looks up a handler by method and path, and falls back to a 404. The server
// calls it on its own threads while a test uses the public methods, so handlers, records and the
// release flag are shared under mutex_. The constructor returns once the listen loop runs or ten
// seconds have passed.
FakeService::FakeService() {
    server_.set_keep_alive_max_count(1);
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest recorded{req.method, req.path, req.target, req.body, req.headers};
        const CannedResponse response = answer(recorded);
        res.status = response.status;
        res.set_content(response.body, response.content_type.c_str());
    };
    server_.Get(".*", serve);
    server_.Post(".*", serve);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing until the listen loop runs, so wait for it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
}

FakeService::~FakeService() { stop(); }

void FakeService::stop() {
    // Held responses go first: the shutdown waits for requests in progress, and a long delay would
    // keep it waiting that long.
    release_held();
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

void FakeService::on(const std::string& method, const std::string& path, CannedResponse response) {
    on(method, path, [response](const RecordedRequest&) { return response; });
}

void FakeService::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[method + " " + path] = std::move(handler);
}

CannedResponse FakeService::answer(const RecordedRequest& request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        auto it = handlers_.find(request.method + " " + request.path);
        if (it != handlers_.end()) {
            // Copied so that the call happens without mutex_: a handler may then use on() or
            // requests() itself.
            handler = it->second;
            // Counted under the same lock as the lookup, so forget_handlers() cannot see zero
            // between finding a handler and calling it.
            ++running_handlers_;
        }
    }
    CannedResponse response{404, R"({"detail": "not found"})"};
    if (handler) {
        // Counts down even when the handler throws; otherwise forget_handlers() would wait for
        // ever.
        struct Done {
            FakeService* service;
            ~Done() {
                std::lock_guard lock(service->mutex_);
                --service->running_handlers_;
                service->handler_done_.notify_all();
            }
        } done{this};
        response = handler(request);
    }
    if (response.delay.count() > 0) {
        std::unique_lock lock(mutex_);
        // released_ is never reset, so after one release_held() later delays are skipped too.
        release_.wait_for(lock, response.delay, [this] { return released_; });
    }
    return response;
}

void FakeService::forget_handlers() {
    std::unique_lock lock(mutex_);
    handlers_.clear();
    handler_done_.wait(lock, [this] { return running_handlers_ == 0; });
}

std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<RecordedRequest> FakeService::requests_to(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& r : requests_)
        if (r.path == path) out.push_back(r);
    return out;
}

void FakeService::release_held() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    release_.notify_all();
}

}  // namespace vantrel::test
