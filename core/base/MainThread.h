#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include <memory>
#include <utility>

namespace quorvel {

// Queues `job` on the main thread's event loop without waiting for it. Jobs posted from one thread
// run in the order they were posted.
template <class F>
void postToMain(F job) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(job), Qt::QueuedConnection);
}

// A callable that forwards to `f` while `owner` lives and does nothing once it is gone.
template <class Owner, class F>
auto weakCallback(Owner* owner, F f) {
    return [guard = QPointer<Owner>(owner), f = std::move(f)](auto&&... args) mutable {
        if (guard) f(std::forward<decltype(args)>(args)...);
    };
}

// The same for owners held by shared pointers: `f` receives the owner as its first argument.
template <class Owner, class F>
auto weakCallback(const std::shared_ptr<Owner>& owner, F f) {
    return [weak = std::weak_ptr<Owner>(owner), f = std::move(f)](auto&&... args) mutable {
        if (auto strong = weak.lock()) f(*strong, std::forward<decltype(args)>(args)...);
    };
}

}  // namespace quorvel
