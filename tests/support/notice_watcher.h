#pragma once

// Watches for the program's notices while a test drives the window. A test says which notices
// it expects, in their order; each one is recorded and, once `whileOpen` has run, dismissed as a
// user would press OK. Any other notice fails the test at once with its text and is dismissed
// too, so a test never waits in a notice nobody will close.

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <functional>

struct SeenNotice {
    QString title;
    QString text;
    QMessageBox::Icon icon;
    QList<QAbstractButton *>::size_type buttonCount;
    Qt::TextFormat textFormat;
    QString buttonText;  // of the first button
    bool buttonIconNull; // the first button shows no picture
    bool iconPixmapNull; // the box shows no picture
    bool expected;
};

class NoticeWatcher : public QObject
{
    Q_OBJECT

public:
    // Watches from now until it goes. The watcher made last takes the notices while it lives.
    NoticeWatcher();
    ~NoticeWatcher() override;

    // The next notices the test expects, in this order.
    void expect(const QString &text, int times = 1);
    void expect(const QStringList &texts);
    QStringList stillExpected() const { return m_expected; }

    QList<SeenNotice> seen; // every notice that opened, expected or not
    QStringList texts() const;
    QStringList unexpected() const;

    bool isOpen() const { return !m_open.isNull(); }
    // Presses OK on the notice that is open now.
    void dismiss();

    // Runs inside an expected notice's own event loop while it is open: the code that opened it
    // is blocked until it closes, so what must happen meanwhile goes here. The notice is
    // dismissed when it returns, if it has not been dismissed already.
    std::function<void()> whileOpen;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void handle(const QPointer<QMessageBox> &box);

    QStringList m_expected;
    QPointer<QMessageBox> m_open;
};
