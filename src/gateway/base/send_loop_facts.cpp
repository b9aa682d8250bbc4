#include "base/send_loop_facts.h"

using namespace Qt::StringLiterals;

namespace gateway::base {

QString linkStateName(LinkState state)
{
    switch (state) {
    case LinkState::Up:
        return u"up"_s;
    case LinkState::Connecting:
        return u"connecting"_s;
    case LinkState::Down:
        break;
    }
    return u"down"_s;
}

} // namespace gateway::base
