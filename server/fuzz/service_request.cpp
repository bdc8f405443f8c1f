// SPDX-License-Identifier: Apache-2.0
// Whatever arrives, the service answers it: a status from 200 to 599, and every refusal a
// JSON object with a Korean detail. The input picks a route and a method and carries the
// body; "{T}", "{M}" and "{C}" in it stand for a live streamer token, manager token and code,
// so that the fuzzer reaches past the token checks.
#include "api/json_body.h"
#include "api/service_api.h"
#include "storage/sqlite_store.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

using namespace vantrel::service;

// Feeds each fuzzer input to ServiceApi::handle as one request and aborts the process when the
// reply breaks a check. One World, built on the first usable call, holds the store, the sessions,
// the API and a clock, so what one input changes is still there for the next. The first byte picks
// method and route, the second the query, headers, peer and clock step, and the rest becomes the
// body. Checks abort by themselves instead of using assert, so NDEBUG does not remove them.
#define FUZZ_CHECK(condition)                                                                   \
    do {                                                                                        \
        if (!(condition)) {                                                                     \
            std::fprintf(stderr, "check failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

namespace {

struct World {
    std::string dir;
    // Order matters: members are destroyed in reverse, so the API goes before the sessions and
    // store it was built on.
    std::unique_ptr<SqliteStore> store;
    std::unique_ptr<SessionService> sessions;
    std::unique_ptr<ServiceApi> api;
    std::string streamer_token, manager_token, code;
    // The clock handed to the sessions and the API. Only the input moves it, by 0 to 3 a request,
    // so real time does not enter through it.
    Millis now = 1'800'000'000'000;

    World() {
        // Memory-backed when there is /dev/shm: every write is synced to disk otherwise.
        const std::filesystem::path base =
            std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
        dir = (base / ("vantrel-fuzz-" + std::to_string(getpid()))).string();
        // An earlier process with the same id may have left its directory behind; the store must
        // start empty.
        std::filesystem::remove_all(dir);
        store = std::make_unique<SqliteStore>(dir);
        sessions = std::make_unique<SessionService>(*store, [this] { return now; }, ServiceSettings{},
                                                   load_or_create_code_key(dir + "/code.key"));
        ApiSettings settings;
        settings.proxies = *TrustedProxies::parse("127.0.0.1", nullptr);
        settings.requests_per_address.capacity = 0;
        api = std::make_unique<ServiceApi>(*sessions, *store, [this] { return now; }, settings);
        // std::get throws if the session was refused, so a failed set-up ends the run instead of
        // fuzzing without live tokens.
        const auto created = std::get<Created>(sessions->create("fuzz", 10));
        streamer_token = created.streamer_token;
        sessions->toggle(streamer_token, true);
        code = created.manager_code;
        manager_token = std::get<Joined>(sessions->join(code, "manager")).manager_token;
    }
    ~World() { std::filesystem::remove_all(dir); }
};

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty: it would match at every position and the loop
// would not end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    // The input selects by index, so reordering or inserting routes changes what saved inputs
    // exercise.
    static const char* const routes[] = {
        "/shutdown/session/create", "/shutdown/session/refresh-code", "/shutdown/session/toggle",
        "/shutdown/session/delay",  "/shutdown/session/status",       "/shutdown/consume",
        "/api/manager/join",        "/api/manager/session",           "/api/manager/shutdown",
        "/api/manager/leave",       "/healthz",                       "/",
    };
    if (size < 2) return 0;
    HttpRequest request;
    request.method = (data[0] & 1) ? "POST" : "GET";
    // For example, a first byte of 13 is odd, so POST, and 13 >> 1 = 6 picks /api/manager/join.
    request.path = routes[(data[0] >> 1) % std::size(routes)];
    std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
    // Filled in before the query, cookie and forwarded header are cut from the body, so those can
    // carry live values too.
    replace_all(body, "{T}", world.streamer_token);
    replace_all(body, "{M}", world.manager_token);
    replace_all(body, "{C}", world.code);
    // The second byte chooses what travels outside the body.
    if (data[1] & 1) request.query = "streamer_token=" + body.substr(0, 64);
    if (data[1] & 2) request.headers.emplace_back("authorization", "Bearer " + world.manager_token);
    if (data[1] & 4) request.headers.emplace_back("cookie", "vantrel_manager=" + body.substr(0, 80));
    if (data[1] & 8) request.headers.emplace_back("x-forwarded-for", body.substr(0, 100));
    if (data[1] & 16) request.headers.emplace_back("origin", "http://svc");
    request.headers.emplace_back("host", "svc");
    request.target = request.path + (request.query.empty() ? "" : "?" + request.query);
    request.body = std::move(body);
    request.peer = (data[1] & 32) ? "127.0.0.1" : "192.0.2.1";
    world.now += data[1] >> 6;

    const HttpResponse response = world.api->handle(request);
    FUZZ_CHECK(response.status >= 200 && response.status <= 599);
    if (response.status >= 400) {
        // With exceptions off, malformed JSON yields a discarded value, which then fails the
        // is_object check.
        const Json answer = Json::parse(response.body, nullptr, false);
        FUZZ_CHECK(answer.is_object());
        FUZZ_CHECK(answer.contains("detail") && answer["detail"].is_string() &&
                   !answer["detail"].get<std::string>().empty());
    }
    for (const auto& [name, value] : response.headers)
        FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos);
    return 0;
}
