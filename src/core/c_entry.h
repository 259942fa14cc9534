// The one boundary between C and our C++: no exception may unwind into C
// (libubox, libubus, the Wi-Fi library, pthreads). Every function that C
// calls (bus methods, uloop callbacks, the driver callback, the worker's
// entry) runs its body through korvex_c_entry, so the rule is visible at
// each entry and `grep catch src` finds this file only.
//
// What our code throws is std::bad_alloc (strings and containers built for
// commands and replies). Whatever is caught is logged once at priority 3,
// "<where>: out of memory\n" (or "<where>: <what>\n" for anything else),
// and the caller gets the value it expects for a failure.
#pragma once

#include "core/log.h"

#include <exception>
#include <new>
#include <type_traits>
#include <utility>

namespace korvex_detail
{
inline void c_entry_log(const char *where, const std::exception *e) noexcept
{
    if (!e || dynamic_cast<const std::bad_alloc *>(e))
        korvex_log(LOG_ERR, "%s: out of memory\n", where);
    else
        korvex_log(LOG_ERR, "%s: %s\n", where, e->what());
}
} // namespace korvex_detail

// The guard itself: body()'s result; once something was thrown, the log line
// and then on_failure()'s result (a line the caller must log, a flag to
// reset, the status its C caller expects).
template <typename F, typename G>
std::invoke_result_t<F> korvex_c_entry_or(const char *where, F &&body, G &&on_failure) noexcept
{
    static_assert(std::is_convertible_v<std::invoke_result_t<G>, std::invoke_result_t<F>>,
                  "the failure path must give what the body gives");
    try {
        return std::forward<F>(body)();
    } catch (const std::exception &e) {
        korvex_detail::c_entry_log(where, &e);
    } catch (...) {
        korvex_detail::c_entry_log(where, nullptr);
    }
    return std::forward<G>(on_failure)();
}

// body() for a callback without a result.
template <typename F> void korvex_c_entry(const char *where, F &&body) noexcept
{
    static_assert(std::is_void_v<std::invoke_result_t<F>>, "a body with a result needs on_failure");
    korvex_c_entry_or(where, std::forward<F>(body), [] {});
}

// body()'s result, or on_failure once something was thrown.
template <typename R, typename F>
R korvex_c_entry(const char *where, R on_failure, F &&body) noexcept
{
    return korvex_c_entry_or(
        where, [&]() -> R { return std::forward<F>(body)(); }, [&]() -> R { return on_failure; });
}
