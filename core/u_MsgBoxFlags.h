#pragma once
// Message box flags, laid out like the classic box flags so that call sites read
// the same: one button set, one icon, one default button. Code without windows
// passes them on to whoever asks the user.

enum TMsgBoxFlag : unsigned {
    mbOk = 0x00,
    mbOkCancel = 0x01,
    mbAbortRetryIgnore = 0x02,
    mbYesNoCancel = 0x03,
    mbYesNo = 0x04,
    mbRetryCancel = 0x05,
    mbIconError = 0x10,
    mbIconQuestion = 0x20,
    mbIconWarning = 0x30,
    mbIconInformation = 0x40,
    mbDefButton2 = 0x100,
    mbDefButton3 = 0x200,
};
