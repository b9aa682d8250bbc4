/*
 * Receives send frames over TCP and UDP, prints and answers them as the options tell, and sends
 * frames typed by hand. Both transports meet in frameArrived, and both kinds of outgoing frame
 * leave through sendTo. A Peer is a copied address, not a socket, so a delayed answer may outlast
 * its connection; sendTo therefore compares it with the present client. m_client and m_clientPeer
 * are set and cleared together. A TCP write can end the connection and run tcpClientLeft while
 * sendTo is still at work, so state has to be looked at again after it.
 */
#include "module-emulator/emulator.h"

#include "link/address_text.h"
#include "module-emulator/answers.h"
#include "module-emulator/commands.h"
#include "module-emulator/printing.h"
#include "module-emulator/quoting.h"
#include "protocol/module_frames.h"
#include "protocol_qt/protocol_qt.h"

#include <QNetworkDatagram>
#include <QTcpSocket>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace emulator {

namespace {

using protocol::qt::fromText;
using protocol::qt::textOf;
using protocol::qt::wireBytes;
using vk37::link::endpoint;
using vk37::link::numericAddress;

QString byteCount(qsizetype count)
{
    return count == 1 ? u"1 byte"_s : u"%1 bytes"_s.arg(count);
}

} // namespace

ModuleEmulator::ModuleEmulator(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options))
{
    // Connected before start opens the sockets, so the first arrival already finds its handler.
    connect(&m_server, &QTcpServer::newConnection, this, &ModuleEmulator::tcpClientArrived);
    connect(&m_udp, &QUdpSocket::readyRead, this, &ModuleEmulator::datagramsArrived);
}

// The client socket belongs to the server and tells of its closing as the server goes: by then
// nothing of this object may hear it.
ModuleEmulator::~ModuleEmulator()
{
    if (m_client)
        m_client->disconnect(this);
}

bool ModuleEmulator::start(QString *error)
{
    const QString where = endpoint(m_options.listen, m_options.tcpPort);
    if (!m_server.listen(m_options.listen, m_options.tcpPort)) {
        *error = u"cannot listen on TCP %1: %2"_s.arg(where, m_server.errorString());
        return false;
    }
    // DontShareAddress takes the port for this socket alone, so a second program that wants it
    // gets an error instead of a share of the datagrams.
    if (!m_udp.bind(m_options.listen, m_options.udpPort, QAbstractSocket::DontShareAddress)) {
        *error = u"cannot open UDP %1: %2"_s.arg(endpoint(m_options.listen, m_options.udpPort),
                                                 m_udp.errorString());
        // The listener is already open at this point; left so, it would go on accepting clients
        // although start has returned false.
        m_server.close();
        return false;
    }
    // The ports are asked of the sockets, not of the options: when port 0 was requested, the line
    // shows the one the system chose.
    print(u"listening on %1: TCP port %2, UDP port %3; type help for the commands"_s
              .arg(numericAddress(m_options.listen))
              .arg(tcpPort())
              .arg(udpPort()));
    return true;
}

// ---- Frames from the client ---------------------------------------------------------------

void ModuleEmulator::tcpClientArrived()
{
    // One signal can stand for several waiting connections, so they are taken until none is left.
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        const Peer peer{Transport::Tcp, socket->peerAddress(), socket->peerPort()};
        if (m_client) {
            print(u"%1 turned away: one TCP client at a time, and %2 is connected"_s.arg(
                name(peer), name(*m_clientPeer)));
            // Connected before disconnectFromHost, which can emit disconnected at once when
            // nothing is waiting to be written. The socket then deletes itself, and nothing it
            // sends reaches frameArrived.
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            socket->disconnectFromHost();
            continue;
        }
        m_client = socket;
        m_clientPeer = peer;
        // A new client becomes the target of hand-typed frames before it has sent anything, ahead
        // of a UDP sender heard earlier.
        m_spokeLast = Transport::Tcp;
        print(u"%1 connected"_s.arg(name(peer)));
        // The peer is the lambda's own copy: answering may end the connection, and with it
        // m_clientPeer, while the answer is still being reported.
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, peer] {
            m_spokeLast = Transport::Tcp;
            // Like the client, the module takes what one read gives as one frame.
            frameArrived(peer, socket->readAll());
        });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { tcpClientLeft(socket); });
    }
}

void ModuleEmulator::tcpClientLeft(QTcpSocket *socket)
{
    if (socket != m_client)
        return;
    // A write that ends the connection is reported by sendTo, as a reset.
    if (!m_writing)
        print(u"%1 disconnected"_s.arg(name(*m_clientPeer)));
    // Both are cleared so that the next connection is accepted. The socket goes through
    // deleteLater because this runs inside its own signal, perhaps underneath the flush in sendTo.
    m_client = nullptr;
    m_clientPeer.reset();
    socket->deleteLater();
}

