// A whole real-time processor over the benchmark-size DeepFilterNet (the network of
// bench/dfn: 48 kHz, FFT 960, hop 480, 32 ERB bands, 96 deep-filter bins, 64 channels,
// hidden size 256), block by block as an audio thread runs it. Each configuration
// reports, over 20 000 blocks timed one by one:
//   rtf               mean time per block / the block's duration
//   p50_us .. max_us  percentiles of the per-block time
//   p999_vs_p50       p99.9 / median (target: at most 2)
//   cpu_p999_vs_p50   the same over the thread's CPU time per block: what remains of the
//                     tail once preemption by other processes is taken out
//   outside_share     time outside the network / the network's time (target: at most 0.1)
//   heap_bytes        heap one instance holds after create and initialise (the
//                     allocator's own count of bytes in use, before against after)
//   resident_bytes    resident memory one instance adds over the same steps (the heap
//                     and the packed recurrent weights, which are mapped on their own)
//   plan_bytes        the model's memory plan, aligned as the runner lays it out
//   window_bytes      the runner's rolling spectrum window

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/dfn/dfn_settings.hpp"
#include "model-runner/enhancement_runner.hpp"
#include "morvex/custom_layers/dfn/deep_filter_net.hpp"
#include "qor-processor/model_storage.hpp"
#include "qor-processor/realtime_processor.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The benchmark model, written once by the project's model writer.
qor::SharedModelStorage bench_model() {
  static const qor::SharedModelStorage storage = []() -> qor::SharedModelStorage {
    const std::string path = "processor_bench_dfn.qormodel";
    const std::string make = std::string(QOR_BENCH_PYTHON) + " " + QOR_BENCH_SOURCE_DIR +
                             "/testing/qormodel_writer/make_model.py " + path + " dfn" +
                             bench::quoted_dfn_settings() +
                             " --metadata enhancement --meta latency=2 --meta "
                             "\"stft_config={'sample_rate':48000,'fft_size':960}\"";
    if (std::system(make.c_str()) != 0) return nullptr;
    auto s = qor::ModelStorage::from_file(path.c_str());
    return s.ok() ? std::move(s).value() : nullptr;
  }();
  return storage;
}

// Forwards to the real runner and adds up the time spent in it.
class TimedRunner : public model_interface::EnhancementModelInterface {
 public:
  explicit TimedRunner(std::unique_ptr<model_interface::EnhancementModelInterface> inner)
      : inner_(std::move(inner)) {}
  std::string_view id() const override { return inner_->id(); }
  const qormodel::ModelMetadata& metadata() const override { return inner_->metadata(); }
  std::optional<float> process(model_interface::SpectrumValue* frame,
                               std::uint64_t count) override {
    const auto t0 = Clock::now();
    auto p = inner_->process(frame, count);
    network_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    return p;
  }
  void reset() override { inner_->reset(); }

  double network_ns = 0;

 private:
  std::unique_ptr<model_interface::EnhancementModelInterface> inner_;
};

double thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Resident bytes of the process (the second field of /proc/self/statm, in pages).
std::size_t resident() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, pages = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &pages);
  std::fclose(f);
  return got == 2 ? pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

std::size_t align64(std::size_t n) {
  return (n + 63) / 64 * 64;
}

void BM_Processor(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto block = static_cast<std::size_t>(state.range(1));
  const qor::SharedModelStorage storage = bench_model();
  if (storage == nullptr) {
    state.SkipWithError("the benchmark model could not be written or loaded");
    return;
  }
  const qormodel::Model& model = storage->model();

  const std::size_t heap_before = heap_in_use();
  const std::size_t resident_before = resident();
  auto runner = model_runner::EnhancementRunner::create(model);
  if (!runner.ok()) {
    state.SkipWithError(runner.error().message.c_str());
    return;
  }
  auto* timed = new TimedRunner(std::move(runner).value());
  qor_sdk_telemetry::OpenTelemetryConfig metrics;
  metrics.enabled = true;  // per-call metrics filled and published, as in use
  auto made = qor::RealtimeProcessor::create(
      qor::RuntimeModel(qor::RuntimeModel::Runner(
          std::unique_ptr<model_interface::EnhancementModelInterface>(timed))),
      qor_sdk_telemetry::TelemetrySession::unattended(metrics), storage);
  if (!made.ok() || !made.value().initialize(rate, block, false).ok()) {
    state.SkipWithError("processor refused");
    return;
  }
  qor::RealtimeProcessor& p = made.value();
  const std::size_t heap_bytes = heap_in_use() - heap_before;
  const std::size_t resident_bytes = resident() - resident_before;

  std::mt19937 g(1);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> signal(block * 64);
  for (float& v : signal) v = noise(g);
  std::vector<float> audio(block);
  auto run = [&](std::size_t i) {
    const float* from = signal.data() + (i % 64) * block;
    std::copy(from, from + block, audio.begin());
    (void)p.process(audio);
    benchmark::DoNotOptimize(audio.data());
  };

  constexpr std::size_t kBlocks = 20000;
  std::vector<double> ns(kBlocks);
  std::vector<double> cpu(kBlocks);
  double network_ns = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < 500; ++i) run(i);  // warm caches and the transform
    timed->network_ns = 0;
    for (std::size_t i = 0; i < kBlocks; ++i) {
      const double c0 = thread_cpu_ns();
      const auto t0 = Clock::now();
      run(i);
      ns[i] = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
      cpu[i] = thread_cpu_ns() - c0;
    }
    network_ns = timed->network_ns;
  }
  double total = 0;
  for (const double v : ns) total += v;
  std::vector<double> sorted(ns);
  std::sort(sorted.begin(), sorted.end());
  auto pct = [&](double q) { return sorted[static_cast<std::size_t>(q * (kBlocks - 1))] / 1e3; };
  std::sort(cpu.begin(), cpu.end());
  auto cpu_pct = [&](double q) { return cpu[static_cast<std::size_t>(q * (kBlocks - 1))]; };
  const double block_ns = 1e9 * static_cast<double>(block) / rate;

  state.counters["rtf"] = total / kBlocks / block_ns;
  state.counters["p50_us"] = pct(0.5);
  state.counters["p99_us"] = pct(0.99);
  state.counters["p999_us"] = pct(0.999);
  state.counters["max_us"] = sorted.back() / 1e3;
  state.counters["p999_vs_p50"] = pct(0.999) / pct(0.5);
  state.counters["cpu_p999_vs_p50"] = cpu_pct(0.999) / cpu_pct(0.5);
  state.counters["outside_share"] = (total - network_ns) / network_ns;
  state.counters["heap_bytes"] = static_cast<double>(heap_bytes);
  state.counters["resident_bytes"] = static_cast<double>(resident_bytes);
  const auto plan = model.memory_plan();
  state.counters["plan_bytes"] =
      static_cast<double>(align64(plan.bump) + align64(plan.stack) + plan.heap);
  const auto& record = *model.network().dfn();
  state.counters["window_bytes"] =
      static_cast<double>(2 * (record.config.fft_size / 2 + 1) * record.config.filter_order * 4);
}
BENCHMARK(BM_Processor)
    ->ArgNames({"rate", "block"})
    ->Args({48000, 480})
    ->Args({44100, 512})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
