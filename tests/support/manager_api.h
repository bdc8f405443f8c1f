// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>

namespace vantrel::test {

// The manager's side of the session service, as its page or a bot speaks it: join with the
// code, then the bearer token on every call. The client has no code for this side, so plain
// HTTP stands in for the page.
class ManagerApi {
public:
    struct Reply {
        int status = -1;             // -1: no answer at all
        nlohmann::ordered_json body;  // discarded when the body is not JSON
        httplib::Headers headers;

        std::string header(const std::string& name) const {
            const auto it = headers.find(name);
            return it == headers.end() ? std::string() : it->second;
        }
        // The request view of a join, session or shutdown answer (null when none).
        nlohmann::ordered_json request() const {
            if (!body.is_object()) return nullptr;
            if (body.contains("session")) return body["session"].value("request", nlohmann::ordered_json());
            return body.value("request", nlohmann::ordered_json());
        }
    };

    ManagerApi(std::string host, int port) : host_(std::move(host)), port_(port) {}

    // Keeps the token of a successful join for the calls that follow.
    Reply join(const std::string& code, const std::string& name) {
        Reply reply = post("/api/manager/join", nlohmann::ordered_json{{"manager_code", code}, {"manager_name", name}});
        if (reply.status == 200 && reply.body.is_object()) token_ = reply.body.value("manager_token", "");
        return reply;
    }
    Reply session() { return to_reply(client().Get("/api/manager/session", auth())); }
    Reply shutdown() { return post("/api/manager/shutdown", nlohmann::ordered_json::object()); }
    Reply leave() { return post("/api/manager/leave", nlohmann::ordered_json::object()); }

    const std::string& token() const { return token_; }

private:
    httplib::Client client() const {
        httplib::Client client(host_, port_);
        client.set_connection_timeout(2);
        client.set_read_timeout(5);
        return client;
    }
    httplib::Headers auth() const {
        if (token_.empty()) return {};
        return {{"Authorization", "Bearer " + token_}};
    }
    Reply post(const std::string& path, const nlohmann::ordered_json& body) {
        return to_reply(client().Post(path, auth(), body.dump(), "application/json"));
    }
    static Reply to_reply(const httplib::Result& res) {
        Reply reply;
        if (!res) return reply;
        reply.status = res->status;
        reply.body = nlohmann::ordered_json::parse(res->body, nullptr, false);
        reply.headers = res->headers;
        return reply;
    }

    std::string host_;
    int port_;
    std::string token_;
};

}  // namespace vantrel::test
