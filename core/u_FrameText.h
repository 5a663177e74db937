#pragma once
// The frames of the line in words: one table of the instructions the program
// sends, what a request and its answer mean, and the faults a monitor shows.
// The traffic monitor window and `ralvo --trace` both print from here.

#include "u_TrafficTap.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <array>
#include <cstdint>

enum class TTrafficKind : uint8_t {
    Request,     // a frame the program sent
    Answer,      // the answer to a request sent before
    AutoMessage, // a message the module sent on its own
    OtherFrame,  // a valid frame that answers no request waiting (wrong signature or address)
    Timeout,     // no answer came in time
    Broken,      // a frame that failed validation (checksum, end byte)
    Noise,       // bytes that are no frame
};

// The groups a monitor filters by.
enum TTrafficGroup : uint8_t {
    tgRequests = 1,
    tgAnswers = 2,
    tgAutoMessages = 4,
    tgFaults = 8,
    tgAll = 15,
};
TTrafficGroup TrafficGroupOf(TTrafficKind kind);
inline bool IsTrafficFault(TTrafficKind kind) {
    return TrafficGroupOf(kind) == tgFaults;
}

// One line of a monitor, kept small: the texts are made when shown.
struct TTrafficLine {
    int64_t tickUs = 0; // steady clock
    TTrafficKind kind = TTrafficKind::Request;
    uint8_t reason = 0;      // Broken: the validation code
    bool hasRequest = false; // Answer, Timeout: the request is known
    uint8_t request = 0;     // its instruction
    QByteArray bytes;        // the frame or the dropped bytes; Timeout: the request frame
    QByteArray context;      // Answer: the request's data; AutoMessage: the input field known before
};

// Meanings in words (Czech, as the user reads them).
QString RequestMeaning(uint8_t instruction, const QByteArray& data);
QString AnswerMeaning(uint8_t instruction, const QByteArray& requestData, uint8_t ack,
                      const QByteArray& data);
// inputsBefore: the input field known before the message (empty: none).
QString AutoMessageMeaning(uint8_t code, const QByteArray& data, const QByteArray& inputsBefore);
QString FaultMeaning(TTrafficKind kind, uint8_t reason);
// The instructions the table knows.
QList<uint8_t> KnownInstructions();

// A line's columns after its time.
struct TTrafficColumns {
    QString direction, address, signature, instruction, meaning, hex;
    bool fault = false;
};
TTrafficColumns TrafficColumns(const TTrafficLine& line);
// Milliseconds since originUs with one decimal.
QString TrafficTimeText(const TTrafficLine& line, int64_t originUs);
// One line of text: the time and the columns, separated by tabs.
QString TrafficLineText(const TTrafficLine& line, int64_t originUs);
QString TrafficHeaderText();

// Turns what a stack reports into lines: answers are told from frames for
// another request by the signatures of the requests still waiting, and an
// automatic message is compared with the inputs known before it.
// Not thread-safe: one caller at a time.
class TTrafficDecoder {
public:
    TTrafficLine Decode(const TTrafficEvent& event);

private:
    struct TWaiting {
        bool waiting = false;
        uint8_t address = 0;
        uint8_t instruction = 0;
        QByteArray data;
    };
    std::array<TWaiting, 256> waiting_; // by signature
    QByteArray inputs_;                 // the last input field seen
};
