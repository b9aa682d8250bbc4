#pragma once

#include "app/image_list.h"
#include "link/winsock.h"
#include "protocol/outgoing.h"

#include <QWidget>

#include <memory>

namespace Ui {
class FrmMain;
}

// The program's one window. It owns every control, the socket Winsock1, the image list and the
// outgoing queue; all the work is its event handlers, bound in bindEvents().
class FrmMain : public QWidget
{
    Q_OBJECT

public:
    explicit FrmMain(QWidget *parent = nullptr);
    ~FrmMain() override;

    // For inspection by tests; the window alone changes them.
    const protocol::PartTable &msgParts() const { return MsgParts; }
    qint16 partIndex() const { return PartIndex; }
    vk37::link::Winsock &winsock() { return Winsock1; }
    const vk37::link::Winsock &winsock() const { return Winsock1; }

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void bindEvents();

    // Handlers.
    void Form_Load();
    void TxtSendInfo_Change();
    void CmdSend_Click();
    void CmdStart_Click();
    void OptTCP_Click();
    void OptUDP_Click();
    void Winsock1_Connect();
    void Winsock1_Error(qint16 number, const QString &description);
    void Winsock1_DataArrival(qint32 bytesTotal);
    void Winsock1_ConnectionClosed();

    // The connection button's branches.
    bool LinkInUse() const;
    void CloseBranch(const QString &idleCaption);
    vk37::link::Refusal AimAtModule(bool withLocalPort);

    // The outgoing queue.
    [[nodiscard]] vk37::link::Refusal SendPart(qint16 entry);
    void AdvanceOnAcknowledgement();

    void ShowLamp(int image);
    void Notice(const QString &text);

    std::unique_ptr<Ui::FrmMain> ui;
    vk37::link::Winsock Winsock1;
    ImageList ImageList1;
    protocol::PartTable MsgParts;
    qint16 PartIndex = 0;
    bool m_closed = false; // between closeEvent and the next show
};
