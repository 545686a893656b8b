// ExtractPayload from the store, a body and an attachment of 4 KiB, 1 MiB and 16 MiB, against
// reading the same property stream into a buffer and nothing else. The library's own
// allocations per extraction are counted beside it. The 4 KiB cases are also timed with both
// sides in turns in one benchmark, for their ratio against the call-count bound.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bench/figures.h"
#include "bench/inputs.h"
#include "bench/store_world.h"
#include "content/payload_extraction.h"
#include "frame/allocation.h"
#include "platform/ce/testing.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/msg_status.h"
#include "platform/mapi/tags.h"

namespace tarnmail::bench {
namespace {

namespace admin = mapi::admin;

struct Sample {
  admin::ObjectId message = 0;
  ULONG attachNum = 0;
  IMessage* opened = nullptr;
};

// A folder of the samples' own: in the Inbox, the engine's searches would read them with
// every other benchmark's messages.
admin::ObjectId SampleFolder() {
  static const admin::ObjectId folder = admin::CreateFolder(
      StoreWorld::Get().Folder(admin::Special::kIpmSubtree), u"extraction samples", false);
  return folder;
}

// One message per size and form, made on first use and kept open like the engine keeps it.
const Sample& Message(std::size_t size, bool attachment) {
  static std::map<std::pair<std::size_t, bool>, Sample> samples;
  Sample& s = samples[{size, attachment}];
  if (s.opened != nullptr) return s;
  StoreWorld& world = StoreWorld::Get();
  admin::MessageSpec spec;
  spec.props.push_back(admin::Prop::Long(PR_MSG_STATUS, static_cast<LONG>(kMsgStatusPlainBody)));
  if (attachment) {
    admin::AttachmentSpec a;
    a.fileName = u"message.dat";
    a.data = std::vector<BYTE>(size);
    for (std::size_t i = 0; i < size; ++i) (*a.data)[i] = static_cast<BYTE>(i * 131);
    spec.attachments.push_back(std::move(a));
  } else {
    std::vector<std::uint8_t> text = FramedText(size);
    text.pop_back();  // the store keeps no terminator
    spec.props.push_back(admin::Prop::String8(
        PR_BODY_A, std::string_view(reinterpret_cast<const char*>(text.data()), text.size())));
  }
  s.message = admin::AddMessage(SampleFolder(), spec);
  if (attachment) {
    s.attachNum = static_cast<ULONG>(
        admin::GetLong(admin::Attachments(s.message)[0], PR_ATTACH_NUM).value_or(0));
  }
  s.opened = static_cast<IMessage*>(world.Open(s.message));
  return s;
}

// The baseline: open the property, ask its size, read it whole into a buffer of that size.
// Like the payload's buffer, the buffer outlives the stream.
bool ReadStream(IMAPIProp* object, ULONG tag) {
  IStream* stream = nullptr;
  if (object->OpenProperty(tag, &IID_IStream, 0, MAPI_MODIFY | MAPI_CREATE, &stream) < 0 ||
      stream == nullptr) {
    return false;
  }
  STATSTG stat = {};
  bool ok = stream->Stat(&stat, STATFLAG_NONAME) >= 0 && stat.cbSize != 0;
  std::unique_ptr<BYTE[]> buffer;
  if (ok) {
    const ULONG size = static_cast<ULONG>(stat.cbSize);
    buffer.reset(new BYTE[size + 2]);
    ULONG done = 0;
    while (ok && done < size) {
      ULONG read = 0;
      ok = stream->Read(buffer.get() + done, size - done, &read) >= 0 && read != 0;
      done += read;
    }
    benchmark::DoNotOptimize(buffer.get());
  }
  stream->Release();
  return ok;
}

void Library(benchmark::State& state, std::size_t size, bool attachment) {
  IMessage* message = Message(size, attachment).opened;
  ce::testing::FailAllocationAt(0);  // counts the library's allocations
  for (auto _ : state) {
    PayloadSpan span{};
    ULONG kind = 0;
    if (ExtractPayload(message, &span, &kind) < 0 || span.buffer == nullptr) {
      state.SkipWithError("nothing extracted");
      break;
    }
    DeleteArray(span.buffer);
  }
  state.counters["allocations_per_extraction"] =
      static_cast<double>(ce::testing::AllocationCount()) / static_cast<double>(state.iterations());
  ce::testing::ClearAllocationFaults();
  // One more extraction, logged, for the store calls it makes.
  const CountedCalls logged;
  PayloadSpan span{};
  ULONG kind = 0;
  ExtractPayload(message, &span, &kind);
  DeleteArray(span.buffer);
  state.counters["store_calls"] = static_cast<double>(logged.StoreCalls());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

bool ReadSample(const Sample& sample, bool attachment) {
  if (!attachment) return ReadStream(sample.opened, PR_BODY_A);
  IAttach* attach = nullptr;
  const bool ok = sample.opened->OpenAttach(sample.attachNum, nullptr, MAPI_MODIFY, &attach) >= 0 &&
                  attach != nullptr && ReadStream(attach, PR_ATTACH_DATA_BIN);
  if (attach != nullptr) attach->Release();
  return ok;
}

void Direct(benchmark::State& state, std::size_t size, bool attachment) {
  const Sample& sample = Message(size, attachment);
  for (auto _ : state) {
    if (!ReadSample(sample, attachment)) {
      state.SkipWithError("the stream could not be read");
      break;
    }
  }
  const CountedCalls logged;
  ReadSample(sample, attachment);
  state.counters["store_calls"] = static_cast<double>(logged.StoreCalls());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Both sides in turns, rounds of kRound each, the first side taking turns, each round timed
// on its own: the machine's speed moves by tens of percent within seconds, so the two
// benchmarks above, run one after the other, compare different moments.
void InTurns(benchmark::State& state, std::size_t size, bool attachment) {
  using Clock = std::chrono::steady_clock;
  constexpr int kRound = 64;
  const Sample& sample = Message(size, attachment);
  double librarySeconds = 0;
  double directSeconds = 0;
  bool libraryFirst = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool library = (turn == 0) == libraryFirst;
      bool ok = true;
      const Clock::time_point began = Clock::now();
      for (int i = 0; i < kRound && ok; ++i) {
        if (library) {
          PayloadSpan span{};
          ULONG kind = 0;
          ok = ExtractPayload(sample.opened, &span, &kind) >= 0 && span.buffer != nullptr;
          DeleteArray(span.buffer);
        } else {
          ok = ReadSample(sample, attachment);
        }
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
      if (!ok) {
        state.SkipWithError(library ? "nothing extracted" : "the stream could not be read");
        return;
      }
      (library ? librarySeconds : directSeconds) += seconds;
    }
    libraryFirst = !libraryFirst;
  }
  const double bytes = static_cast<double>(state.iterations()) * kRound * static_cast<double>(size);
  state.counters["tarnmail_bytes_per_second"] = librarySeconds > 0 ? bytes / librarySeconds : 0;
  state.counters["direct_bytes_per_second"] = directSeconds > 0 ? bytes / directSeconds : 0;
}

struct Case {
  const char* label;
  std::size_t size;
};
constexpr Case kCases[] = {{"4KiB", 4096}, {"1MiB", kMiB}, {"16MiB", 16 * kMiB}};

// Registers both sides of every case and their figures.
[[maybe_unused]] const bool kRegistered = [] {
  for (const bool attachment : {false, true}) {
    for (const Case& c : kCases) {
      const std::string form = attachment ? "attachment" : "body";
      const std::string base = "extract/" + form + "/" + c.label;
      benchmark::RegisterBenchmark((base + "/tarnmail").c_str(), Library, c.size, attachment)
          ->UseRealTime();
      benchmark::RegisterBenchmark((base + "/direct").c_str(), Direct, c.size, attachment)
          ->UseRealTime();
      RegisterFigure({"ExtractPayload, " + std::string(c.label) + " " + form, base + "/tarnmail",
                      "bytes_per_second", "GB/s", kToGBps,
                      "reading the same property stream into a buffer", base + "/direct",
                      Limit::kRatioAtLeast, 0.8});
    }
  }
  for (const char* form : {"body", "attachment"}) {
    const std::string base = std::string("extract/") + form + "/4KiB/";
    RegisterFigure({std::string("store calls per extraction (") + form + "), library",
                    base + "tarnmail", "store_calls", "calls", 1, "", "", Limit::kReport, 0});
    RegisterFigure({std::string("store calls per extraction (") + form + "), the baseline",
                    base + "direct", "store_calls", "calls", 1, "", "", Limit::kReport, 0});
  }
  // The baseline reads one stream in 3 (body) or 4 (attachment) store calls; the library makes
  // 5 and 8, which no code can lower, so the 4 KiB ratio is held against that bound. Both
  // sides are timed in turns in one benchmark.
  for (const auto& [form, bound, text] :
       {std::tuple{"body", 3.0 / 5.0, "3/5"}, std::tuple{"attachment", 4.0 / 8.0, "4/8"}}) {
    const std::string bench = std::string("extract/") + form + "/4KiB/tarnmail_and_direct";
    benchmark::RegisterBenchmark(bench.c_str(), InTurns, std::size_t{4096},
                                 std::string_view(form) == "attachment")
        ->UseRealTime();
    Figure f{std::string("ExtractPayload, 4KiB ") + form + ", against its call-count bound " + text,
             bench,
             "tarnmail_bytes_per_second",
             "GB/s",
             kToGBps,
             "the direct read in turns with it, times the bound",
             bench,
             Limit::kRatioAtLeast,
             0.9};
    f.bound = bound;
    f.baselineCounter = "direct_bytes_per_second";
    RegisterFigure(f);
  }
  RegisterFigure({"library allocations per extraction (4 KiB body)", "extract/body/4KiB/tarnmail",
                  "allocations_per_extraction", "allocs", 1, "", "", Limit::kAtMost, 1});
  RegisterFigure({"library allocations per extraction (4 KiB attachment)",
                  "extract/attachment/4KiB/tarnmail", "allocations_per_extraction", "allocs", 1, "",
                  "", Limit::kAtMost, 1});
  return true;
}();

}  // namespace
}  // namespace tarnmail::bench
