#pragma once

// Drives the real window as a user would, reaching its controls by their names, with the one
// notice watcher of the test: a notice the test did not expect fails it at once.

#include "app/frm_main.h"
#include "app/receive_log.h"
#include "app/text_box.h"
#include "support/notice_watcher.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <functional>
#include <memory>
#include <source_location>
#include <type_traits>
#include <vector>

class TcpPeer;

class WindowDriver
{
public:
    using Where = std::source_location; // the test's line that names a control

    WindowDriver();        // the window, shown
    NoticeWatcher notices; // made before the window and gone after it
    FrmMain window;

    // The window's control of that name and type. A name the window does not have fails the
    // test there, naming it; the test then goes on with a stand-in outside the window, so that
    // it ends as a failure, not a crash.
    template <class T> T *get(const char *name, Where at = Where::current()) const
    {
        if (auto *control = window.findChild<T *>(QString::fromLatin1(name)))
            return control;
        failNoControl(T::staticMetaObject.className(), name, at);
        using Made = std::conditional_t<std::is_abstract_v<T>, QPushButton, T>;
        auto made = std::make_unique<Made>();
        T *standIn = made.get();
        m_standIns.push_back(std::move(made));
        return standIn;
    }
    QLineEdit *field(const char *name, Where at = Where::current()) const
    {
        return get<QLineEdit>(name, at);
    }
    TextBox *box(const char *name, Where at = Where::current()) const
    {
        return get<TextBox>(name, at);
    }
    QAbstractButton *button(const char *name, Where at = Where::current()) const
    {
        return get<QAbstractButton>(name, at);
    }
    ReceiveLog *receiveLog(Where at = Where::current()) const
    {
        return get<ReceiveLog>("TxtRecvInfo", at);
    }

    void setField(const char *name, const QString &text, Where at = Where::current()) const
    {
        field(name, at)->setText(text);
    }
    // A left click where a user would put the mouse: the middle of a push button, the
    // indicator of an option button.
    void click(const char *name, Where at = Where::current()) const;
    QString caption() const { return button("CmdStart")->text(); }
    QString log() const { return receiveLog()->text(); }
    bool lampOn() const;
    bool lampOff() const;
    // The entries of MsgParts, all ten.
    QStringList entries() const;

    // Types `text` into the message box and presses the send button.
    void send(const QString &text) const;

    // Waits until `done` holds; false after `timeoutMs`, or at once when a notice the test did
    // not expect has opened or the test has failed already.
    bool waitFor(const std::function<bool()> &done, int timeoutMs = 5000) const;

    // Points the window at 127.0.0.1 and `port` (every test does so before it presses).
    void aimAtLoopback(quint16 remotePort) const;
    // TCP mode: presses the connection button and waits until the peer has the connection.
    bool connectTo(TcpPeer &peer) const;
    // UDP mode: selects UDP, aims at `remotePort` on 127.0.0.1, binds `localPort`.
    bool openUdp(quint16 localPort, quint16 remotePort) const;

private:
    static void failNoControl(const char *type, const char *name, Where at);
    mutable std::vector<std::unique_ptr<QWidget>> m_standIns;
};
