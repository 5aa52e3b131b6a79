#pragma once

#include <qcoro/qcorotask.h>

#include <optional>
#include <type_traits>
#include <utility>

namespace quorvel::test {

// Runs the main thread's event loop until `task` ends and returns its result; unlike
// QCoro::waitFor it accepts results without a default constructor.
template <class T>
T await(QCoro::Task<T>&& task) {
    if constexpr (std::is_void_v<T>) {
        QCoro::waitFor(std::move(task));
    } else {
        std::optional<T> result;
        auto collect = [&result](QCoro::Task<T> inner) -> QCoro::Task<void> { result.emplace(co_await std::move(inner)); };
        QCoro::waitFor(collect(std::move(task)));
        return std::move(*result);
    }
}

}  // namespace quorvel::test
