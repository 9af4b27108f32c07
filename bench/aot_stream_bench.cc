// Microbenchmarks of the AOT stream operations and of DescribeRecord on
// streams of 10, 100 and 1,000 records (bench/bench_records.h). Each figure
// is the time of one operation on a stream of that size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_records.h"
#include "editing/record_text.h"
#include "requirements/aot_stream.h"
#include "requirements/record_catalogue.h"

namespace quorbix::bench {
namespace {

namespace rq = quorbix::requirements;

// A stream loaded the way its owner loads it: Allocate, copy the bytes into
// the buffer, set the length.
void Load(rq::AOTStream& stream, const Bytes& bytes) {
  stream.Allocate(static_cast<int64_t>(bytes.size()) + 100);
  std::copy(bytes.begin(), bytes.end(), stream.buffer.begin());
  stream.length = static_cast<int32_t>(bytes.size());
}

int Records(const benchmark::State& state) { return static_cast<int>(state.range(0)); }

// The last record (terminal server, 44/1): a whole walk.
void BM_Find(benchmark::State& state) {
  rq::AOTStream stream;
  Load(stream, StreamOfRecords(Records(state)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(stream.Find(rq::TerminalServerRequirement, 1));
  }
  state.SetItemsProcessed(state.iterations() * Records(state));
}

// Every MEM record, as SET, DEL and RPT visit the similar records.
void BM_FindAll(benchmark::State& state) {
  rq::AOTStream stream;
  Load(stream, StreamOfRecords(Records(state)));
  for (auto _ : state) {
    int32_t position = stream.Find(rq::MemoryRequirement, 1);
    while (position != rq::kNoRecord) {
      position = stream.Find(rq::MemoryRequirement, 1,
                             position + static_cast<int32_t>(stream.RecordAt(position).size()));
    }
    benchmark::DoNotOptimize(position);
  }
  state.SetItemsProcessed(state.iterations() * Records(state));
}

// Appends one MEM record; the owner then sets the length back, so every
// iteration appends to a stream of the same size.
void BM_Add(benchmark::State& state) {
  rq::AOTStream stream;
  Load(stream, StreamOfRecords(Records(state)));
  const int32_t length = stream.length;
  const Bytes mem = MemRecord(100);
  const std::span<const uint8_t> payload(mem.data() + rq::kRecordHeaderSize,
                                         mem.size() - rq::kRecordHeaderSize);
  for (auto _ : state) {
    benchmark::DoNotOptimize(stream.Add(rq::MemoryRequirement, 1, 24, payload));
    stream.length = length;
  }
}

// Removes the first record (after the group), so that all others move. The
// streams are restored in batches outside the timing.
void BM_Delete(benchmark::State& state) {
  const Bytes bytes = StreamOfRecords(Records(state));
  const size_t copies = std::max<size_t>(16, (4u << 20) / bytes.size());
  std::vector<std::unique_ptr<rq::AOTStream>> streams;
  for (size_t i = 0; i < copies; ++i) {
    streams.push_back(std::make_unique<rq::AOTStream>());
    Load(*streams.back(), bytes);
  }
  const int32_t first = rq::kAotHeaderSize + 20;  // behind the group record
  size_t next = 0;
  for (auto _ : state) {
    if (next == copies) {
      state.PauseTiming();
      for (std::unique_ptr<rq::AOTStream>& stream : streams) {
        std::copy(bytes.begin(), bytes.end(), stream->buffer.begin());
        stream->length = static_cast<int32_t>(bytes.size());
      }
      next = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(streams[next++]->Delete(first));
  }
}

void BM_GetLast(benchmark::State& state) {
  rq::AOTStream stream;
  Load(stream, StreamOfRecords(Records(state)));
  for (auto _ : state) benchmark::DoNotOptimize(stream.GetLast());
  state.SetItemsProcessed(state.iterations() * Records(state));
}

// The texts of every record of the stream, as RPT -c makes them.
void BM_DescribeRecord(benchmark::State& state) {
  rq::AOTStream stream;
  Load(stream, StreamOfRecords(Records(state)));
  std::vector<int32_t> positions;
  for (int32_t p = rq::kAotHeaderSize; p < stream.length;) {
    positions.push_back(p);
    p += static_cast<int32_t>(stream.RecordAt(p).size());
  }
  for (auto _ : state) {
    for (int32_t position : positions) {
      editing::RecordTexts texts = editing::DescribeRecord(stream.RecordAt(position));
      benchmark::DoNotOptimize(texts.detail.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * Records(state));
}

#define QUORBIX_STREAM_SIZES Arg(10)->Arg(100)->Arg(1000)
BENCHMARK(BM_Find)->QUORBIX_STREAM_SIZES;
BENCHMARK(BM_FindAll)->QUORBIX_STREAM_SIZES;
BENCHMARK(BM_Add)->QUORBIX_STREAM_SIZES;
BENCHMARK(BM_Delete)->QUORBIX_STREAM_SIZES;
BENCHMARK(BM_GetLast)->QUORBIX_STREAM_SIZES;
BENCHMARK(BM_DescribeRecord)->QUORBIX_STREAM_SIZES;

}  // namespace
}  // namespace quorbix::bench

BENCHMARK_MAIN();
