#pragma once

// Watches for the program's notices while a test drives the window: records each one and,
// unless told to hold it, presses its OK button as a user would.

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>

struct SeenNotice {
    QString title;
    QString text;
    QMessageBox::Icon icon;
    QList<QAbstractButton *>::size_type buttonCount;
    Qt::TextFormat textFormat;
};

class NoticeWatcher : public QObject
{
    Q_OBJECT

public:
    enum Mode { DismissAtOnce, HoldOpen };
    explicit NoticeWatcher(Mode mode = DismissAtOnce);

    QList<SeenNotice> seen;
    QStringList texts() const;

    void setMode(Mode mode) { m_mode = mode; }
    bool isOpen() const { return !m_open.isNull(); }
    // Presses OK on the notice that is open now.
    void dismiss();

    // Runs inside the notice's own event loop when a notice opens: the test's code that
    // opened it is blocked until the notice closes, so what must happen meanwhile goes here.
    std::function<void()> whileOpen;

private:
    void poll();

    Mode m_mode;
    QTimer m_timer;
    QPointer<QMessageBox> m_open;
};
