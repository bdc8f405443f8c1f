// SPDX-License-Identifier: Apache-2.0
#include "app/streamer_app.h"

namespace vantrel {

bool StreamerApp::run_bg(WorkFn fn, DoneFn done) {
    if (busy || window_going()) return false;  // dropped, not queued; nothing goes out once closing
    busy = true;
    auto deliver = [this, done = std::move(done)](const Outcome& outcome) {
        if (window_going()) return;  // nothing is shown once the window goes
        // Nothing may throw through the event loop; the unlock that follows
        // is a callback of its own and runs regardless.
        try {
            if (done) {
                done(outcome);
            } else if (outcome.failed()) {
                show_error(QString::fromStdString(*outcome.failure));
            }
        } catch (...) {
        }
    };
    start_worker(mailbox_, std::move(fn), std::move(deliver), [this] { _unlock(); });
    return true;
}

void StreamerApp::_unlock() { busy = false; }

}  // namespace vantrel
