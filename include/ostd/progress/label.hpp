// SPDX-License-Identifier: MIT
/*
 * ostd/progress/label.hpp: what the operation is doing now, in words.
 *
 * The C records carry a fraction and no text. The client's callback runs on
 * the reporting thread, though, so a label can travel beside the fraction:
 * an operation puts a label on its thread for the life of a scope, and the
 * client's callable reads the labels of the scopes entered on its thread
 * while it is notified: the innermost, the outermost or the whole path.
 *
 *     void hashFile(const File &file) {
 *         ostd::progress::LabelScope label{file.name};
 *         ...reports...
 *     }
 *     // in the client's callable:  draw(p.value, ostd::progress::innermostLabel());
 *
 * A label is a string_view kept in the scope object: the text is not copied
 * and must outlive the scope. Entering and leaving a scope are a few pointer
 * stores; a report costs what it cost without labels. The scopes form an
 * intrusive list reached from one trivially destructible thread_local, so a
 * thread ends with no work for labels. Labels are per thread: work handed to
 * another thread has that thread's labels, not its owner's.
 *
 * Needs C++17; depends on nothing but the standard library.
 */
#ifndef OSTD_PROGRESS_LABEL_HPP
#define OSTD_PROGRESS_LABEL_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

namespace ostd::progress {

class LabelScope;

namespace detail {
struct LabelList {
    LabelScope *outermost;
    LabelScope *innermost;
    // Counts every entry and exit: a reader that copied the path knows
    // whether it changed since, without walking it.
    std::uint64_t changes;
    // This thread's number, given at its first label: a thread that starts
    // after another ended may get its storage, and so the same list
    // address, but never its number.
    std::uint64_t thread;
};

// A function's own thread_local, constant-initialised and trivially
// destructible: no guard on access and no destructor at thread end.
inline LabelList &threadLabels() noexcept {
    thread_local LabelList labels{nullptr, nullptr, 0, 0};
    return labels;
}

inline std::uint64_t threadNumber(LabelList &labels) noexcept {
    static std::atomic<std::uint64_t> lastNumber{0};
    if (labels.thread == 0) labels.thread = lastNumber.fetch_add(1, std::memory_order_relaxed) + 1;
    return labels.thread;
}

// True for a std::string that would be gone once the full expression ends.
template <class Text>
inline constexpr bool kTemporaryString =
    std::is_same_v<std::remove_cv_t<std::remove_reference_t<Text>>, std::string> && !std::is_lvalue_reference_v<Text>;

// A scope left on another thread would unlink itself from a list it is not
// on: the process stops here rather than on a dangling pointer later.
[[noreturn]] inline void labelMisuse() noexcept {
    std::fputs("ostd::progress: a LabelScope left on another thread than the one that entered it\n", stderr);
    std::fflush(stderr);
    std::abort();
}
} // namespace detail

/* Puts `text` on the calling thread's label path for the scope's lifetime.
 * An empty text puts nothing there. Scopes leave in any order without
 * breaking the path, though they are meant to nest; leaving on another
 * thread stops the process with a message. Not copyable. The text is not
 * copied: a temporary std::string ("reading " + name, path.string()) is
 * refused at compile time, for it would be gone before the scope. */
class LabelScope {
  public:
    /* Puts `text` on the path (nothing for an empty one). */
    explicit LabelScope(std::string_view text) noexcept : text_(text) {
        if (text_.empty()) return;
        detail::LabelList &labels = detail::threadLabels();
        list_ = &labels;
        thread_ = detail::threadNumber(labels);
        ++labels.changes;
        outer_ = labels.innermost;
        if (outer_ != nullptr) {
            outer_->inner_ = this;
        } else {
            labels.outermost = this;
        }
        labels.innermost = this;
    }
    /* A temporary std::string: refused at compile time (see above). */
    template <class Text, std::enable_if_t<detail::kTemporaryString<Text>, int> = 0>
    explicit LabelScope(Text &&) noexcept {
        static_assert(!detail::kTemporaryString<Text>,
                      "a label is a view the scope keeps: a temporary std::string would dangle; keep the string "
                      "in a variable that outlives the scope");
    }
    LabelScope(const LabelScope &) = delete;
    LabelScope &operator=(const LabelScope &) = delete;
    ~LabelScope() {
        if (list_ == nullptr) return;
        detail::LabelList &labels = detail::threadLabels();
        if (&labels != list_ || labels.thread != thread_) detail::labelMisuse();
        ++labels.changes;
        (outer_ != nullptr ? outer_->inner_ : labels.outermost) = inner_;
        (inner_ != nullptr ? inner_->outer_ : labels.innermost) = outer_;
    }

