#pragma once

// A send loop made on the store's thread and run there: each step of it waits for a store call,
// and there the call is answered as its work ends, with no crossing to the main thread and back;
// its link is read there too, between the store's commits, not behind the HTTP server's turns on
// the main thread. Deleted there as well (or here, once the store's thread has ended).
//
//     SenderOnStoreThread sender = makeSenderOnStoreThread(store, settings);
//     connect(sender.get(), &ModuleSender::stopped, ...); // told on the connecting thread
//     sender->start();                                    // carried out on the store's thread

#include "sender/module_sender.h"

#include <functional>
#include <memory>

namespace gateway::sender {

// Deletes the loop on its thread (the store's, or this one).
struct DeleteOnStoreThread {
    store::AsyncStore *store = nullptr;
    void operator()(ModuleSender *sender) const;
};

using SenderOnStoreThread = std::unique_ptr<ModuleSender, DeleteOnStoreThread>;

// `store` must be open (else the loop lives on this thread) and outlive the loop. `setUp`, if
// any, is called with the new loop on its thread before anything else can reach it.
SenderOnStoreThread makeSenderOnStoreThread(store::AsyncStore &store, SenderSettings settings,
                                            const std::function<void(ModuleSender &)> &setUp = {});

} // namespace gateway::sender
