/*
 * Runs a model over a live audio stream in blocks of the caller's size. create ties model,
 * pipeline, telemetry session and shared context together; initialize must then succeed before
 * process accepts audio. In process, the adapter cuts the caller's blocks into hops, the pipeline
 * enhances, analyses or delays each hop, and the output ring carries the result back into the same
 * buffer. Level, bypass and reset requests arrive through the context, which in turn publishes the
 * current delay.
 */
#include "qor-processor/realtime_processor.hpp"

#include <algorithm>
#include <new>

#include "qor-common/fatal.hpp"

namespace qor {
namespace {

using qor_common::unexpected;
using qormodel::ModelMetadata;

using ProcessResult = qor_common::Result<void, ProcessorError>;

ProcessResult refuse(ProcessorError error) {
  return unexpected(error);
}

// x * to / from in integers, never overflowing in between.
std::uint64_t rescaled(std::uint64_t x, std::uint32_t to, std::uint32_t from) {
  // Rounds down. 48000 samples at 48 kHz become 16000 at 16 kHz, and to_millis gives 1000 for
  // both.
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(x) * to / from);
}

std::uint64_t to_millis(std::uint64_t samples, std::uint32_t rate) {
  return rescaled(samples, 1000, rate);
}

}  // namespace

// Members are initialised in the order the class declares them, not the order of this list.
// storage_ aside, that order matters: kind_ must be read before model is moved from, enhancer_ and
// detector_ need a finished model_, and the hop, delay and rate fields need a finished pipeline_.
RealtimeProcessor::RealtimeProcessor(SharedModelStorage storage,
                                     qor_sdk_telemetry::TelemetrySession session,
                                     ModelPipeline pipeline, RuntimeModel model,
                                     SharedProcessorContext context, float gain)
    : storage_(std::move(storage)),
      session_(std::move(session)),
      pipeline_(std::move(pipeline)),
      kind_(model.kind()),
      model_(std::move(model)),
      enhancer_(model_.enhancement()),
      detector_(model_.vad()),
      context_(std::move(context)),
      model_hop_(pipeline_.host_hop_size()),
      block_size_(pipeline_.host_hop_size()),
      output_delay_(pipeline_.model_delay()),
      model_rate_(pipeline_.model_rate()),
      sample_rate_(pipeline_.model_rate()),
      gain_(gain) {}

qor_common::Result<RealtimeProcessor, ProcessorError> RealtimeProcessor::create(
    RuntimeModel model, qor_sdk_telemetry::TelemetrySession session,
    SharedModelStorage storage) {
  // These kinds have no branch that handles audio in process, so they are turned away before a
  // pipeline is built.
  if (model.kind() == RuntimeModel::Kind::Analysis ||
      model.kind() == RuntimeModel::Kind::Enrollment) {
    session.terminate_session();
    return unexpected(ProcessorError::ModelTypeUnsupported);
  }

  const ModelMetadata metadata = model.info().metadata();
  // Both stay at 1.0 for a detector model and for an enhancement model that leaves them out, so
  // full level with unchanged gain is the default.
  float level = 1.0f;
  float gain = 1.0f;
  if (const auto* e = metadata.get_if<ModelMetadata::Enhancement>()) {
    level = e->default_enhancement_level.value_or(1.0f);
    gain = e->enhancement_scale.value_or(1.0f);
  } else if (const auto* t = metadata.get_if<ModelMetadata::TseEnhancement>()) {
    level = t->default_enhancement_level.value_or(1.0f);
    gain = t->enhancement_scale.value_or(1.0f);
  }

  // STFT settings no host rate can take are refused here, never on the audio thread.
  auto pipeline = ModelPipeline::new_inner(metadata, false, 0);
  if (!pipeline.ok()) return unexpected(ProcessorError::ModelTypeUnsupported);
  // Until initialize runs, the context reports the model's delay alone; initialize replaces it
  // with a sum that includes the adapter's latency.
  auto context = std::make_shared<ProcessorContext>(pipeline.value().model_delay(), level);
  return RealtimeProcessor(std::move(storage), std::move(session), std::move(pipeline).value(),
                           std::move(model), std::move(context), gain);
}

