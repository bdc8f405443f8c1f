// SPDX-License-Identifier: Apache-2.0
#include "service/background.h"

#include <atomic>
#include <exception>
#include <thread>

namespace vantrel {
namespace {

std::atomic<int> g_in_flight{0};

struct Job {
    std::shared_ptr<UiMailbox> mailbox;
    WorkFn fn;
    std::function<void(const Outcome&)> deliver;
    std::function<void()> after_outcome;
};

void finish_job(Job& job, Outcome outcome) {
    job.mailbox->post([deliver = std::move(job.deliver), outcome = std::move(outcome)] { deliver(outcome); });
    job.mailbox->post(std::move(job.after_outcome));
    --g_in_flight;
}

void run_job(Job& job) {
    Outcome outcome;
    try {
        outcome.result = job.fn();
    } catch (const std::exception& e) {
        outcome.failure = e.what();
    } catch (...) {
        outcome.failure = "알 수 없는 오류";
    }
    finish_job(job, std::move(outcome));
}

}  // namespace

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
    // Owned by the thread once it runs; kept here until then, so that a thread that cannot
    // start still delivers a failure and the unlock instead of tearing the process down.
    auto job = std::make_shared<Job>(Job{std::move(mailbox), std::move(fn), std::move(deliver), std::move(after_outcome)});
    try {
        std::thread([job] { run_job(*job); }).detach();
    } catch (const std::exception& e) {
        Outcome outcome;
        outcome.failure = std::string("작업 스레드를 시작하지 못했습니다: ") + e.what();
        finish_job(*job, std::move(outcome));
    }
}

int background_calls_in_flight() { return g_in_flight.load(); }

}  // namespace vantrel
