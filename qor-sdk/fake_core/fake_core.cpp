/*
 * Stands in for the core behind the C interface, so that client code can run against planned
 * answers. The extern "C" functions lean on a few helpers: answer() logs a call and looks for a
 * planned fault, answer_with() and create() write their output on success, and release() tallies
 * destroys. They share the one State behind state(), which has no locking, so the calls have to
 * come from one thread at a time. A test calls reset(), plans faults, runs the client code, then
 * reads the State or asks released_once() for a verdict.
 */
#include "qor-sdk/fake_core/fake_core.hpp"

#include <algorithm>
#include <memory>

namespace fake_core {

namespace {

// Handles are addresses of blocks that live until the process ends, so that a second
// destroy is counted instead of freeing twice.
std::vector<std::unique_ptr<char>>& blocks() {
  // The vector is never deleted and reset() does not touch it, so an address is never handed out
  // twice in one process. A late destroy from an earlier test therefore shows up as unknown
  // instead of matching a new handle.
  static auto* b = new std::vector<std::unique_ptr<char>>();
  return *b;
}

}  // namespace

// The result is only an identity: one allocated byte whose address is cast to H*. Nothing here
// dereferences it as an H, and nothing may.
template <class H>
H* new_handle() {
  // Growth of the vector moves the unique_ptrs but not the bytes they own, so handles already
  // given out keep their addresses.
  blocks().push_back(std::make_unique<char>());
  auto* h = reinterpret_cast<H*>(blocks().back().get());
  state().created.push_back(h);
  return h;
}

// Logs the call, then picks its code. With the fault {"f", 2, 4}, the calls numbered 0 and 1 to
// "f" answer Success and the third answers 4.
QorErrorCode answer(const char* function) {
  State& s = state();
  s.calls.emplace_back(function);
  // The post-increment makes n the number of earlier calls, with a missing map entry starting at
  // 0, so the first call is call 0.
  const int n = s.call_counts[function]++;
  // The first matching fault wins, so an entry with call -1 hides later entries for the same
  // function.
  for (const auto& f : s.faults) {
    if (f.function == function && (f.call == -1 || f.call == n)) {
      return static_cast<QorErrorCode>(f.code);
    }
  }
  return QorErrorCode::Success;
}

// A query: writes `value` unless a fault answers for the call.
template <class T, class V>
QorErrorCode answer_with(const char* function, T* out, V value) {
  const QorErrorCode code = answer(function);
  // On a fault the caller's output variable is left as it was.
  if (code == QorErrorCode::Success) *out = static_cast<T>(value);
  return code;
}

// Checks for a fault first, so a failed create leaves *out untouched and adds nothing to
// `created`. A function named in null_out answers Success with a null handle, which is not entered
// in `created` either, so released_once() does not expect it back.
template <class H>
QorErrorCode create(const char* function, H** out) {
  const QorErrorCode code = answer(function);
  if (code != QorErrorCode::Success) return code;
  const auto& nulls = state().null_out;
  *out = std::find(nulls.begin(), nulls.end(), function) != nulls.end() ? nullptr : new_handle<H>();
  return code;
}

// Destroys bypass answer(): they appear in `calls` but not in call_counts, and no fault can be
// planned for them.
void release(const char* function, const void* handle) {
  state().calls.emplace_back(function);
  // A null destroy is logged before this return, so a test that compares the whole call list still
  // sees it, although it counts neither as a release nor as unknown.
  if (handle == nullptr) return;
  const auto& c = state().created;
  // The handle is only compared, never read, so even a stray pointer can be looked up here.
  // Filtering first keeps `releases` limited to handles from `created`.
  if (std::find(c.begin(), c.end(), handle) == c.end()) {
    ++state().unknown_releases;
    return;
  }
  ++state().releases[handle];
}

template <class H>
QorErrorCode create_with_record(const char* function, H** out, const QorOtelConfig* config) {
  SeenRecord& r = state().record;
  // Cleared on every call, so a create without a config cannot show the fields of the one before.
  // The record is filled even when a fault then makes the create fail.
  r = SeenRecord{};
  if (config != nullptr) {
    r.present = true;
    r.enable = config->enable;
    // Copies the text, so the record does not depend on the caller's buffer after the call. A null
    // pointer stays nullopt, which keeps it apart from an empty string.
    if (config->session_id != nullptr) r.session_id = std::string(config->session_id);
    r.export_interval_ms = config->export_interval_ms;
  }
  return create(function, out);
}

State& state() {
  // Allocated on first use and never deleted, so it can still be used by destructors that run
  // while the process exits.
  static auto* s = new State();
  return *s;
}

void reset() {
  // Assigns into the same object, so references obtained from state() stay valid. Planned faults
  // go away and block_size returns to 160, so a test has to set these after the reset.
  state() = State{};
}

// Counts in the `calls` log, which also holds destroys and null-handle destroys. Clearing that log
// restarts this count but not the call numbers that faults are matched against.
int count_of(const std::string& function) {
  return static_cast<int>(std::count(state().calls.begin(), state().calls.end(), function));
}

::testing::AssertionResult released_once() {
  const State& s = state();
  if (s.unknown_releases != 0) {
    return ::testing::AssertionFailure() << s.unknown_releases << " release(s) of unknown handles";
  }
  for (const void* h : s.created) {
    const auto it = s.releases.find(h);
    // A handle that was never destroyed has no entry and reads as 0, so leaks and double destroys
    // fail through the same test below.
    const int n = it == s.releases.end() ? 0 : it->second;
    if (n != 1) return ::testing::AssertionFailure() << "a handle released " << n << " times";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace fake_core

using fake_core::answer;
using fake_core::answer_with;
using fake_core::create;
using fake_core::create_with_record;
using fake_core::release;
using fake_core::state;

extern "C" {

void qor_set_sdk_wrapper_id(uint32_t id) noexcept {
  state().calls.emplace_back(__func__);
  state().wrapper_ids.push_back(id);
}

// __func__ is the key for the log, the faults and null_out, so tests have to spell the C function
// name exactly.
QorErrorCode qor_model_create_from_file(QorModelHandle** out, const char*) noexcept {
  return create(__func__, out);
}
QorErrorCode qor_model_create_from_buffer(QorModelHandle** out, const uint8_t*, size_t) noexcept {
  return create(__func__, out);
}
void qor_model_destroy(QorModelHandle* h) noexcept {
  release(__func__, h);
}
const char* qor_model_get_id(const QorModelHandle*) noexcept {
  state().calls.emplace_back(__func__);
  return "fake-model";
}
QorErrorCode qor_model_get_optimal_sample_rate(const QorModelHandle*, uint32_t* out) noexcept {
  return answer_with(__func__, out, 16000);
}
// Answers from the State whatever the rate, so a test can choose block sizes that do not divide a
// window, or 0.
QorErrorCode qor_model_get_optimal_block_size(const QorModelHandle*, uint32_t,
                                              size_t* out) noexcept {
  return answer_with(__func__, out, state().block_size);
}

QorErrorCode qor_processor_create(QorProcessorHandle** out, const QorModelHandle*,
                                  const QorOtelConfig* config) noexcept {
  return create_with_record(__func__, out, config);
}
void qor_processor_destroy(QorProcessorHandle* h) noexcept {
  release(__func__, h);
}
QorErrorCode qor_processor_initialize(QorProcessorHandle*, uint32_t, size_t, bool) noexcept {
  return answer(__func__);
}
QorErrorCode qor_processor_process(QorProcessorHandle*, float* audio, size_t n) noexcept {
  // A null pointer is answered before answer() runs, so the call is not logged and uses up no
  // planned fault.
  if (audio == nullptr) return QorErrorCode::NullPointer;
  const QorErrorCode code = answer(__func__);
  // Doubling makes in-place processing visible: a sample of 1.0 comes back as 2.0. It happens
  // whichever code is returned.
  for (size_t i = 0; i < n; ++i) audio[i] *= 2.0f;
  return code;
}
QorErrorCode qor_processor_terminate_session(QorProcessorHandle*) noexcept {
  return answer(__func__);
}
QorErrorCode qor_processor_context_create(QorProcessorContextHandle** out,
                                          const QorProcessorHandle*) noexcept {
  return create(__func__, out);
}
void qor_processor_context_destroy(QorProcessorContextHandle* h) noexcept {
  release(__func__, h);
}
QorErrorCode qor_processor_context_get_audio_delay(const QorProcessorContextHandle*,
                                                   size_t* out) noexcept {
  return answer_with(__func__, out, 480);
}
QorErrorCode qor_processor_context_get_parameter(const QorProcessorContextHandle*,
                                                 uint32_t parameter, float* out) noexcept {
  // The answer encodes the parameter number: 1 gives 1.5 here and 1.25 in the VAD counterpart, so
  // a wrong number or a mixed-up interface shows in the value.
  return answer_with(__func__, out, static_cast<float>(parameter) + 0.5f);
}
QorErrorCode qor_processor_context_set_parameter(QorProcessorContextHandle*, uint32_t,
                                                 float) noexcept {
  return answer(__func__);
}
QorErrorCode qor_processor_context_reset(QorProcessorContextHandle*) noexcept {
  return answer(__func__);
}

QorErrorCode qor_vad_create(QorVadHandle** out, const QorModelHandle*,
                            const QorOtelConfig* config) noexcept {
  return create_with_record(__func__, out, config);
}
void qor_vad_destroy(QorVadHandle* h) noexcept {
  release(__func__, h);
}
QorErrorCode qor_vad_initialize(QorVadHandle*, uint32_t, size_t, bool) noexcept {
  return answer(__func__);
}
QorErrorCode qor_vad_process(QorVadHandle*, const float* audio, size_t) noexcept {
  if (audio == nullptr) return QorErrorCode::NullPointer;
  return answer(__func__);
}
QorErrorCode qor_vad_terminate_session(QorVadHandle*) noexcept {
  return answer(__func__);
}
QorErrorCode qor_vad_context_create(QorVadContextHandle** out, const QorVadHandle*) noexcept {
  return create(__func__, out);
}
void qor_vad_context_destroy(QorVadContextHandle* h) noexcept {
  release(__func__, h);
}
QorErrorCode qor_vad_context_is_speech_detected(const QorVadContextHandle*, bool* out) noexcept {
  return answer_with(__func__, out, true);
}
QorErrorCode qor_vad_context_get_raw_vad_probability(const QorVadContextHandle*,
                                                     float* out) noexcept {
  return answer_with(__func__, out, 0.25f);
}
QorErrorCode qor_vad_context_get_prediction_delay(const QorVadContextHandle*,
                                                  size_t* out) noexcept {
  return answer_with(__func__, out, 320);
}
QorErrorCode qor_vad_context_get_parameter(const QorVadContextHandle*, uint32_t parameter,
                                           float* out) noexcept {
  return answer_with(__func__, out, static_cast<float>(parameter) + 0.25f);
}
QorErrorCode qor_vad_context_set_parameter(QorVadContextHandle*, uint32_t, float) noexcept {
  return answer(__func__);
}
QorErrorCode qor_vad_context_reset(QorVadContextHandle*) noexcept {
  return answer(__func__);
}

QorErrorCode qor_analyzer_pair_create(QorCollectorHandle** collector_out,
                                      QorAnalyzerHandle** analyzer_out,
                                      const QorModelHandle*) noexcept {
  const QorErrorCode code = answer(__func__);
  if (code != QorErrorCode::Success) return code;
  const auto& nulls = state().null_out;
  // The null_out keys here are "collector" and "analyzer", not the function name, so either half
  // can be null on its own. The other half is then still a real handle that has to be destroyed.
  const bool null_collector = std::find(nulls.begin(), nulls.end(), "collector") != nulls.end();
  const bool null_analyzer = std::find(nulls.begin(), nulls.end(), "analyzer") != nulls.end();
  *collector_out = null_collector ? nullptr : fake_core::new_handle<QorCollectorHandle>();
  *analyzer_out = null_analyzer ? nullptr : fake_core::new_handle<QorAnalyzerHandle>();
  return code;
}
QorErrorCode qor_collector_initialize(QorCollectorHandle*, uint32_t rate, size_t, bool) noexcept {
  // Noted before the answer, so a rate is recorded even when the initialize fails.
  state().collector_rates.push_back(rate);
  return answer(__func__);
}
QorErrorCode qor_collector_buffer(QorCollectorHandle*, const float* audio, size_t n) noexcept {
  if (audio == nullptr) return QorErrorCode::NullPointer;
  const QorErrorCode code = answer(__func__);
  // Keeps the address, to tell whether the caller's own samples were passed, and a copy of the
  // content, which outlasts any reuse of that memory. Failed calls are not recorded.
  if (code == QorErrorCode::Success) state().buffers.push_back({audio, {audio, audio + n}});
  return code;
}
void qor_collector_destroy(QorCollectorHandle* h) noexcept {
  release(__func__, h);
}
QorErrorCode qor_analyzer_analyze_buffered(QorAnalyzerHandle*, QorAnalysisResult* out) noexcept {
  const QorErrorCode code = answer(__func__);
  if (code != QorErrorCode::Success) return code;
  // The counter moves only on success, so it numbers delivered results. Analysis 2 answers 2.0,
  // 2.1 and so on up to 2.6, which also exposes swapped fields.
  const float n = static_cast<float>(state().analyses++);
  *out = {n, n + 0.1f, n + 0.2f, n + 0.3f, n + 0.4f, n + 0.5f, n + 0.6f};
  return code;
}
QorErrorCode qor_analyzer_reset(QorAnalyzerHandle*) noexcept {
  return answer(__func__);
}
QorErrorCode qor_analyzer_terminate_session(QorAnalyzerHandle*) noexcept {
  return answer(__func__);
}
void qor_analyzer_destroy(QorAnalyzerHandle* h) noexcept {
  release(__func__, h);
}

}  // extern "C"
