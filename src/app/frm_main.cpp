#include "app/frm_main.h"

#include "app/notice.h"
#include "app/texts.h"
#include "link/port_text.h"
#include "protocol/frames.h"
#include "protocol_qt/protocol_qt.h"
#include "ui_frm_main.h"

using namespace Qt::StringLiterals;
using namespace vk37::link;
using protocol::qt::bytesOf;
using protocol::qt::fromText;
using protocol::qt::toText;
using protocol::qt::wireBytes;

namespace {

// What a screen reader calls a text box: the caption of the label that names it.
QString nameFrom(const QLabel *label)
{
    QString caption = label->text();
    if (caption.endsWith(u':'))
        caption.chop(1);
    return caption;
}

} // namespace

FrmMain::FrmMain(QWidget *parent) : QWidget(parent), ui(std::make_unique<Ui::FrmMain>())
{
    ui->setupUi(this);
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setWindowIcon(QIcon(u":/window_icon.xpm"_s));

    ui->TxtSendNum->setAccessibleName(nameFrom(ui->Label1));
    ui->TxtSendInfo->setAccessibleName(nameFrom(ui->Label2));
    ui->TxtIP->setAccessibleName(nameFrom(ui->Label4));
    ui->TxtRemotePort->setAccessibleName(nameFrom(ui->Label6));
    ui->TxtLocalPort->setAccessibleName(nameFrom(ui->Label7));
    ui->TxtRecvInfo->setAccessibleName(ui->FrameRecv->title());

    bindEvents();
    Form_Load();
    ui->TxtSendNum->setFocus();
}

FrmMain::~FrmMain() = default;

// One line per handled pair of control and event.
void FrmMain::bindEvents()
{
    connect(ui->TxtSendInfo, &TextBox::Change, this, &FrmMain::TxtSendInfo_Change);
    connect(ui->CmdSend, &QPushButton::clicked, this, &FrmMain::CmdSend_Click);
    connect(ui->CmdStart, &QPushButton::clicked, this, &FrmMain::CmdStart_Click);
    connect(ui->OptTCP, &QRadioButton::clicked, this, &FrmMain::OptTCP_Click);
    connect(ui->OptUDP, &QRadioButton::clicked, this, &FrmMain::OptUDP_Click);
    connect(&Winsock1, &Winsock::Connected, this, &FrmMain::Winsock1_Connect);
    connect(&Winsock1, &Winsock::Error, this, &FrmMain::Winsock1_Error);
    connect(&Winsock1, &Winsock::DataArrival, this, &FrmMain::Winsock1_DataArrival);
    connect(&Winsock1, &Winsock::connectionClosed, this, &FrmMain::Winsock1_ConnectionClosed);
}

// ---- Start-up and the counter ---------------------------------------------------------------

void FrmMain::Form_Load()
{
    ShowLamp(1);
}

void FrmMain::TxtSendInfo_Change()
{
    ui->Label3->setText(QString::number(ui->TxtSendInfo->text().size()));
}

// ---- The outgoing queue ---------------------------------------------------------------------

void FrmMain::CmdSend_Click()
{
    const auto parts = protocol::splitMessage(toText(ui->TxtSendInfo->text()));
    if (!parts) {
        Notice(fromText(texts::MessageTooLong));
        return;
    }
    protocol::storeMessage(MsgParts, *parts);
    if (parts->size() > 1)
        Notice(texts::splitNotice(static_cast<qsizetype>(parts->size())));
    PartIndex = 0;
    if (const Refusal refused = SendPart(0))
        Notice(errors::userText(*refused));
}

Refusal FrmMain::SendPart(qint16 entry)
{
    if (m_closed)
        return std::nullopt; // closed while a notice was open: the message goes no further
    const QString number = ui->TxtSendNum->text();
    const QByteArray frame =
        wireBytes(protocol::sendFrame(toText(number), MsgParts[static_cast<std::size_t>(entry)]));

    const bool udpSelected = ui->OptUDP->isChecked();
    const SocketProtocol protocol = Winsock1.Protocol();
    const SocketState state = Winsock1.State();
    const bool linkUsable =
        (protocol == SocketProtocol::Udp && udpSelected) || state == SocketState::Connected;

    if (!linkUsable) {
        Notice(fromText(texts::LinkDown));
        return std::nullopt;
    }
    return Winsock1.SendData(frame);
}

// A next part that the socket refuses is told as the send action tells it; it stays stored,
// with PartIndex at it.
void FrmMain::AdvanceOnAcknowledgement()
{
    if (!protocol::advanceOnAcknowledgement(MsgParts, PartIndex))
        return;
    if (const Refusal refused = SendPart(PartIndex))
        Notice(errors::userText(*refused));
}

// ---- The receive handler --------------------------------------------------------------------

