#pragma once

// The turns of a pool's send loops to claim the next message. A message that several idle
// modules may take goes to the one idle longest (least recently used), so that a pool of idle
// modules shares the work evenly: the loops that ask during one turn of the event loop are
// gathered, then granted one at a time, the one that handed a part over longest ago first (of
// those that never did, the lowest rank). One claim is under way at a time; the next is granted
// once it is answered.
//
//     ClaimTurns turns;
//     sender.setClaimTurns(&turns, 0);   // the sender asks, takes its turn and says when done

#include <QObject>
#include <QTimer>

#include <functional>
#include <map>

namespace gateway::sender {

class ClaimTurns : public QObject
{
    Q_OBJECT

public:
    explicit ClaimTurns(QObject *parent = nullptr);

    // `who` wants to claim; `idleSince` orders the askers (smaller first), then `rank`. `go` is
    // called when its turn comes; it must call done() once its claim was answered, or at once
    // when it claims nothing. Asking again before then changes nothing.
    void ask(const void *who, qint64 idleSince, int rank, std::function<void()> go);
    void done(const void *who);
    // `who` is gone: its ask and its turn with it.
    void forget(const void *who);

private:
    void grant();

    struct Ask {
        qint64 idleSince = 0;
        int rank = 0;
        std::function<void()> go;
    };
    std::map<const void *, Ask> m_asks;
    const void *m_turn = nullptr;
    QTimer m_next;
};

} // namespace gateway::sender
