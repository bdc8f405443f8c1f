// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "service/http_json.h"

#include <QObject>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vantrel {

// What a completion handler receives: exactly one of the two is present.
struct Outcome {
    std::optional<Json> result;
    std::optional<std::string> failure;  // the failure's text

    bool failed() const { return failure.has_value(); }
};

using WorkFn = std::function<Json()>;
using DoneFn = std::function<void(const Outcome&)>;

// Lets worker threads post callbacks to a UI-thread object for as long as it
// is alive. Once closed, posts are dropped, so a worker that outlives the
// window delivers nothing and touches nothing that is gone.
class UiMailbox {
public:
    explicit UiMailbox(QObject* target) : target_(target) {}

    void post(std::function<void()> callback);
    void close();

private:
    std::mutex mutex_;
    QObject* target_;
};

// Runs fn on a detached worker thread (it never keeps the process alive)
// and posts to the mailbox, in this order, the outcome callback and then
// after_outcome. Whatever fn throws becomes the outcome's failure text.
void start_worker(std::shared_ptr<UiMailbox> mailbox, WorkFn fn,
                  std::function<void(const Outcome&)> deliver, std::function<void()> after_outcome);

// Workers started and not yet finished; the test runner waits for zero
// before it exits.
int background_calls_in_flight();

}  // namespace vantrel
