#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

class QLocalSocket;

namespace vantrel {

// The local socket's name for a user: the same for every start by that user, different for
// another user. On Linux Qt makes it a socket file in the temporary folder; on Windows a
// named pipe.
QString instance_name(const QString& user, const QString& home);
// The user part of that name for a user name: on Windows with the sign-in session, since pipe
// names are machine-wide and one copy is meant per sign-in.
QString instance_user(const QString& user_name);
// The name for the user running this program.
QString instance_name();

// One running copy per user. The first start listens on the user's local socket; a later one
// finds it answering there, asks it to bring its window to the front, and ends. Two clients of
// one streamer would each start a session, poll and schedule the shutdown.
class SingleInstance final : public QObject {
    Q_OBJECT
public:
    enum class Claim {
        First,             // this copy runs and answers later starts
        RunningElsewhere,  // another copy answered: this one is to end
        Unguarded,         // the name could not be had: this copy runs all the same (failure())
    };

    explicit SingleInstance(QString name, QObject* parent = nullptr);
    ~SingleInstance() override;
    Q_DISABLE_COPY_MOVE(SingleInstance)

    // Takes the name, or hands over to the copy that holds it. A socket left behind by a
    // copy that crashed is taken over once nobody answers on it. Never prevents a start: a
    // name that cannot be had gives Unguarded.
    Claim claim();
    // After RunningElsewhere: whether the running copy said it brought its window up. It may
    // be busy (a shutdown being carried out holds it for a few seconds) and not answer in time.
    bool other_copy_answered() const { return other_answered_; }
    // After Unguarded: why.
    QString failure() const { return failure_; }
    // Stops answering and, on Linux, removes the socket file; for the moment the window goes,
    // before the process leaves without running destructors.
    void close();

signals:
    // A later start asked for the window; the reply goes out once the handlers have run.
    void raise_requested();

private:
    // Asks the running copy for its window; returns whether it said the window is up.
    bool hand_over_to(QLocalSocket& running);
    void on_connection();

    const QString name_;
    QLocalServer server_;
    bool other_answered_ = false;
    QString failure_;
};

}  // namespace vantrel