void ModuleEmulator::datagramsArrived()
{
    // readyRead is not emitted again while datagrams lie unread, so one call has to empty the
    // queue.
    while (m_udp.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = m_udp.receiveDatagram();
        if (!datagram.isValid())
            break;
        const Peer peer{Transport::Udp, datagram.senderAddress(),
                        static_cast<quint16>(datagram.senderPort())};
        // Noted before the bytes are parsed, so a sender whose datagram is no send frame still
        // becomes the target for hand-typed frames.
        m_lastUdpPeer = peer;
        m_spokeLast = Transport::Udp;
        frameArrived(peer, datagram.data());
    }
}

void ModuleEmulator::frameArrived(const Peer &from, const QByteArray &bytes)
{
    const auto parts = protocol::parseSendFrame(textOf(bytes));
    if (!parts) {
        print(u"error: %1 sent %2 that %3 not a send frame: %4"_s.arg(
            name(from), byteCount(bytes.size()), bytes.size() == 1 ? u"is"_s : u"are"_s,
            bytes.isEmpty() ? u"(none)"_s : hexBytes(bytes)));
        return;
    }
    // Counted only after a good parse and over both transports together: a TCP part and then a UDP
    // part are #1 and #2. Bytes that are no send frame take no number, so they do not shift which
    // parts failEvery picks.
    const int partNumber = ++m_partsReceived;
    const QString text = fromText(parts->text);
    // One pass of arg(): a % in the number or the text is never taken for a place holder.
    print(u"%1 part #%2 to %3, %4 code units: %5%6%7"_s.arg(
        name(from), QString::number(partNumber), quoted(fromText(parts->number)),
        QString::number(text.size()), quoted(text),
        bytes.size() % 2 != 0 ? u" (an odd last byte dropped)"_s : QString(), bytesSuffix(bytes)));

    // Decided on arrival, not when the delay is over, so the reply depends on this part's number
    // and not on what comes in meanwhile.
    const Answer reply = answerFor(m_options.answers, partNumber);
    if (reply.kind == Answer::Kind::None) {
        print(u"%1 no answer to #%2 (silent)"_s.arg(name(from), QString::number(partNumber)));
        return;
    }
    if (m_options.answers.delayMs == 0) {
        sendAnswer(from, partNumber, reply);
        return;
    }
    // Everything is captured by copy, since from refers to an object of the caller that may be
    // gone when the timer fires. With this as the context, a timer still running is dropped along
    // with the emulator.
    QTimer::singleShot(m_options.answers.delayMs, this,
                       [this, from, partNumber, reply] { sendAnswer(from, partNumber, reply); });
}

void ModuleEmulator::sendAnswer(const Peer &to, int partNumber, const Answer &reply)
{
    const QByteArray bytes = wireBytes(answerFrame(reply));
    // sendTo prints its own error, so a failed answer gets that line and no "answered" line.
    if (sendTo(to, bytes)) {
        print(u"%1 answered #%2: %3%4"_s.arg(name(to), QString::number(partNumber), describe(reply),
                                             bytesSuffix(bytes)));
    }
}

// ---- Frames sent by hand ------------------------------------------------------------------

void ModuleEmulator::runCommand(QStringView line)
{
    const ParsedCommand parsed = parseCommand(line);
    if (const auto *error = std::get_if<CommandError>(&parsed)) {
        print(u"error: %1"_s.arg(error->message));
        return;
    }
    const Command &command = std::get<Command>(parsed);
    switch (command.kind) {
    case Command::Kind::Nothing:
        return;
    case Command::Kind::Help:
        // The help text ends in a line break; without SkipEmptyParts that would print an empty
        // line after it.
        for (const QString &helpLine : commandsHelp().split(u'\n', Qt::SkipEmptyParts))
            print(helpLine);
        return;
    case Command::Kind::Quit:
        print(u"quitting"_s);
        // This only asks for the end. The receiver of the signal stops the program, and this call
        // returns as usual.
        emit quitRequested();
        return;
    case Command::Kind::Sms: {
        // A time given with sms-at is passed on as typed; its form is not checked, so any text
        // within the length limit goes into the field.
        const QString time = command.time.value_or(smsTime(QDateTime::currentDateTime()));
        const auto frame = protocol::receivedSmsFrame(
            command.number.toStdU16String(), time.toStdU16String(), command.text.toStdU16String());
        if (!frame) {
            print(u"error: the number and the time take 99 characters at most"_s);
            return;
        }
        sendByHand(wireBytes(*frame),
                   u"received SMS from %1 at %2: %3"_s.arg(quoted(command.number), quoted(time),
                                                           quoted(command.text)),
                   m_options.hex);
        return;
    }
    case Command::Kind::Acknowledgement:
        sendByHand(wireBytes(protocol::acknowledgementFrame()),
                   describe({Answer::Kind::Acknowledgement, std::nullopt}), m_options.hex);
        return;
    case Command::Kind::Failure:
        // Built by answerFrame, so a failure sent by hand has the same bytes as an automatic one
        // with the same sub-code.
        sendByHand(wireBytes(answerFrame({Answer::Kind::Failure, command.subCode})),
                   describe({Answer::Kind::Failure, command.subCode}), m_options.hex);
        return;
    case Command::Kind::Raw:
        // The bytes go out as given, whether or not they form a frame. They are shown even without
        // the hex option, since "raw" alone would tell nothing about them.
        sendByHand(command.bytes, u"raw"_s, true);
        return;
    }
}

