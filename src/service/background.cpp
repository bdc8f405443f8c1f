#include "service/background.h"

#include "service/outside_text.h"

#include <atomic>
#include <exception>
#include <thread>

namespace vantrel {
namespace {
std::atomic<int> g_in_flight{0};
}

void UiMailbox::post(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    if (!target_) return;
    // Queued calls from one thread run in posting order on the target's thread;
    // Qt drops them if the target is deleted before they run.
    QMetaObject::invokeMethod(target_, std::move(callback), Qt::QueuedConnection);
}

void UiMailbox::close() {
    std::lock_guard lock(mutex_);
    target_ = nullptr;
}

void start_worker(std::shared_ptr<UiMailbox> mailbox, WorkFn fn,
                  std::function<void(const Outcome&)> deliver, std::function<void()> after_outcome) {
    ++g_in_flight;
    std::thread([mailbox = std::move(mailbox), fn = std::move(fn), deliver = std::move(deliver),
                 after_outcome = std::move(after_outcome)]() mutable {
        Outcome outcome;
        try {
            outcome.result = fn();
        } catch (const std::exception& e) {
            // Any failure text may quote outside input; it is shown, so it is bounded.
            outcome.failure = readable_excerpt(e.what());
        } catch (...) {
            outcome.failure = "알 수 없는 오류";
        }
        mailbox->post([deliver = std::move(deliver), outcome = std::move(outcome)] { deliver(outcome); });
        mailbox->post(std::move(after_outcome));
        --g_in_flight;
    }).detach();
}

int background_calls_in_flight() { return g_in_flight.load(); }

}  // namespace vantrel
