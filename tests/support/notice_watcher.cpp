#include "support/notice_watcher.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Set on a notice by the watcher that takes it, so that older watchers leave it alone.
constexpr char TakenBy[] = "vk37TestNoticeTaken";

QString quoted(const QStringList &texts)
{
    if (texts.isEmpty())
        return u"none"_s;
    return QLatin1Char('"') + texts.join(u"\", \""_s) + QLatin1Char('"');
}

} // namespace

NoticeWatcher::NoticeWatcher()
{
    qApp->installEventFilter(this); // the newest filter sees every event first
}

NoticeWatcher::~NoticeWatcher()
{
    qApp->removeEventFilter(this);
}

void NoticeWatcher::expect(const QString &text, int times)
{
    for (int i = 0; i < times; ++i)
        m_expected << text;
}

void NoticeWatcher::expect(const QStringList &texts)
{
    m_expected << texts;
}

QStringList NoticeWatcher::texts() const
{
    QStringList result;
    for (const auto &notice : seen)
        result << notice.text;
    return result;
}

QStringList NoticeWatcher::unexpected() const
{
    QStringList result;
    for (const auto &notice : seen) {
        if (!notice.expected)
            result << notice.text;
    }
    return result;
}

void NoticeWatcher::dismiss()
{
    if (!m_open)
        return;
    if (auto *ok = m_open->button(QMessageBox::Ok))
        ok->click();
    else
        m_open->reject();
}

bool NoticeWatcher::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Show) {
        auto *box = qobject_cast<QMessageBox *>(watched);
        if (box && !box->property(TakenBy).toBool()) {
            box->setProperty(TakenBy, true);
            // Handled from inside the notice's own event loop, once it runs: closing a dialog
            // before its exec() has started its loop would leave that loop running for ever.
            QMetaObject::invokeMethod(
                this, [this, guarded = QPointer<QMessageBox>(box)] { handle(guarded); },
                Qt::QueuedConnection);
        }
    }
    return QObject::eventFilter(watched, event);
}

void NoticeWatcher::handle(const QPointer<QMessageBox> &box)
{
    if (!box || !box->isVisible())
        return;
    m_open = box;
    QAbstractButton *first = box->buttons().value(0);
    const bool expected = !m_expected.isEmpty() && m_expected.front() == box->text();
    seen.append({box->windowTitle(), box->text(), box->icon(), box->buttons().size(),
                 box->textFormat(), first ? first->text() : QString(),
                 first ? first->icon().isNull() : true, box->iconPixmap().isNull(), expected});
    if (expected) {
        m_expected.removeFirst();
        if (whileOpen)
            whileOpen();
    } else {
        QTest::qFail(qPrintable(u"unexpected notice \"%1\" (expected next: %2)"_s.arg(
                         box->text(), quoted(m_expected))),
                     __FILE__, __LINE__);
    }
    dismiss();
    m_open = nullptr;
}
