#pragma once
// The small progress window shown while a module's description is loaded: a
// picture and one line of text, on top of its owner. One at a time.

#include <QString>
#include <QWidget>

class QLabel;

class TfRcvInfoBar : public QWidget {
    Q_OBJECT
public:
    static inline const char* kDefaultCaption = "Stahování informací o Ralvu ...";

    // Creates the window when there is none (owner: `owner`, else none), sets the
    // text and caption, picks the picture (0 or 1; other values keep it), shows it
    // and paints it at once so that it stays readable during a long load.
    static void ShowInfoBar(const QString& text, QWidget* owner = nullptr, int icon = 0,
                            const QString& caption = QString::fromUtf8(kDefaultCaption));
    // Closes and frees the window when it exists.
    static void HideInfoBar();
    // The one window, or nullptr.
    static TfRcvInfoBar* Instance();

    QLabel* Image1 = nullptr;
    QLabel* Image2 = nullptr;
    QLabel* lblCaption = nullptr;

private:
    explicit TfRcvInfoBar(QWidget* owner);
    ~TfRcvInfoBar() override;
    void CenterOnOwner();
};