void FrmMain::Winsock1_DataArrival(qint32 /*bytesTotal*/)
{
    const QByteArray bytes = Winsock1.GetData();
    ui->TxtIP->setText(Winsock1.RemoteHostIP());
    ui->TxtRemotePort->setText(QString::number(Winsock1.RemotePort()));

    // Of a long read, only what the log can keep of it is decoded.
    const auto frames = protocol::decodeRead(
        protocol::decodeWireForNewest(bytesOf(bytes), ui->TxtRecvInfo->longestLineKept()));
    if (frames.empty())
        return; // a received SMS whose lengths do not read: nothing to log
    for (const protocol::DecodedFrame &frame : frames) {
        ui->TxtRecvInfo->appendLine(fromText(frame.line));
        if (frame.kind == protocol::FrameKind::Acknowledgement)
            AdvanceOnAcknowledgement();
    }
    ui->TxtRecvInfo->moveCaretToEnd();
}

// ---- The connection control -----------------------------------------------------------------

void FrmMain::CmdStart_Click()
{
    if (ui->OptTCP->isChecked()) {
        if (LinkInUse()) {
            CloseBranch(fromText(texts::CaptionConnect));
        } else {
            // A refusal, here or by Connect, comes back as the Error event.
            if (!AimAtModule(false))
                Winsock1.Connect();
            ui->CmdStart->setText(fromText(texts::CaptionDisconnect));
            ui->OptUDP->setEnabled(false);
        }
    }

    if (ui->OptUDP->isChecked()) {
        if (LinkInUse()) {
            CloseBranch(fromText(texts::CaptionOpenUdp));
        } else {
            Refusal refused = AimAtModule(true);
            if (!refused)
                refused = Winsock1.Bind(); // a refusal comes back as the Error event
            ui->CmdStart->setText(fromText(texts::CaptionCloseUdp));
            ui->OptTCP->setEnabled(false);
            if (!refused)
                ShowLamp(2);
        }
    }
}

// Anything but closed, or closed by the module: a press then ends what is under way.
bool FrmMain::LinkInUse() const
{
    const SocketState state = Winsock1.State();
    return state != SocketState::Closed && state != SocketState::PeerClosed;
}

void FrmMain::CloseBranch(const QString &idleCaption)
{
    Winsock1.Close();
    ShowLamp(1);
    ui->CmdStart->setText(idleCaption);
    ui->OptTCP->setEnabled(true);
    ui->OptUDP->setEnabled(true);
}

// The first steps of opening in either mode: a closed socket aimed at what the fields hold, the
// local port too in UDP. A port text that is not a number is refused as a port out of range is,
// and then nothing is connected or bound: a typing slip never opens some other port.
Refusal FrmMain::AimAtModule(bool withLocalPort)
{
    Winsock1.Close();
    Winsock1.setRemoteHost(ui->TxtIP->text());
    const QString remoteText = ui->TxtRemotePort->text();
    const auto remotePort = portFromText(remoteText);
    if (!remotePort)
        return Winsock1.refuse(errors::invalidPortText(remoteText, 1));
    Winsock1.setRemotePort(*remotePort);
    if (withLocalPort) {
        const QString localText = ui->TxtLocalPort->text();
        const auto localPort = portFromText(localText);
        if (!localPort)
            return Winsock1.refuse(errors::invalidPortText(localText, 0));
        Winsock1.setLocalPort(*localPort);
    }
    return std::nullopt;
}

void FrmMain::OptTCP_Click()
{
    ui->CmdStart->setText(fromText(texts::CaptionConnect));
    if (Winsock1.Protocol() != SocketProtocol::Tcp)
        Winsock1.setProtocol(SocketProtocol::Tcp); // a refusal comes back as the Error event
}

void FrmMain::OptUDP_Click()
{
    ui->CmdStart->setText(fromText(texts::CaptionOpenUdp));
    if (Winsock1.Protocol() != SocketProtocol::Udp)
        Winsock1.setProtocol(SocketProtocol::Udp); // a refusal comes back as the Error event
}

void FrmMain::Winsock1_Connect()
{
    ShowLamp(2);
    ui->CmdStart->setText(fromText(texts::CaptionDisconnect));
}

void FrmMain::Winsock1_Error(qint16 number, const QString &description)
{
    Notice(errors::userText({number, description}));
}

// The module closed the connection: the link is no longer up, whatever the caption says.
void FrmMain::Winsock1_ConnectionClosed()
{
    ShowLamp(1);
}

// ---- Shared helpers -------------------------------------------------------------------------

void FrmMain::ShowLamp(int image)
{
    ui->PicState->setPixmap(ImageList1.ListImage(image));
    ui->PicState->setAccessibleName(fromText(image == 2 ? texts::LampOn : texts::LampOff));
}

// Closing the window ends the link and whatever a handler still had in hand: nothing more is
// sent and no notice opens over a window that is gone.
void FrmMain::closeEvent(QCloseEvent *event)
{
    m_closed = true;
    Winsock1.Close();
    QWidget::closeEvent(event);
}

void FrmMain::showEvent(QShowEvent *event)
{
    m_closed = false;
    QWidget::showEvent(event);
}

// Socket events that arrive while the notice is open wait until it is dismissed.
void FrmMain::Notice(const QString &text)
{
    if (m_closed)
        return;
    const auto hold = Winsock1.holdEvents();
    showNotice(this, text);
}
