// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::test {

// A loopback TCP server that reads one request head (and its body) per connection and then
// plays a script of pieces, each after its pause. After the script the connection stays open
// and silent until the server is destroyed, so a client only finishes if the script lets it.
// Serves one connection at a time.
class RawServer {
public:
    enum class Then {
        next,    // go on with the next piece
        repeat,  // send these bytes again and again until the client goes away
        close,   // close the connection in order
        reset,   // abort the connection (RST)
    };
    struct Piece {
        std::chrono::milliseconds pause{0};
        std::string bytes;
        Then then = Then::next;
    };

    explicit RawServer(std::vector<Piece> script);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    std::string url(const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_);
    }

    // A script that sends the bytes one at a time, each after the pause.
    static std::vector<Piece> trickle(const std::string& bytes, std::chrono::milliseconds pause);

private:
    bool stopping();
    bool pause(std::chrono::milliseconds length);
    bool read_request(int fd);
    void play(int fd);
    void serve();

    std::vector<Piece> script_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::vector<int> connections_;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::thread thread_;
};

// A port nothing listens on: bound once, then released.
int closed_port();

}  // namespace vantrel::test
