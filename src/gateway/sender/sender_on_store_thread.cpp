/*
 * Makes a send loop on the store's thread and hands it back in a pointer whose deleter goes back
 * there to destroy it, whichever thread lets go of it.
 */
#include "sender/sender_on_store_thread.h"

#include <QThread>

namespace gateway::sender {

void DeleteOnStoreThread::operator()(ModuleSender *sender) const
{
    if (sender->thread() == QThread::currentThread())
        delete sender;
    else
        store->runOnStoreThread([sender] { delete sender; });
}

SenderOnStoreThread makeSenderOnStoreThread(store::AsyncStore &store, SenderSettings settings,
                                            const std::function<void(ModuleSender &)> &setUp)
{
    ModuleSender *sender = nullptr;
    // Waits for the store's thread, so the captured references stay valid.
    store.runOnStoreThread([&] {
        sender = new ModuleSender(store, std::move(settings));
        if (setUp)
            setUp(*sender);
    });
    return SenderOnStoreThread(sender, DeleteOnStoreThread{&store});
}

} // namespace gateway::sender
