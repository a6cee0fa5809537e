// SPDX-License-Identifier: MIT
/*
 * ostd/progress/detail/bar_terminal.hpp: what the ready bar asks of the
 * terminal and of the process (ostd/progress/bar.hpp): whether a stream is a
 * terminal and how wide, which bar draws on which terminal, and the fork and
 * the exit that a drawing thread must heed. Nothing here is meant to be used
 * directly.
 */
#ifndef OSTD_PROGRESS_DETAIL_BAR_TERMINAL_HPP
#define OSTD_PROGRESS_DETAIL_BAR_TERMINAL_HPP

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#ifdef _WIN32
#    include <io.h>
#    ifndef NOMINMAX
#        define NOMINMAX
#        define OSTD_PROGRESS_BAR_UNDEF_NOMINMAX
#    endif
#    ifndef WIN32_LEAN_AND_MEAN
#        define WIN32_LEAN_AND_MEAN
#        define OSTD_PROGRESS_BAR_UNDEF_LEAN
#    endif
#    include <windows.h>
#    ifdef OSTD_PROGRESS_BAR_UNDEF_NOMINMAX
#        undef NOMINMAX
#        undef OSTD_PROGRESS_BAR_UNDEF_NOMINMAX
#    endif
#    ifdef OSTD_PROGRESS_BAR_UNDEF_LEAN
#        undef WIN32_LEAN_AND_MEAN
#        undef OSTD_PROGRESS_BAR_UNDEF_LEAN
#    endif
#else
#    include <pthread.h>
#    include <sys/ioctl.h>
#    include <sys/stat.h>
#    include <unistd.h>
#endif

namespace ostd::progress::detail {

inline bool isTerminal(std::FILE *stream) noexcept {
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

/* The terminal's width in columns, or 0 when it is not known. */
inline int terminalColumns(std::FILE *stream) noexcept {
#ifndef _WIN32
    winsize size{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#else
    const intptr_t handle = _get_osfhandle(_fileno(stream));
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (handle != -1 && GetConsoleScreenBufferInfo(reinterpret_cast<HANDLE>(handle), &info)) {
        const int width = info.srWindow.Right - info.srWindow.Left + 1;
        if (width > 0) return width;
    }
#endif
    if (const char *columns = std::getenv("COLUMNS")) return std::max(0, std::atoi(columns));
    return 0;
}

/* What the process does that a drawing thread must heed: a fork (the child
 * has no such thread) and the exit (the thread draws no more). */
struct ProcessEvents {
    std::atomic<unsigned> forks{0};
    std::atomic<bool> exiting{false};
};
inline ProcessEvents &processEvents() noexcept {
    static ProcessEvents events;
    return events;
}
inline void watchProcessEvents() noexcept {
    static const bool watching = [] {
#ifndef _WIN32
        pthread_atfork(nullptr, nullptr, [] { processEvents().forks.fetch_add(1, std::memory_order_relaxed); });
#endif
        std::atexit([] { processEvents().exiting.store(true, std::memory_order_relaxed); });
        return true;
    }();
    (void)watching;
}

/* Which bar draws on which terminal now: a second one is refused. Fixed
 * storage, never destroyed: a bar that is itself a static may be destroyed
 * at exit after any other static. */
struct TerminalClaims {
    struct Claim {
        std::uint64_t terminal;
        const void *bar;
    };
    static constexpr std::size_t kClaims = 32;
    std::mutex mutex;
    std::array<Claim, kClaims> claims{};

    static std::uint64_t identity(std::FILE *stream) noexcept {
#ifndef _WIN32
        struct stat status {};
        if (fstat(fileno(stream), &status) == 0)
            return (static_cast<std::uint64_t>(status.st_dev) << 32) ^ static_cast<std::uint64_t>(status.st_ino) ^
                   (static_cast<std::uint64_t>(status.st_rdev) << 16);
#endif
        return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(stream));
    }
    /* False when another bar holds `terminal`. More bars than kClaims at
     * once go unchecked rather than refused. */
    bool claim(std::uint64_t terminal, const void *bar) {
        const std::lock_guard<std::mutex> lock(mutex);
        Claim *free = nullptr;
        for (Claim &claim : claims) {
            if (claim.bar != nullptr && claim.terminal == terminal && claim.bar != bar) return false;
            if (claim.bar == bar) return true;
            if (claim.bar == nullptr && free == nullptr) free = &claim;
        }
        if (free != nullptr) *free = {terminal, bar};
        return true;
    }
    void release(const void *bar) noexcept {
        const std::lock_guard<std::mutex> lock(mutex);
        for (Claim &claim : claims)
            if (claim.bar == bar) claim = {};
    }
};
inline TerminalClaims &terminalClaims() {
    alignas(TerminalClaims) static unsigned char storage[sizeof(TerminalClaims)];
    static TerminalClaims *const claims = new (storage) TerminalClaims;
    return *claims;
}

} // namespace ostd::progress::detail

#endif /* OSTD_PROGRESS_DETAIL_BAR_TERMINAL_HPP */
