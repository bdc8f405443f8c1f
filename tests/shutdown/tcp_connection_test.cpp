// SPDX-License-Identifier: Apache-2.0
#include "shutdown/tcp_connection.h"

#include "raw_socket.h"
#include "test_util.h"
#include "wine.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

// A loopback peer that, once a connection comes, sends from two threads without pause until
// that connection breaks or its time runs out.
class FloodingPeer {
public:
    explicit FloodingPeer(std::chrono::milliseconds limit) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener_, 1);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, limit] {
            pollfd waiting{};
            waiting.fd = listener_;
            waiting.events = POLLIN;
            const int peer = ::poll(&waiting, 1, 10000) == 1 ? ::accept(listener_, nullptr, nullptr) : -1;
            if (peer < 0) return;
            const auto until = std::chrono::steady_clock::now() + limit;
            const auto flood = [&] {
                const std::vector<char> chunk(64 * 1024, 'x');
                while (std::chrono::steady_clock::now() < until) {
                    if (::send(peer, chunk.data(), static_cast<int>(chunk.size()), MSG_NOSIGNAL) < 0) {
                        broken_ = true;
                        return;
                    }
                }
            };
            std::thread second(flood);
            flood();
            second.join();
            close_socket(peer);
            done_ = true;
        });
    }
    ~FloodingPeer() {
        thread_.join();
        close_socket(listener_);
    }

    quint16 port() const { return port_; }
    bool done() const { return done_; }
    // Whether it stopped because the connection broke, not because its time ran out.
    bool broken() const { return broken_; }

private:
    int listener_ = -1;
    quint16 port_ = 0;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::atomic<bool> broken_{false};
};

TEST(TcpConnection, ClosingWhileThePeerKeepsSendingReturnsPromptly) {
    // Whether the peer outpaces the reading depends on the scheduler: a few rounds make it
    // likely that one of them does.
    // wine does not end a peer's blocked send when this end closes (there the peer ran its full
    // time in every round): there only the bound on close() is checked.
    const bool peer_is_told = !test::running_under_wine();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // The peer would go on for this long; close() must not wait for it.
        FloodingPeer peer(peer_is_told ? std::chrono::seconds(10) : std::chrono::seconds(1));
        TcpConnection connection;
        qint64 received = 0;
        QObject::connect(&connection, &TcpConnection::received,
                         [&] { received += connection.take_received().size(); });
        connection.connect_to(QStringLiteral("127.0.0.1"), peer.port());
        ASSERT_TRUE(test::wait_until([&] { return received > 0; }));

        QElapsedTimer took;
        took.start();
        connection.close();
        // Unbounded, the reading at the close went on for a second and more here.
        EXPECT_LT(took.elapsed(), 500);
        if (!peer_is_told) continue;
        // The peer learns at once that the connection is gone.
        EXPECT_TRUE(test::wait_until([&] { return peer.done(); }, std::chrono::seconds(5)));
        EXPECT_TRUE(peer.broken());
    }
}

// The OBS password's challenge answer must not leave this computer, whatever a name resolves
// to (a hosts file, a name server): only loopback addresses are connected to.
TEST(TcpConnection, ConnectsToLoopbackAddressesOnly) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress(QStringLiteral("127.0.0.1"))));
    struct Case {
        const char* what;
        QString host;
        std::optional<QStringList> resolves_to;  // none: the system's resolver
        const char* refused_address;             // null: connects
    };
    const std::vector<Case> cases{
        {"a name that resolves elsewhere", QStringLiteral("localhost"), QStringList{QStringLiteral("192.0.2.7")},
         "192.0.2.7"},
        // Linux takes 0.0.0.0 as this computer, and a connection to it would be made; it is no
        // loopback address all the same.
        {"the unspecified address", QStringLiteral("0.0.0.0"), std::nullopt, "0.0.0.0"},
        {"a name that resolves to both", QStringLiteral("localhost"),
         QStringList{QStringLiteral("0.0.0.0"), QStringLiteral("10.1.2.3"), QStringLiteral("127.0.0.1")}, nullptr},
        {"an IPv4 loopback address in IPv6 form", QStringLiteral("obs.test"),
         QStringList{QStringLiteral("::ffff:127.0.0.1")}, nullptr},
        {"this computer's name", QStringLiteral("localhost"), std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TcpConnection connection;
        if (c.resolves_to) connection.set_resolver([&c](const QString&) { return *c.resolves_to; });
        bool connected = false;
        bool failed = false;
        QObject::connect(&connection, &TcpConnection::connected, [&] { connected = true; });
        QObject::connect(&connection, &TcpConnection::failed, [&] { failed = true; });
        connection.connect_to(c.host, server.serverPort());
        ASSERT_TRUE(test::wait_until([&] { return connected || failed; }));
        if (c.refused_address) {
            EXPECT_FALSE(connected);
            EXPECT_EQ(connection.fault(), TcpConnection::Fault::other);
            EXPECT_EQ(connection.detail(), QStringLiteral("이 컴퓨터 밖의 주소라서 연결하지 않았어: ") +
                                               QLatin1String(c.refused_address));
            // Refused before any connection was tried.
            EXPECT_FALSE(server.waitForNewConnection(0));
        } else {
            EXPECT_TRUE(connected) << connection.detail().toStdString();
            EXPECT_TRUE(test::wait_until([&] { return server.hasPendingConnections(); }));
        }
        connection.close();
        while (QTcpSocket* accepted = server.nextPendingConnection()) delete accepted;
    }
}

}  // namespace
}  // namespace vantrel
