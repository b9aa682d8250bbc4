#pragma once

// How a benchmark's peer on a thread of its own is started: its thread opens a socket and tells
// the port it has, then waits until the benchmark says go (and, for a sender, where to).

#include <QtGlobal>

#include <future>

class PeerStart
{
public:
    PeerStart() : m_portTold(m_port.get_future()), m_goTold(m_go.get_future()) {}

    // On the peer's thread.
    void tellPort(quint16 port) { m_port.set_value(port); }
    // Where to go; 0 when the peer was let go without being started.
    quint16 waitForGo() { return m_goTold.get(); }

    // On the benchmark's thread.
    quint16 port() { return m_portValue ? m_portValue : (m_portValue = m_portTold.get()); }
    void go(quint16 target)
    {
        m_goSent = true;
        m_go.set_value(target);
    }
    // Before the peer's thread is joined: one never started ends.
    void release()
    {
        if (!m_goSent)
            go(0);
    }

private:
    std::promise<quint16> m_port;
    std::future<quint16> m_portTold;
    quint16 m_portValue = 0;
    std::promise<quint16> m_go;
    std::future<quint16> m_goTold;
    bool m_goSent = false;
};
