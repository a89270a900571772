// The ids a pass made, looked up while more are made: the pattern of a feed page of new items
// in folders the same pass made, one look-up per item. Reported per id added, at 100,000 and
// 1,000,000 ids held, with a look-up after every add (the worst case) and with the look-ups
// only after the adds (an index taken once).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "sync/pass_creations.h"

namespace {

std::string id_of(std::int64_t i, std::int64_t n) {
  return "doc-" + std::to_string(i * 7919 % n) + "-0123456789abcdef";
}

void LookUpAfterEachAdd(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  for (auto _ : state) {
    yavorn::sync::PassCreations made;
    std::int64_t held = 0;
    for (std::int64_t i = 0; i < n; ++i) {
      made.add(id_of(i, n));
      held += made.contains(id_of(i / 2, n)) ? 1 : 0;
    }
    benchmark::DoNotOptimize(held);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void LookUpsAfterTheAdds(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  for (auto _ : state) {
    yavorn::sync::PassCreations made;
    for (std::int64_t i = 0; i < n; ++i) made.add(id_of(i, n));
    std::int64_t held = 0;
    for (std::int64_t i = 0; i < n; ++i) held += made.contains(id_of(i / 2, n)) ? 1 : 0;
    benchmark::DoNotOptimize(held);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

BENCHMARK(LookUpAfterEachAdd)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(LookUpsAfterTheAdds)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
