// Edge coverage for libFuzzer from GCC's -fsanitize-coverage=trace-pc, which calls
// __sanitizer_cov_trace_pc at the start of every basic block. Each call marks the edge from
// the previous block to this one (the block addresses hashed, the previous one shifted so
// that A->B and B->A differ) in counters that libFuzzer reads as extra counters, from the
// section it looks for by name. libFuzzer counts how often each edge ran in one input, in
// buckets, as it does for clang's own counters.
#include <cstddef>
#include <cstdint>

namespace {
constexpr std::size_t edge_slots = std::size_t{1} << 16;
thread_local std::uintptr_t previous_block = 0;
}  // namespace

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"), used)) std::uint8_t loftwise_edge_counters[edge_slots];

__attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void __sanitizer_cov_trace_pc() {
  auto address = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::uintptr_t block = (address ^ (address >> 15)) & (edge_slots - 1);
  std::uint8_t& counter = loftwise_edge_counters[block ^ previous_block];
  if (counter != 0xFF) ++counter;  // saturates: a wrapped counter would read as "never ran"
  previous_block = block >> 1;
}

}  // extern "C"

// GCC's trace-cmp also reports floating-point comparisons, which libFuzzer has no use for.
extern "C" {
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
}
