#pragma once

// The module's side of the link: a TCP listener that takes one client at a time and a UDP port,
// both where it is told. Every send frame that comes in gets one line and an answer; commands
// send frames by hand. Everything it has to say comes out as lines through `printed`.

#include "module-emulator/answers.h"
#include "module-emulator/options.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QStringView>
#include <QTcpServer>
#include <QUdpSocket>

#include <optional>

class QTcpSocket;

namespace emulator {

class ModuleEmulator : public QObject
{
    Q_OBJECT

public:
    explicit ModuleEmulator(Options options, QObject *parent = nullptr);
    ~ModuleEmulator() override;

    // Opens the TCP listener and the UDP port and prints where; false, with the reason, when
    // either cannot be had.
    bool start(QString *error);
    quint16 tcpPort() const { return m_server.serverPort(); }
    quint16 udpPort() const { return m_udp.localPort(); }
    int partsReceived() const { return m_partsReceived; }

    // One line of standard input.
    void runCommand(QStringView line);
    // A line of standard input longer than `limit` bytes, skipped up to its line break.
    void inputLineRefused(qsizetype limit);
    // Standard input has ended: frames are still answered, but no command will come.
    void inputEnded();

signals:
    void printed(const QString &line);
    void quitRequested();

private:
    enum class Transport { Tcp, Udp };
    struct Peer {
        Transport transport;
        QHostAddress address;
        quint16 port;
    };

    void tcpClientArrived();
    void tcpClientLeft(QTcpSocket *socket);
    void datagramsArrived();
    void frameArrived(const Peer &from, const QByteArray &bytes);
    void sendAnswer(const Peer &to, int partNumber, const Answer &reply);

    std::optional<Peer> handTarget() const;
    void sendByHand(const QByteArray &bytes, const QString &what, bool showBytes);
    // False, with a line, when the bytes could not go out.
    bool sendTo(const Peer &to, const QByteArray &bytes);

    QString name(const Peer &peer) const;
    QString bytesSuffix(const QByteArray &bytes) const;
    void print(const QString &line);

    Options m_options;
    QTcpServer m_server;
    QUdpSocket m_udp;
    QPointer<QTcpSocket> m_client;
    std::optional<Peer> m_clientPeer;
    std::optional<Peer> m_lastUdpPeer;
    Transport m_spokeLast = Transport::Tcp;
    bool m_writing = false; // to the TCP client, which may leave during the write
    int m_partsReceived = 0;
};

} // namespace emulator
