// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QObject>
#include <QString>

#include <memory>

namespace vantrel {

// The local socket's name for a user: the same for every start by that user, different for
// another user.
QString instance_name(const QString& user, const QString& home);
// The user part of that name for a user name: on Windows with the sign-in session, since pipe
// names are machine-wide and one copy is meant per sign-in.
QString instance_user(const QString& user_name);
// The name for the user running this program.
QString instance_name();
// Where a later start finds the running copy under `name`: on Linux a socket file inside a
// folder of the user's own (mode 0700) in the temporary folder; on Windows the path of a named
// pipe (\\.\pipe\<name>) that only the user may open.
QString instance_address(const QString& name);

// One running copy per user. The first start listens on the user's local socket; a later one
// finds it answering there, asks it to bring its window to the front, and ends. Two clients of
// one streamer would each start a session, poll and schedule the shutdown.
//
// The socket is the system's own, watched by the event loop: a Unix-domain socket on Linux, a
// named pipe on Windows. Qt's network module, and what it brings (on Linux Kerberos, libproxy,
// the resolver), would otherwise be loaded at every start for it.
class SingleInstance final : public QObject {
    Q_OBJECT
public:
    enum class Claim {
        First,             // this copy runs and answers later starts
        RunningElsewhere,  // another copy answered: this one is to end
        Unguarded,         // the name could not be had: this copy runs all the same (failure())
        NotOurs,           // something else holds the name (another user, another program) and
                           // does not hand over as we do: this copy runs all the same (failure())
    };

    explicit SingleInstance(QString name, QObject* parent = nullptr);
    ~SingleInstance() override;
    Q_DISABLE_COPY_MOVE(SingleInstance)

    // Takes the name, or hands over to the copy that holds it. A socket left behind by a
    // copy that crashed is taken over once nobody answers on it. Never prevents a start: a
    // name that cannot be had gives Unguarded, one held by something not ours NotOurs.
    Claim claim();
    // After RunningElsewhere: whether the running copy said it brought its window up. It may
    // be busy (a shutdown being carried out holds it for a few seconds) and not answer in time.
    bool other_copy_answered() const { return other_answered_; }
    // After Unguarded or NotOurs: why.
    QString failure() const { return failure_; }
    // Stops answering and, on Linux, removes the socket file; for the moment the window goes,
    // before the process leaves without running destructors.
    void close();

signals:
    // A later start asked for the window; the reply goes out once the handlers have run.
    void raise_requested();

private:
    class Listener;

    // The request, when a later start's line is one; answered once the handlers have run.
    bool answer_request(const QByteArray& line);
    // What the holder of the name said to our request: `ended` when it dropped the connection.
    Claim judge_answer(const QByteArray& answer, bool ended);

    const QString name_;
    std::unique_ptr<Listener> listener_;
    bool other_answered_ = false;
    QString failure_;
};

}  // namespace vantrel
