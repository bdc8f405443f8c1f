// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "api/client_address.h"
#include "api/client_installer.h"
#include "api/json_body.h"
#include "api/rate_limiter.h"
#include "api/store_health.h"
#include "core/session_service.h"
#include "core/shared_bucket.h"
#include "http/http_types.h"

#include <memory>

namespace vantrel::service {

struct ApiSettings {
    TrustedProxies proxies;
    // Join attempts per client address: taken before the code is checked, given back when it
    // was right, so that guessing pays and a manager's one join does not.
    RateLimiter::Settings joins_per_address{10, 10};
    // Wrong codes from everyone together: the bound on guessing from many addresses.
    RateLimiter::Settings failed_joins_global{30, 60};
    // Where that budget is kept when several instances share one database, so that it
    // bounds them all together; none: in this process's memory.
    std::shared_ptr<SharedBucket> failed_joins_shared;
    // Every request per client address (a client polls every 3 s); capacity 0: no limit.
    RateLimiter::Settings requests_per_address{600, 60.0 * 3600};
    // New sessions per client address: a studio's hundred streamers behind one address all
    // start at once, while one address adds at most a few megabytes of sessions a day.
    // Only a session made is paid for; capacity 0: no limit.
    RateLimiter::Settings creates_per_address{120, 120};
    // The free-disk floor for creates, and what /healthz checks and logs.
    StoreHealth::Settings store_health;
    // The line that installs a client talking to this service, shown on the page: the
    // client's installer of this version with this public URL (empty: not set, so no line).
    std::string public_url;
    std::string client_version;
    // The installer offered for download; none: no download, and the page is told which
    // setting is missing.
    std::shared_ptr<ClientInstaller> client_installer;
};

// HTTP routing: reads each request, applies the limits and hands it to the session rules.
class ServiceApi {
public:
    ServiceApi(SessionService& sessions, SessionStore& store, Clock clock, ApiSettings settings);

    HttpResponse handle(const HttpRequest& request);

    // One request on its way through, with what was learnt of its client.
    struct Call;

private:
    HttpResponse route(Call& call);
    HttpResponse health(Call& call);
    HttpResponse create(Call& call, const Json& body);
    bool same_origin(const Call& call) const;
    HttpResponse streamer(Call& call, std::string_view action);
    HttpResponse manager(Call& call, std::string_view action);
    HttpResponse join(Call& call);
    HttpResponse client_install();
    HttpResponse download(Call& call);
    HttpResponse page(Call& call);

    SessionService& sessions_;
    SessionStore& store_;
    Clock clock_;
    ApiSettings settings_;
    RateLimiter joins_per_address_;
    RateLimiter failed_joins_;
    RateLimiter requests_per_address_;
    RateLimiter creates_per_address_;
    StoreHealth health_;
    // The origin a browser gives our own page at --public-url: empty when that is not set.
    std::string public_origin_;
};

}  // namespace vantrel::service
