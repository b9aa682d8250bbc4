#include "support/notice_watcher.h"

#include <QAbstractButton>
#include <QApplication>

NoticeWatcher::NoticeWatcher(Mode mode) : m_mode(mode)
{
    m_timer.setInterval(2);
    connect(&m_timer, &QTimer::timeout, this, &NoticeWatcher::poll);
    m_timer.start();
}

QStringList NoticeWatcher::texts() const
{
    QStringList result;
    for (const auto &notice : seen)
        result << notice.text;
    return result;
}

void NoticeWatcher::dismiss()
{
    if (m_open) {
        if (auto *ok = m_open->button(QMessageBox::Ok))
            ok->click();
        else
            m_open->accept();
    }
}

void NoticeWatcher::poll()
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    if (!box || !box->isVisible())
        return;
    if (box != m_open) {
        m_open = box;
        seen.append({box->windowTitle(), box->text(), box->icon(), box->buttons().size(),
                     box->textFormat()});
        if (whileOpen)
            whileOpen();
    }
    if (m_mode == DismissAtOnce)
        dismiss();
}
