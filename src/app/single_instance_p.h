// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the one-copy check's two platform halves share with each other and with
// single_instance.cpp: the lines said on the connection and how long each side waits.

#include <QString>

namespace vantrel {

// What a later start says, and what the running copy answers once its window is up.
constexpr char kRaiseRequest[] = "raise\n";
constexpr char kShownAnswer[] = "shown\n";
// Longer lines are no request of ours: the connection is dropped unread.
constexpr qint64 kMaxLineBytes = 64;
// A later start that connects and says nothing is dropped after this.
constexpr int kSilentClientMs = 2000;
// How long a later start waits for the running copy: connecting is immediate on Linux; a
// busy pipe on Windows waits for a free instance.
constexpr int kConnectWaitMs = 1000;
// The running copy may be holding its window while a shutdown is carried out; after this the
// later start ends all the same, without the answer.
constexpr int kAnswerWaitMs = 3000;
// Two starts at the same moment wait for each other's claim at most this long.
constexpr int kClaimWaitMs = 3000;

inline const QString kNotOursText =
    QStringLiteral("다른 프로그램이 이 이름으로 답했어 (우리 프로그램의 답이 아님)");

}  // namespace vantrel