// The model is built first because the session needs its id. storage is moved last, since the
// model is made from it and the processor must keep it for as long as the model runs.
qor_common::Result<RealtimeProcessor, ProcessorError> create_realtime_processor(
    SharedModelStorage storage, const qor_sdk_telemetry::OtelRecord* config) {
  auto model = RuntimeModel::from_model(storage->model());
  if (!model.ok()) return unexpected(ProcessorError::ModelTypeUnsupported);
  auto session = qor_sdk_telemetry::TelemetrySession::create(
      qor_sdk_telemetry::OpenTelemetryConfig::for_instance(config), model.value().info().id());
  if (!session.ok()) return unexpected(ProcessorError::Internal);
  return RealtimeProcessor::create(std::move(model).value(), std::move(session).value(),
                                   std::move(storage));
}

qor_common::Result<void, ProcessorError> RealtimeProcessor::initialize(std::uint32_t sample_rate,
                                                                       std::size_t num_frames,
                                                                       bool allow_variable_frames) {
  // Cleared before any check, so a refused call leaves the processor answering NotInitialized
  // until a later initialize succeeds, even if it was working before.
  initialized_ = false;
  if (sample_rate < ModelPipeline::kMinHostRate || sample_rate > ModelPipeline::kMaxHostRate) {
    return refuse(ProcessorError::AudioConfigUnsupported);
  }
  const std::uint32_t old_rate = sample_rate_;
  block_size_ = num_frames;
  sample_rate_ = sample_rate;
  // The block size is the caller's: a ring that cannot be allocated is a refusal, not a
  // stop. Everything else sized here is bounded by the rate range and the model checks.
  try {
    QOR_TRY(prepare(sample_rate, num_frames, allow_variable_frames));
  } catch (const std::bad_alloc&) {
    return refuse(ProcessorError::AudioConfigUnsupported);
  }
  // Both parts are settled only once prepare has run, as the adapter's latency depends on the
  // block size and the host rate.
  output_delay_ = adapter_.latency() + pipeline_.model_delay();
  context_->set_audio_delay(output_delay_);
  reset_runner();
  if (sample_rate != old_rate) {
    processed_samples_ = rescaled(processed_samples_, sample_rate, old_rate);
    speech_samples_ = rescaled(speech_samples_, sample_rate, old_rate);
  }
  initialized_ = true;
  return {};
}

// Translates the model's hop to the host rate: 160 samples at 16 kHz become 480 at 48 kHz and 441
// at 44.1 kHz. The adapter goes first because its latency sizes the output ring and is passed on
// to the pipeline.
qor_common::Result<void, ProcessorError> RealtimeProcessor::prepare(std::uint32_t sample_rate,
                                                                    std::size_t num_frames,
                                                                    bool allow_variable_frames) {
  // The rate range bounds the product well inside 64 bits.
  const std::uint64_t host_hop = static_cast<std::uint64_t>(sample_rate) * model_hop_ / model_rate_;
  // Refuses a block of 0 and one whose ring sizes (block + latency, counted modulo twice
  // that, in f32) would overflow.
  if (!adapter_.prepare(num_frames, host_hop, allow_variable_frames).ok()) {
    return refuse(ProcessorError::AudioConfigUnsupported);
  }
  const std::size_t latency = adapter_.latency();
  output_.prepare(num_frames + latency, latency);
  pipeline_.initialize(sample_rate, latency);
  // The adapter hands out hops of host_hop samples and the pipeline works in its own hop size, so
  // the two separately computed lengths must agree.
  QOR_CHECK(pipeline_.host_hop_size() == host_hop, "transform hop {} against adapter hop {}",
            pipeline_.host_hop_size(), host_hop);
  return {};
}

// Clears the runner's state alone. In process the callers pair it with reset_dsp, so that model
// and transform start afresh together.
void RealtimeProcessor::reset_runner() {
  if (enhancer_ != nullptr) enhancer_->reset();
  if (detector_ != nullptr) detector_->reset();
}

