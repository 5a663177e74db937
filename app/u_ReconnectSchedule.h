#pragma once
// When a device window tries its lost link again: after 1 s, 2 s, 5 s and
// 10 s, then every 10 s. The window makes the attempts (on its link thread);
// the schedule says when, numbers them and lets only one run at a time.

#include <QObject>
#include <QTimer>
#include <functional>
#include <vector>

class TReconnectSchedule : public QObject {
public:
    // attempt starts attempt number n; the window reports its end with AttemptDone.
    using TAttempt = std::function<void(int n)>;
    TReconnectSchedule(QObject* parent, TAttempt attempt);

    // The link was lost: attempts follow one another until Stop (a running schedule goes on as it is).
    void Start();
    // The link is back or no more attempts are wanted; an attempt in flight still reports its end.
    void Stop();
    // A new link: Stop, and an attempt on the old one is no longer waited for.
    void Reset();
    // The user's attempt, at once; false while one is in flight. A running schedule counts on from it.
    bool AttemptNow();
    // The attempt in flight ended: back stops the schedule, a failure waits for the next one.
    void AttemptDone(bool back);

    bool Running() const { return running_; }
    bool AttemptInFlight() const { return inFlight_; }
    int Attempts() const { return attempts_; }

    // The wait before attempt n (from 1): the list's entry, past its end the last one.
    static int DelayBefore(int n);
    // Tests shorten the waits; an empty list restores 1, 2, 5 and 10 s.
    static void SetDelays(std::vector<int> delaysMs);

private:
    void Fire();

    TAttempt attempt_;
    QTimer timer_;
    bool running_ = false;
    bool inFlight_ = false;
    int attempts_ = 0; // since the link was last lost or back
};