    /* The text this scope put on the path. */
    std::string_view text() const noexcept { return text_; }

  private:
    friend class LabelPath;
    std::string_view text_;
    LabelScope *outer_ = nullptr;
    LabelScope *inner_ = nullptr;
    detail::LabelList *list_ = nullptr; // the entering thread's, once linked
    std::uint64_t thread_ = 0;          // the entering thread's number
};

/* The labels entered on the calling thread, outermost first. A view: valid
 * while the scopes it shows are, so read it inside the notification. */
class LabelPath {
  public:
    /* A forward iterator over the labels, outermost first; a label is read
     * as a std::string_view. */
    class iterator {
      public:
        /* A forward iterator. */
        using iterator_category = std::forward_iterator_tag;
        /* A label. */
        using value_type = std::string_view;
        /* A distance between two iterators. */
        using difference_type = std::ptrdiff_t;
        /* A pointer to a label. */
        using pointer = const std::string_view *;
        /* A label, by value: the view itself. */
        using reference = std::string_view;

        /* The end. */
        iterator() = default;
        /* The label here. */
        std::string_view operator*() const noexcept { return scope_->text_; }
        /* Moves to the next label inward. */
        iterator &operator++() noexcept {
            scope_ = scope_->inner_;
            return *this;
        }
        /* Moves to the next label inward; returns where it was. */
        iterator operator++(int) noexcept {
            iterator before = *this;
            ++*this;
            return before;
        }
        /* True at the same label, or both at the end. */
        bool operator==(const iterator &other) const noexcept { return scope_ == other.scope_; }
        /* False at the same label, or both at the end. */
        bool operator!=(const iterator &other) const noexcept { return scope_ != other.scope_; }

      private:
        friend class LabelPath;
        explicit iterator(const LabelScope *scope) noexcept : scope_(scope) {}
        const LabelScope *scope_ = nullptr;
    };

    /* A view of the calling thread's path from its outermost label now. */
    LabelPath() noexcept : outermost_(detail::threadLabels().outermost) {}
    /* At the outermost label (end() when there is none). */
    iterator begin() const noexcept { return iterator{outermost_}; }
    /* Past the innermost label. */
    iterator end() const noexcept { return iterator{}; }
    /* True when the thread had no label as this view was made. */
    bool empty() const noexcept { return outermost_ == nullptr; }
    /* The number of labels; counts them, one step each. */
    std::size_t size() const noexcept {
        std::size_t count = 0;
        for (const LabelScope *scope = outermost_; scope != nullptr; scope = scope->inner_)
            ++count;
        return count;
    }

    /* The labels joined by `separator`, outermost first (allocates: for the
     * client's side, not for a report). */
    std::string joined(std::string_view separator = " / ") const {
        std::string out;
        for (std::string_view text : *this) {
            if (!out.empty()) out.append(separator);
            out.append(text);
        }
        return out;
    }

  private:
    const LabelScope *outermost_;
};

/* The label of the innermost scope entered on the calling thread, or empty. */
inline std::string_view innermostLabel() noexcept {
    const LabelScope *scope = detail::threadLabels().innermost;
    return scope != nullptr ? scope->text() : std::string_view{};
}

/* The label of the outermost scope entered on the calling thread, or empty. */
inline std::string_view outermostLabel() noexcept {
    const LabelScope *scope = detail::threadLabels().outermost;
    return scope != nullptr ? scope->text() : std::string_view{};
}

/* Every label entered on the calling thread, outermost first. */
inline LabelPath labelPath() noexcept { return LabelPath{}; }

} // namespace ostd::progress

#endif /* OSTD_PROGRESS_LABEL_HPP */
