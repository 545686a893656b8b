// Quoted-printable decoding of 64 MiB: the library's in-place decoder (the path it chooses for
// this CPU, and the portable path on its own), GMime's decoder into a second buffer, and
// memcpy of the same bytes, the last also in turns with the chosen decoder. The targets of the
// chosen path depend on whether that is the AVX-512 one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "bench/gmime_baseline.h"
#include "bench/inputs.h"
#include "content/quoted_printable.h"
#include "content/quoted_printable_paths.h"

namespace tarnmail::bench {
namespace {

constexpr std::size_t kSize = 64 * kMiB;

// Both inputs are generated on the first call and then shared by all benchmarks here. Callers
// fetch theirs before their timed loop, so the generation is not measured. The data is const; a
// decoder that works in place needs its own copy.
const std::vector<std::uint8_t>& Input(int which) {
  static const std::vector<std::uint8_t> mail = MailLikeQuotedPrintable(kSize);
  static const std::vector<std::uint8_t> binary = BinaryHeavyQuotedPrintable(kSize);
  return which == 0 ? mail : binary;
}

std::size_t GMimeDecode(const std::vector<std::uint8_t>& in, std::uint8_t* out) {
  return GMimeQuotedDecode(in.data(), in.size(), out);
}

// Both decoders must agree on the input, or the comparison means nothing.
void CheckAgreement(benchmark::State& state, const std::vector<std::uint8_t>& in) {
  // Our decoder overwrites its input, so it gets a copy, while GMime's reads the original and
  // writes to a second buffer.
  std::vector<std::uint8_t> ours(in);
  std::vector<std::uint8_t> theirs(in.size() + 16);
  const std::size_t n = DecodeQuotedPrintable(ours.data(), ours.data() + ours.size());
  const std::size_t m = GMimeDecode(in, theirs.data());
  // The lengths are compared first, so memcmp runs only over a size that both results share.
  if (n != m || std::memcmp(ours.data(), theirs.data(), n) != 0) {
    // After this call the caller's loop over state runs zero times, so callers need no check of
    // their own, and the reporter records the message as an error.
    state.SkipWithError("the decoders disagree on this input");
  }
  char label[64];
  std::snprintf(label, sizeof label, "%.1f%% escapes", EscapePercent(in));
  state.SetLabel(label);
}

// Times one decoder on the mail-like input (which = 0) or the binary-heavy one (any other value).
// decode takes the begin and end of the buffer and returns the decoded length, as CheckAgreement
// uses it.
void Decode(benchmark::State& state, int which, std::size_t (*decode)(BYTE*, BYTE*)) {
  const std::vector<std::uint8_t>& in = Input(which);
  CheckAgreement(state, in);
  std::vector<std::uint8_t> work(in.size());
  for (auto _ : state) {
    // Each pass needs the encoded bytes back, since the previous one decoded them in place. The
    // pause keeps this copy out of the measured time.
    state.PauseTiming();
    std::memcpy(work.data(), in.data(), in.size());
    state.ResumeTiming();
    // DoNotOptimize and ClobberMemory keep the compiler from dropping a result or writes that
    // nothing reads afterwards.
    benchmark::DoNotOptimize(decode(work.data(), work.data() + work.size()));
    benchmark::ClobberMemory();
  }
  // The rate counts encoded input bytes, not decoded output. GMime and Memcpy count the same way,
  // so their rates can be divided by one another: 10 passes are 640 MiB for each.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

// The input is left untouched here, so no pass needs a restore or a pause. The output has the same
// 16 spare bytes as in CheckAgreement.
void GMime(benchmark::State& state, int which) {
  const std::vector<std::uint8_t>& in = Input(which);
  std::vector<std::uint8_t> out(in.size() + 16);
  for (auto _ : state) {
    benchmark::DoNotOptimize(GMimeDecode(in, out.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void Memcpy(benchmark::State& state) {
  const std::vector<std::uint8_t>& in = Input(0);
  // Filling the vector with zeros touches its pages before the loop, so the first timed copy does
  // not pay for mapping them.
  std::vector<std::uint8_t> out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

// The chosen decoder and memcpy in turns, each pass timed on its own: the machine's speed
// moves by tens of percent within seconds, so two benchmarks run one after the other compare
// different moments. The decoder's input is restored between its passes, as in Decode.
void DecodeAgainstMemcpy(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::vector<std::uint8_t>& in = Input(0);
  CheckAgreement(state, in);
  std::vector<std::uint8_t> work(in.size());
  std::vector<std::uint8_t> out(in.size());
  double decodeSeconds = 0;
  double copySeconds = 0;
  for (auto _ : state) {
    // Runs before the first clock reading, so the restore belongs to neither sum.
    std::memcpy(work.data(), in.data(), in.size());
    const Clock::time_point began = Clock::now();
    benchmark::DoNotOptimize(DecodeQuotedPrintable(work.data(), work.data() + work.size()));
    benchmark::ClobberMemory();
    // One reading ends the decoder's time and starts memcpy's. With readings at 0, 20 and 28 ms
    // the pass adds 20 ms to the decoder and 8 ms to memcpy, a speed ratio of 8 / 20 = 0.4.
    const Clock::time_point decoded = Clock::now();
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::ClobberMemory();
    const Clock::time_point copied = Clock::now();
    decodeSeconds += std::chrono::duration<double>(decoded - began).count();
    copySeconds += std::chrono::duration<double>(copied - decoded).count();
  }
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(in.size());
  // When CheckAgreement has skipped the benchmark, no pass ran and both sums are 0; the test
  // avoids dividing by them.
  state.counters["tarnmail_bytes_per_second"] = decodeSeconds > 0 ? bytes / decodeSeconds : 0;
  state.counters["memcpy_bytes_per_second"] = copySeconds > 0 ? bytes / copySeconds : 0;
}

// UseRealTime bases the rates on wall-clock time instead of processor time. The values after the
// function are passed on to it as arguments. The portable path is called directly, so it is
// measured even where the library would choose the AVX-512 one.
[[maybe_unused]] benchmark::internal::Benchmark* const kRegistered[] = {
    benchmark::RegisterBenchmark("qp_decode/mail/tarnmail_then_memcpy", DecodeAgainstMemcpy)
        ->UseRealTime(),
    benchmark::RegisterBenchmark("qp_decode/mail/tarnmail", Decode, 0, DecodeQuotedPrintable)
        ->UseRealTime(),
    benchmark::RegisterBenchmark("qp_decode/mail/portable", Decode, 0, qp::DecodePortable)
        ->UseRealTime(),
    benchmark::RegisterBenchmark("qp_decode/mail/gmime", GMime, 0)->UseRealTime(),
    benchmark::RegisterBenchmark("qp_decode/mail/memcpy", Memcpy)->UseRealTime(),
    benchmark::RegisterBenchmark("qp_decode/binary/tarnmail", Decode, 1, DecodeQuotedPrintable)
        ->UseRealTime(),
    benchmark::RegisterBenchmark("qp_decode/binary/gmime", GMime, 1)->UseRealTime(),
};

// Constants in one file are initialized from top to bottom, so this one and kChosen have to stay
// above the figures that use them.
const bool kAvx512 = qp::HasAvx512();
const char* const kChosen = kAvx512 ? " (AVX-512 path)" : " (portable path)";

// The target follows the path in use: with GMime at 2 GB/s the decoder needs 8 GB/s on the AVX-512
// path and 4 GB/s on the portable one.
const FigureRegistration kMailVsGMime(
    {std::string("DecodeQuotedPrintable in place, 64 MiB mail-like") + kChosen,
     "qp_decode/mail/tarnmail", "bytes_per_second", "GB/s", kToGBps,
     "GMime quoted-printable decoder", "qp_decode/mail/gmime", Limit::kRatioAtLeast,
     kAvx512 ? 4.0 : 2.0});
// Holds the portable path to its target on every CPU. Without AVX-512, kMailVsGMime has the same
// name, and the bench field tells the two apart.
const FigureRegistration kPortableVsGMime(
    {"DecodeQuotedPrintable in place, 64 MiB mail-like (portable path)", "qp_decode/mail/portable",
     "bytes_per_second", "GB/s", kToGBps, "GMime quoted-printable decoder", "qp_decode/mail/gmime",
     Limit::kRatioAtLeast, 2.0});
// Here the target is 2.0 whichever path is chosen.
const FigureRegistration kBinaryVsGMime(
    {std::string("DecodeQuotedPrintable in place, 64 MiB binary-heavy") + kChosen,
     "qp_decode/binary/tarnmail", "bytes_per_second", "GB/s", kToGBps,
     "GMime quoted-printable decoder", "qp_decode/binary/gmime", Limit::kRatioAtLeast, 2.0});
// Value and baseline come from the same benchmark, so both were measured in the same seconds.
Figure MailVsMemcpy() {
  Figure f{std::string("DecodeQuotedPrintable in place, 64 MiB mail-like (copy)") + kChosen,
           "qp_decode/mail/tarnmail_then_memcpy",
           "tarnmail_bytes_per_second",
           "GB/s",
           kToGBps,
           "memcpy of 64 MiB, in turns with the decoder",
           "qp_decode/mail/tarnmail_then_memcpy",
           Limit::kRatioAtLeast,
           kAvx512 ? 0.4 : 0.3};
  // Needed because both sides share one benchmark: with this field empty, Report would divide the
  // decoder's rate by itself and get a ratio of 1, which meets either target.
  f.baselineCounter = "memcpy_bytes_per_second";
  return f;
}
const FigureRegistration kMailVsMemcpy(MailVsMemcpy());

}  // namespace
}  // namespace tarnmail::bench
