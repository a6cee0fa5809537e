// SPDX-License-Identifier: MIT
// An interpreter or plugin host loads the library long after start-up, when
// other libraries have used up the static thread-local block: the library
// must load and work all the same.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "loaded_library.hpp"

namespace {

constexpr int kSteps = 4;

// Loads fillers from `paths` until one is refused; the refusal, or empty.
std::string loadUntilRefused(std::initializer_list<const char *> paths, std::vector<void *> &loaded) {
    for (const char *path : paths) {
        void *filler = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (filler == nullptr) return dlerror();
        loaded.push_back(filler);
    }
    return {};
}

TEST(LateLoad, WorksAfterTheStaticTlsBlockIsFull) {
    // Large fillers until one no longer fits, then small ones, each no larger
    // than the system layer's own thread-local data, until one no longer
    // fits: the block then has no room for the system layer's either.
    std::vector<void *> fillers;
    const std::string largeRefused = loadUntilRefused({OSTD_LARGE_FILLERS}, fillers);
    const std::size_t large = fillers.size();
    const std::string smallRefused = loadUntilRefused({OSTD_SMALL_FILLERS}, fillers);
    std::printf("static TLS filled by %zu fillers of 256 bytes and %zu of 16; then: %s\n", large,
                fillers.size() - large, smallRefused.c_str());
    ASSERT_FALSE(largeRefused.empty()) << "every large filler loaded: the static TLS block was not filled";
    ASSERT_FALSE(smallRefused.empty()) << "every small filler loaded: the static TLS block was not filled";

    host::LoadedLibrary library(OSTD_LIBRARY_PATH);
    ASSERT_TRUE(library.loaded()) << library.error();
    ASSERT_TRUE(library.error().empty()) << library.error();
    EXPECT_TRUE(host::isCompleteRun(host::runOperation(library.api(), kSteps), kSteps));
    EXPECT_TRUE(host::isCompleteRun(host::runOperationOnThread(library.api(), kSteps), kSteps));
    EXPECT_TRUE(host::isCompleteRun(host::runOperation(library.api(), kSteps), kSteps)); // the slot found again

    for (void *filler : fillers)
        dlclose(filler);
}

} // namespace