void ModuleEmulator::inputLineRefused(qsizetype limit)
{
    print(u"error: a command line longer than %1 bytes; it is skipped up to its line break"_s.arg(
        limit));
}

void ModuleEmulator::inputEnded()
{
    print(u"standard input closed: no more commands; parts are still answered"_s);
}

// The client that spoke last: the TCP client, or the sender of the last datagram.
std::optional<ModuleEmulator::Peer> ModuleEmulator::handTarget() const
{
    // A client that is closing is still in m_client until its disconnected signal, hence the look
    // at the state.
    const bool tcpUp = m_client && m_client->state() == QAbstractSocket::ConnectedState;
    if (m_spokeLast == Transport::Tcp && tcpUp)
        return m_clientPeer;
    // UDP knows no disconnecting, so the last sender stays a target from then on. It also steps in
    // when the TCP client spoke last but has left.
    if (m_lastUdpPeer)
        return m_lastUdpPeer;
    if (tcpUp)
        return m_clientPeer;
    return std::nullopt;
}

void ModuleEmulator::sendByHand(const QByteArray &bytes, const QString &what, bool showBytes)
{
    // A copy of the peer, so its name can still be printed after a send that ended the connection
    // and cleared m_clientPeer.
    const auto target = handTarget();
    if (!target) {
        print(u"error: nobody to send to yet: no TCP client is connected and no "
              "datagram has come in over UDP"_s);
        return;
    }
    if (sendTo(*target, bytes)) {
        print(u"%1 sent %2%3"_s.arg(name(*target), what,
                                    showBytes ? u" bytes: "_s + hexBytes(bytes) : QString()));
    }
}

bool ModuleEmulator::sendTo(const Peer &to, const QByteArray &bytes)
{
    if (to.transport == Transport::Udp) {
        // A failed write returns -1, which equals no size, so the one comparison covers errors
        // too.
        if (m_udp.writeDatagram(bytes, to.address, to.port) == bytes.size())
            return true;
        print(u"error: %1: the datagram did not go out: %2"_s.arg(name(to), m_udp.errorString()));
        return false;
    }
    // When a delayed answer falls due, its client may have left and another may have connected.
    // Address and port must both match, or the newcomer would get an answer to a part it never
    // sent.
    const bool sameClient = m_client && m_clientPeer && m_clientPeer->port == to.port &&
                            m_clientPeer->address == to.address;
    if (!sameClient || m_client->state() != QAbstractSocket::ConnectedState) {
        print(u"error: %1 has left; nothing sent"_s.arg(name(to)));
        return false;
    }
    // Copied first: a write that meets a reset ends the connection at once, and `to` may be
    // the peer that goes with it.
    const QString who = name(to);
    if (m_client->write(bytes) != bytes.size()) {
        print(u"error: %1: the bytes did not go out: %2"_s.arg(who, m_client->errorString()));
        return false;
    }
    // flush writes now instead of on return to the event loop, so a reset can show up here and
    // emit disconnected during the call. The flag keeps tcpClientLeft from printing its own line,
    // as the check below reports the loss; m_client is null by then if that handler has run.
    m_writing = true;
    m_client->flush();
    m_writing = false;
    if (!m_client || m_client->state() != QAbstractSocket::ConnectedState) {
        print(u"error: %1 reset the connection; the bytes did not go out"_s.arg(who));
        return false;
    }
    return true;
}

// ---- Printing -----------------------------------------------------------------------------

QString ModuleEmulator::name(const Peer &peer) const
{
    return (peer.transport == Transport::Tcp ? u"tcp "_s : u"udp "_s) +
           endpoint(peer.address, peer.port);
}

QString ModuleEmulator::bytesSuffix(const QByteArray &bytes) const
{
    // The suffix brings its own leading blank, so callers append it directly and nothing is left
    // over when hex is off.
    return m_options.hex ? u" bytes: "_s + hexBytes(bytes) : QString();
}

void ModuleEmulator::print(const QString &line)
{
    emit printed(line);
}

} // namespace emulator
