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

#include <functional>

class TcpPeer;

class WindowDriver
{
public:
    WindowDriver();        // the window, shown
    NoticeWatcher notices; // made before the window and gone after it
    FrmMain window;

    template <class T> T *get(const char *name) const
    {
        auto *control = window.findChild<T *>(QString::fromLatin1(name));
        Q_ASSERT_X(control, "WindowDriver::get", name);
        return control;
    }
    QLineEdit *field(const char *name) const { return get<QLineEdit>(name); }
    TextBox *box(const char *name) const { return get<TextBox>(name); }
    ReceiveLog *receiveLog() const { return get<ReceiveLog>("TxtRecvInfo"); }
    QAbstractButton *button(const char *name) const { return get<QAbstractButton>(name); }

    void setField(const char *name, const QString &text) const { field(name)->setText(text); }
    // A left click where a user would put the mouse: the middle of a push button, the
    // indicator of an option button.
    void click(const char *name) const;
    QString caption() const { return button("CmdStart")->text(); }
    QString log() const { return receiveLog()->text(); }
    bool lampOn() const;
    bool lampOff() const;
    // The entries of MsgParts, all ten.
    QStringList entries() const;

    // Types `text` into the message box and presses the send button.
    void send(const QString &text) const;

    // Waits until `done` holds; false after `timeoutMs`, or at once when a notice the test did
    // not expect has opened.
    bool waitFor(const std::function<bool()> &done, int timeoutMs = 5000) const;

    // Points the window at 127.0.0.1 and `port` (every test does so before it presses).
    void aimAtLoopback(quint16 remotePort) const;
    // TCP mode: presses the connection button and waits until the peer has the connection.
    bool connectTo(TcpPeer &peer) const;
    // UDP mode: selects UDP, aims at `remotePort` on 127.0.0.1, binds `localPort`.
    bool openUdp(quint16 localPort, quint16 remotePort) const;
};
