// SPDX-License-Identifier: MIT
// Random sequences of client and operation calls, made both on the library
// and on the model by a Session. The choices come from a seeded generator
// (the ctest runs) or from a fuzzer's bytes; the same code drives both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace differential {

class Choices {
  public:
    explicit Choices(std::uint64_t seed) : generator_(seed), bytes_(nullptr), size_(0), seeded_(true) {}
    Choices(const std::uint8_t *bytes, std::size_t size) : bytes_(bytes), size_(size), seeded_(false) {}

    // A number below `bound` (> 0).
    std::uint32_t below(std::uint32_t bound);
    bool chance(std::uint32_t percent) { return below(100) < percent; }
    // True once fuzzer bytes are used up; a seeded source never runs out.
    bool exhausted() const { return !seeded_ && at_ >= size_; }

  private:
    std::uint32_t raw();

    std::mt19937_64 generator_;
    const std::uint8_t *bytes_;
    std::size_t size_;
    std::size_t at_ = 0;
    bool seeded_;
};

struct SequenceResult {
    bool ok = true;
    std::string report;
    std::uint64_t steps = 0;
    std::uint64_t notifications = 0;
};

// Runs up to maxSteps random steps on a fresh thread (the library's thread
// state must start empty), then closes what is still open.
SequenceResult runRandomSequence(Choices &choices, std::size_t maxSteps);

} // namespace differential