qor_common::Result<void, ProcessorError> RealtimeProcessor::process(std::span<float> audio) {
  // This refusal and the next leave the caller's audio untouched, whereas a wrong block length
  // silences it.
  if (!initialized_) return refuse(ProcessorError::NotInitialized);
  if (kind_ == RuntimeModel::Kind::TseEnhancement && !model_.tse_enhancement()->voiceprint()) {
    return refuse(ProcessorError::VoiceprintMissing);
  }
  qor_sdk_telemetry::TelemetryUpdater updater(session_.publisher());

  // The live parameters, read once for the whole call.
  const bool bypass = context_->bypass();
  // With level 0.5 and a gain of 1.2 the effective level is 0.6; bypass forces it to 0 whatever
  // the level.
  const float level = context_->enhancement_level();
  const float effective_level = bypass ? 0.0f : level * gain_;
  pipeline_.apply_detector_parameters();
  const bool has_detector = pipeline_.has_detector();
  // In an enhancement model, a detector keeps the model running even in bypass or at level 0,
  // because its speech decision is still wanted. Without a detector those settings send the hops
  // down the dry path.
  const bool model_runs =
      has_detector || (kind_ != RuntimeModel::Kind::Vad && effective_level > 0.0f);

  // A requested reset also drops buffered audio and the dry path. The branch below leaves those
  // alone, so sound already on its way continues when the model merely stops.
  if (context_->take_reset_request()) {
    adapter_.reset();
    output_.reset();
    pipeline_.reset_dry_path();
    reset_runner();
    pipeline_.reset_dsp();
  } else if (!model_runs && model_active_) {
    // A model that stops running starts from a clean state when it runs again.
    reset_runner();
    pipeline_.reset_dsp();
    // Cleared so that the reset happens once when the model stops, not again on each idle call.
    model_active_ = false;
  }

  MixInputs inputs;
  inputs.collect_metrics = updater.data() != nullptr;
  inputs.snr_speech_threshold = updater.snr_speech_threshold();
  inputs.enhancement_level = level;
  inputs.effective_level = effective_level;
  // One object serves all hops of this call; its sample counts join the running totals after the
  // adapter has finished.
  CallStats stats;

  // With a block size of 480, a variable configuration accepts 0 to 480 samples and a fixed one
  // exactly 480.
  const bool length_ok =
      adapter_.variable_block() ? audio.size() <= block_size_ : audio.size() == block_size_;
  const auto mismatch = [&] {
    std::fill(audio.begin(), audio.end(), 0.0f);
    return refuse(ProcessorError::AudioConfigMismatch);
  };
  if (!length_ok) return mismatch();

  const qor_dsp::AdapterPass pass = adapter_.process(audio, &output_, [&](std::span<float> hop) {
    switch (kind_) {
      case RuntimeModel::Kind::Enhancement:
      case RuntimeModel::Kind::TseEnhancement:
        if (model_runs) {
          // Remembers that the runner now holds state, which a later call has to clear if the
          // model stops.
          model_active_ = true;
          pipeline_.enhance(*enhancer_, hop, inputs, stats);
        } else {
          pipeline_.pass_dry(hop);  // aligned with what the enhanced path would give
        }
        return;
      case RuntimeModel::Kind::Vad:
        model_active_ = true;
        (void)pipeline_.detect(*detector_, hop, stats);  // the audio passes unchanged
        return;
      case RuntimeModel::Kind::Analysis:
        // create refuses Analysis and Enrollment, so reaching either case means a processor was
        // built around that check.
        QOR_FATAL("Analysis models should not run in the real-time path");
      case RuntimeModel::Kind::Enrollment:
        QOR_FATAL("Enrollment models should not run in the real-time path");
    }
  });
  if (pass != qor_dsp::AdapterPass::Ok) return mismatch();

  // Reached only when the whole block went through, so refused blocks do not count as processed
  // time.
  processed_samples_ += stats.processed_samples;
  speech_samples_ += stats.speech_samples;

  if (qor_sdk_telemetry::OpenTelemetryData* data = updater.data()) {
    // Counts this call alone, while the two durations below are totals since the processor was
    // made.
    data->process_calls = 1;
    // Converting the total avoids piling up rounding: ten blocks of 100 samples at 16 kHz last
    // 6.25 ms each, which would add up to 60 when rounded singly, while 1000 samples give 62.
    data->speech_duration_ms = to_millis(speech_samples_, sample_rate_);
    data->processed_ms = to_millis(processed_samples_, sample_rate_);
    data->vad_created = has_detector;
    data->input_clipping_samples = stats.input_clipping;
    data->output_clipping_samples = stats.output_clipping;
    data->signal_power = stats.signal_power;
    data->noise_power = stats.noise_power;
    data->sample_rate = sample_rate_;
    data->frame_size = block_size_;
    data->output_delay = output_delay_;
    data->enhancement_level = level;
    data->bypass = bypass;
  }
  // Comes after the fields are filled in, and is skipped when a length mismatch returns early.
  updater.finish(session_.publisher());
  return {};
}

}  // namespace qor
