#pragma once
// An in-process transport for unit tests of the stack and the device model:
// what is written goes to a responder, what it answers becomes readable.
// Each queued chunk is handed out by a separate Read, as separate arrivals.

#include "u_CommInterface.h"

#include <QList>
#include <functional>
#include <mutex>

class TLoopbackInterface : public TCommunicationInterface {
public:
    using Responder = std::function<QByteArray(const QByteArray& written)>;

    bool GetActive() override { return active_; }
    bool Open() override {
        TCommunicationInterface::Open();
        active_ = true;
        return true;
    }
    bool Close() override {
        active_ = false;
        return true;
    }
    int Write(const QByteArray& data) override {
        LogSent(data);
        QByteArray answer;
        {
            std::lock_guard g(m_);
            written_.append(data);
        }
        if (responder_) answer = responder_(data);
        if (!answer.isEmpty()) Inject(answer);
        return int(data.size());
    }
    void Read(QByteArray& data) override {
        std::lock_guard g(m_);
        data = chunks_.isEmpty() ? QByteArray() : chunks_.takeFirst();
        LogReceived(data);
    }
    int InCount() override {
        std::lock_guard g(m_);
        return chunks_.isEmpty() ? 0 : int(chunks_.first().size());
    }
    QString GetName() override { return QStringLiteral("LOOP"); }

    // Makes bytes readable as one arrival.
    void Inject(const QByteArray& bytes) {
        {
            std::lock_guard g(m_);
            chunks_.append(bytes);
        }
        SignalDataArrived();
    }
    void RaiseDataReceived() { DoDataReceived(); }
    void RaiseClosed() { DoClosed(); }
    void SetResponder(Responder r) { responder_ = std::move(r); }
    QList<QByteArray> Written() {
        std::lock_guard g(m_);
        return written_;
    }
    void ClearWritten() {
        std::lock_guard g(m_);
        written_.clear();
    }

private:
    std::mutex m_; // guards chunks_ and written_
    QList<QByteArray> chunks_;
    QList<QByteArray> written_;
    Responder responder_;
    std::atomic<bool> active_{false};
};
