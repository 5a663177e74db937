#pragma once
// Errors raised to the edge of the program, where windows and the command-line
// tool show their message.

#include <QString>
#include <stdexcept>

class ERalvoError : public std::runtime_error {
public:
    explicit ERalvoError(const QString& message)
        : std::runtime_error(message.toStdString()), message_(message) {}
    const QString& Message() const { return message_; }

private:
    QString message_;
};

// A text that should have been a number or a Boolean.
class EConvertError : public ERalvoError {
public:
    using ERalvoError::ERalvoError;
};
