// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::test {

struct RecordedRequest {
    std::string method;
    std::string path;    // without the query
    std::string target;  // as sent, query included
    std::string body;
    httplib::Headers headers;

    bool has_header(const std::string& name) const { return headers.count(name) > 0; }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct CannedResponse {
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    // Held before answering, for requests that must stay in flight.
    std::chrono::milliseconds delay{0};
};

// A scriptable session service on loopback that records every request.
class FakeService {
public:
    using Handler = std::function<CannedResponse(const RecordedRequest&)>;

    FakeService();
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    // Answers "METHOD /path" with a fixed response or a handler.
    void on(const std::string& method, const std::string& path, CannedResponse response);
    void on(const std::string& method, const std::string& path, Handler handler);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(const std::string& path) const;
    size_t count(const std::string& path) const { return requests_to(path).size(); }

    // Releases every held response at once (shortens delays to zero).
    void release_held();
    // Drops every handler, and returns once none is running: handlers may refer to a test
    // body's locals, and the window can go on polling after the body has ended.
    void forget_handlers();
    // Stops listening: later calls find nothing there.
    void stop();

private:
    CannedResponse answer(const RecordedRequest& request);

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Handler> handlers_;
    std::vector<RecordedRequest> requests_;
    bool released_ = false;
    std::condition_variable release_;
    int running_handlers_ = 0;
    std::condition_variable handler_done_;
};

}  // namespace vantrel::test
