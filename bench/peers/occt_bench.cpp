// SPDX-License-Identifier: MIT
// Open CASCADE's progress scopes: Next() on the innermost of 1 or 3 nested
// Message_ProgressScope, under an indicator whose Show does nothing; and a
// nested scope opened on the next step of its parent and closed again, the
// counterpart of a nested block's enter and exit.
#include <Message_ProgressIndicator.hxx>
#include <Message_ProgressScope.hxx>
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

class TrivialIndicator : public Message_ProgressIndicator {
  protected:
    void Show(const Message_ProgressScope & /*scope*/, const Standard_Boolean /*force*/) override {}
    Standard_Boolean UserBreak() override { return Standard_False; }
};

// Far more steps than a benchmark takes, so the innermost scope never fills.
constexpr Standard_Real kSteps = 1e12;

void BM_Peer_OcctNext(benchmark::State &state) {
    Handle(TrivialIndicator) indicator = new TrivialIndicator;
    std::vector<std::unique_ptr<Message_ProgressScope>> scopes;
    const int depth = static_cast<int>(state.range(0));
    scopes.push_back(std::make_unique<Message_ProgressScope>(indicator->Start(), nullptr, depth == 1 ? kSteps : 1.0));
    for (int level = 1; level < depth; ++level)
        scopes.push_back(
            std::make_unique<Message_ProgressScope>(scopes.back()->Next(), nullptr, level + 1 == depth ? kSteps : 1.0));
    Message_ProgressScope &inner = *scopes.back();
    for (auto _ : state) {
        inner.Next();
        benchmark::DoNotOptimize(inner.UserBreak());
    }
    while (!scopes.empty())
        scopes.pop_back();
}
BENCHMARK(BM_Peer_OcctNext)->Arg(1)->Arg(3);

void BM_Peer_OcctOpenClose(benchmark::State &state) {
    Handle(TrivialIndicator) indicator = new TrivialIndicator;
    Message_ProgressScope parent(indicator->Start(), nullptr, kSteps);
    for (auto _ : state) {
        Message_ProgressScope nested(parent.Next(), nullptr, 1.0);
        benchmark::DoNotOptimize(&nested);
    }
}
BENCHMARK(BM_Peer_OcctOpenClose);

// A sub-range of 100 steps: a nested scope on its parent's next step with
// 100 Next() inside, the counterpart of a share of 100 relayed steps.
void BM_Peer_OcctSubRangeOf100Steps(benchmark::State &state) {
    Handle(TrivialIndicator) indicator = new TrivialIndicator;
    Message_ProgressScope parent(indicator->Start(), nullptr, kSteps);
    for (auto _ : state) {
        Message_ProgressScope nested(parent.Next(), nullptr, 100.0);
        for (int i = 0; i < 100; ++i)
            nested.Next();
        benchmark::DoNotOptimize(nested.UserBreak());
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_Peer_OcctSubRangeOf100Steps);

} // namespace
