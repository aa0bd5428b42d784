/* The C interface of the qor_sdk core: every object is an opaque heap handle made by a
 * qor_ function and owned by the caller until its destroy function, which accepts a
 * null handle.
 *
 * Conventions shared by every function:
 * - A creating function takes the pointer that receives the new handle first, then its
 *   inputs; every other function takes its object first and output pointers last.
 * - Required pointer arguments are tested for null first, in argument order; the first
 *   null one is answered with QOR_ERROR_CODE_NULL_POINTER (1) and nothing is changed.
 * - On failure no handle and no output value is written and nothing is created.
 * - Strings the interface returns belong to the library and must not be freed; strings
 *   the caller passes are borrowed for the call only. Booleans are one byte, 0 or 1.
 * - No function creates a thread or takes a lock, and no exception leaves any of them.
 *
 * Functions that exist: qor_get_sdk_version, qor_get_compatible_model_version,
 * qor_set_sdk_wrapper_id; qor_model_create_from_file, qor_model_create_from_buffer,
 * qor_model_destroy, qor_model_get_id, qor_model_get_optimal_sample_rate,
 * qor_model_get_optimal_block_size; qor_processor_create, qor_processor_destroy,
 * qor_processor_initialize, qor_processor_process, qor_processor_terminate_session;
 * qor_processor_context_create, qor_processor_context_destroy,
 * qor_processor_context_get_audio_delay, qor_processor_context_get_parameter,
 * qor_processor_context_set_parameter, qor_processor_context_reset; qor_vad_create,
 * qor_vad_destroy, qor_vad_initialize, qor_vad_process, qor_vad_terminate_session;
 * qor_vad_context_create, qor_vad_context_destroy, qor_vad_context_is_speech_detected,
 * qor_vad_context_get_raw_vad_probability, qor_vad_context_get_prediction_delay,
 * qor_vad_context_get_parameter, qor_vad_context_set_parameter, qor_vad_context_reset;
 * qor_analyzer_pair_create, qor_collector_initialize, qor_collector_buffer,
 * qor_collector_destroy, qor_analyzer_analyze_buffered, qor_analyzer_reset,
 * qor_analyzer_terminate_session, qor_analyzer_destroy.
 */
#ifndef QOR_SDK_H
#define QOR_SDK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define QOR_NOEXCEPT noexcept
extern "C" {
#else
#define QOR_NOEXCEPT
#endif

/* Result of every function that can fail: an unsigned 32-bit value. */
#ifdef __cplusplus
enum class QorErrorCode : uint32_t {
  Success = 0,
  NullPointer = 1,
  ParameterOutOfRange = 2,
  NotInitialized = 3,
  AudioConfigUnsupported = 4,
  AudioConfigMismatch = 5,
  Internal = 7,
  ModelInvalid = 100,
  ModelVersionUnsupported = 101,
  FilePathInvalid = 102,
  FileSystem = 103,
  ModelDataUnaligned = 104,
  ModelTypeUnsupported = 105,
};
#else
typedef uint32_t QorErrorCode;
#endif

/* The same values for C and C++ callers alike. */
#define QOR_ERROR_CODE_SUCCESS 0u
#define QOR_ERROR_CODE_NULL_POINTER 1u
#define QOR_ERROR_CODE_PARAMETER_OUT_OF_RANGE 2u
/* Processing on an object that has not been initialised successfully. */
#define QOR_ERROR_CODE_NOT_INITIALIZED 3u
/* A sample rate outside 8000..192000 Hz, or a block size that cannot be served. */
#define QOR_ERROR_CODE_AUDIO_CONFIG_UNSUPPORTED 4u
/* A block whose length the initialised configuration does not allow. */
#define QOR_ERROR_CODE_AUDIO_CONFIG_MISMATCH 5u
/* An internal failure, and any error without a code of its own. */
#define QOR_ERROR_CODE_INTERNAL 7u
/* Model data rejected by the model reader (also an empty file or buffer). */
#define QOR_ERROR_CODE_MODEL_INVALID 100u
/* A model container version other than the one qor_get_compatible_model_version gives. */
#define QOR_ERROR_CODE_MODEL_VERSION_UNSUPPORTED 101u
/* A model file path that is not valid UTF-8. */
#define QOR_ERROR_CODE_FILE_PATH_INVALID 102u
/* A model file that cannot be opened, inspected or mapped. */
#define QOR_ERROR_CODE_FILE_SYSTEM 103u
/* Model bytes that do not start on a 64-byte boundary. */
#define QOR_ERROR_CODE_MODEL_DATA_UNALIGNED 104u
/* A model whose kind does not fit the requested object, or whose network cannot be
 * built. */
#define QOR_ERROR_CODE_MODEL_TYPE_UNSUPPORTED 105u

/* Opaque handles. */
typedef struct QorModelHandle QorModelHandle;
typedef struct QorProcessorHandle QorProcessorHandle;
typedef struct QorVadHandle QorVadHandle;
typedef struct QorProcessorContextHandle QorProcessorContextHandle;
typedef struct QorVadContextHandle QorVadContextHandle;
typedef struct QorCollectorHandle QorCollectorHandle;
typedef struct QorAnalyzerHandle QorAnalyzerHandle;

/* Per-object user-metrics options; a creator may pass none (a null pointer). */
typedef struct QorOtelConfig {
  uint8_t enable;              /* 0 or 1: export user metrics for this object */
  const char* session_id;      /* nullable, NUL-terminated: the session id attribute */
  uint32_t export_interval_ms; /* export period; 0 keeps the default of 60 s */
} QorOtelConfig;

/* The seven scores of one analysis. */
typedef struct QorAnalysisResult {
  float risk_score;
  float speaker_reverb;
  float speaker_loudness;
  float interfering_speech;
  float noise;
  float codec_degradation;
  float packet_loss;
} QorAnalysisResult;

/* --- process-wide ---------------------------------------------------------------------- */

/* The library's version, "0.23.0" (static text). */
const char* qor_get_sdk_version(void) QOR_NOEXCEPT;

/* The model container version this library reads (7). */
uint32_t qor_get_compatible_model_version(void) QOR_NOEXCEPT;

/* Records which wrapper drives the core (0 c, 1 cpp, 2 rs, 3 py, 4 node, 5 wasm,
 * 6 pipecat, 7 livekit, 8 qor-livekit-py, 9 qor-livekit-node). An id above 9 is ignored;
 * only the first recorded id counts. Any thread may call it. */
void qor_set_sdk_wrapper_id(uint32_t id) QOR_NOEXCEPT;

/* --- models ---------------------------------------------------------------------------- */

/* Loads the model file at `path` (NUL-terminated UTF-8), mapped read-only; the file is
 * not kept open. 0 and a new handle in *out; 102 for a path that is not UTF-8, 103 when
 * the file cannot be opened, inspected or mapped (a directory included), 101 for another
 * container version, 100 for anything else the reader rejects or an identifier holding a
 * NUL byte. */
QorErrorCode qor_model_create_from_file(QorModelHandle** out, const char* path) QOR_NOEXCEPT;

/* Loads the model in buffer[0 .. length) in place. The buffer must start on a 64-byte
 * boundary (else 104) and stay alive and unchanged until the last object made from the
 * model is destroyed. Other codes as for qor_model_create_from_file. */
QorErrorCode qor_model_create_from_buffer(QorModelHandle** out, const uint8_t* buffer,
                                          size_t length) QOR_NOEXCEPT;

/* Releases the handle's reference to the model; objects made from it keep theirs. */
void qor_model_destroy(QorModelHandle* model) QOR_NOEXCEPT;

/* The model identifier, owned by the handle and valid until qor_model_destroy (the same
 * pointer on every call); null for a null handle. */
const char* qor_model_get_id(const QorModelHandle* model) QOR_NOEXCEPT;

/* The model's sample rate in Hz (48000 for a bypass model). */
QorErrorCode qor_model_get_optimal_sample_rate(const QorModelHandle* model,
                                               uint32_t* out) QOR_NOEXCEPT;

/* The model's hop at `sample_rate`: floor(sample_rate x hop / model rate), so that a
 * block of this size makes exactly one model hop. 0 for a sample rate of 0 and for a
 * model whose rate is 0; a quotient beyond SIZE_MAX gives SIZE_MAX. */
QorErrorCode qor_model_get_optimal_block_size(const QorModelHandle* model, uint32_t sample_rate,
                                              size_t* out) QOR_NOEXCEPT;

/* --- processors ------------------------------------------------------------------------ */

/* A processor for an enhancement or bypass model (else 105, as for a model whose network
 * or transform settings cannot run). `config` may be null: metrics then follow the
 * environment. The processor keeps the model alive; the model handle may go first.
 * 7 when the metrics session cannot be started. */
QorErrorCode qor_processor_create(QorProcessorHandle** out, const QorModelHandle* model,
                                  const QorOtelConfig* config) QOR_NOEXCEPT;

/* Ends the metrics session and releases the processor; its contexts stay valid. */
void qor_processor_destroy(QorProcessorHandle* processor) QOR_NOEXCEPT;

/* Prepares for blocks of num_frames samples (at most that many when
 * allow_variable_frames) at sample_rate. 4 for a rate outside 8000..192000 Hz, a block
 * size of 0 and one too large to be served; the processor is then uninitialised and
 * process returns 3 until an initialise succeeds. May be repeated between process calls. */
QorErrorCode qor_processor_initialize(QorProcessorHandle* processor, uint32_t sample_rate,
                                      size_t num_frames, bool allow_variable_frames) QOR_NOEXCEPT;

/* Enhances audio[0 .. num_frames) in place, delayed by the context's audio delay. 3 when
 * not initialised (audio unchanged); 5 for a length the configuration does not allow
 * (audio zeroed). Allocates nothing and takes no lock. */
QorErrorCode qor_processor_process(QorProcessorHandle* processor, float* audio,
                                   size_t num_frames) QOR_NOEXCEPT;

/* Ends the processor's metrics session (idempotent); processing goes on. */
QorErrorCode qor_processor_terminate_session(QorProcessorHandle* processor) QOR_NOEXCEPT;

/* --- processor contexts ---------------------------------------------------------------- */

/* Parameter numbers; every number other than 1 is taken as bypass. */
#define QOR_PROCESSOR_PARAMETER_BYPASS 0u
#define QOR_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL 1u

/* A handle on the processor's control block, usable from any thread while another
 * processes, and after the processor is destroyed. */
QorErrorCode qor_processor_context_create(QorProcessorContextHandle** out,
                                          const QorProcessorHandle* processor) QOR_NOEXCEPT;

void qor_processor_context_destroy(QorProcessorContextHandle* context) QOR_NOEXCEPT;

/* The processor's output delay in samples (before initialise: the model delay at the
 * model's rate). */
QorErrorCode qor_processor_context_get_audio_delay(const QorProcessorContextHandle* context,
                                                   size_t* out) QOR_NOEXCEPT;

/* The level for parameter 1; otherwise 1.0 when bypass is on, else 0.0. */
QorErrorCode qor_processor_context_get_parameter(const QorProcessorContextHandle* context,
                                                 uint32_t parameter, float* out) QOR_NOEXCEPT;

/* value must lie in 0.0 ..= 1.0 (else 2, nothing changed). Parameter 1 sets the level;
 * any other parameter sets bypass to value > 0. Takes effect at the next process call. */
QorErrorCode qor_processor_context_set_parameter(QorProcessorContextHandle* context,
                                                 uint32_t parameter, float value) QOR_NOEXCEPT;

/* Requests a reset, served once by the next process call: the rings refilled with their
 * latency in zeros, the runner and the transform cleared. */
QorErrorCode qor_processor_context_reset(QorProcessorContextHandle* context) QOR_NOEXCEPT;

/* --- voice activity detectors --------------------------------------------------------- */

/* A detector for a voice activity model (else 105, as for a model whose network or
 * transform settings cannot run). `config` may be null: metrics then follow the
 * environment. The detector keeps the model alive; the model handle may go first. */
QorErrorCode qor_vad_create(QorVadHandle** out, const QorModelHandle* model,
                            const QorOtelConfig* config) QOR_NOEXCEPT;

/* Ends the metrics session and releases the detector; its contexts stay valid. */
void qor_vad_destroy(QorVadHandle* vad) QOR_NOEXCEPT;

/* Prepares for blocks of num_frames samples (at most that many when
 * allow_variable_frames) at sample_rate; codes as for qor_processor_initialize. A failed
 * initialise leaves the detector uninitialised: process returns 3 until one succeeds. */
QorErrorCode qor_vad_initialize(QorVadHandle* vad, uint32_t sample_rate, size_t num_frames,
                                bool allow_variable_frames) QOR_NOEXCEPT;

/* Reads audio[0 .. num_frames) (never written) and publishes, per model hop, the speech
 * decision and the raw probability in the detector's context. 3 when not initialised;
 * 5 for a block longer than the initialised size, or shorter with fixed blocks.
 * Allocates nothing and takes no lock. */
QorErrorCode qor_vad_process(QorVadHandle* vad, const float* audio, size_t num_frames) QOR_NOEXCEPT;

/* Ends the detector's metrics session (idempotent); detection goes on. */
QorErrorCode qor_vad_terminate_session(QorVadHandle* vad) QOR_NOEXCEPT;

/* --- detector contexts ----------------------------------------------------------------- */

/* Parameter numbers; every number above 2 is taken as the minimum speech duration. */
#define QOR_VAD_PARAMETER_SPEECH_HOLD_DURATION 0u   /* seconds, 0 ..= the maximum hold */
#define QOR_VAD_PARAMETER_SENSITIVITY 1u            /* probability threshold, 0 ..= 1 */
#define QOR_VAD_PARAMETER_MINIMUM_SPEECH_DURATION 2u /* seconds, 0 ..= 1 */

/* A handle on the detector's results and parameters, usable from any thread while
 * another processes, and after the detector is destroyed. */
QorErrorCode qor_vad_context_create(QorVadContextHandle** out,
                                    const QorVadHandle* vad) QOR_NOEXCEPT;

void qor_vad_context_destroy(QorVadContextHandle* context) QOR_NOEXCEPT;

/* The decision of the last processed hop. */
QorErrorCode qor_vad_context_is_speech_detected(const QorVadContextHandle* context,
                                                bool* out) QOR_NOEXCEPT;

/* The model's speech probability of the last processed hop. */
QorErrorCode qor_vad_context_get_raw_vad_probability(const QorVadContextHandle* context,
                                                     float* out) QOR_NOEXCEPT;

/* Samples by which the decision lags the audio passed in (adapter latency plus model
 * delay). */
QorErrorCode qor_vad_context_get_prediction_delay(const QorVadContextHandle* context,
                                                  size_t* out) QOR_NOEXCEPT;

QorErrorCode qor_vad_context_get_parameter(const QorVadContextHandle* context, uint32_t parameter,
                                           float* out) QOR_NOEXCEPT;

/* 2 (nothing stored) for a value outside the parameter's range or not a number. Takes
 * effect at the next process call. */
QorErrorCode qor_vad_context_set_parameter(QorVadContextHandle* context, uint32_t parameter,
                                           float value) QOR_NOEXCEPT;

/* Requests a reset, served by the next process call, and clears the published decision
 * and probability at once. */
QorErrorCode qor_vad_context_reset(QorVadContextHandle* context) QOR_NOEXCEPT;

/* --- collector and analyzer ------------------------------------------------------------ */

/* Both halves of an analysis from one analysis model: the collector buffers audio on the
 * audio thread, the analyzer analyses the newest frames on any other thread. 105 (and
 * neither out pointer written) for a model of another kind or one that cannot run. The
 * two are destroyed separately, in either order. Analyzers never export user metrics. */
QorErrorCode qor_analyzer_pair_create(QorCollectorHandle** collector_out,
                                      QorAnalyzerHandle** analyzer_out,
                                      const QorModelHandle* model) QOR_NOEXCEPT;

/* Sizes the collector for blocks of `num_frames` samples at `sample_rate` (at most that
 * many when `allow_variable_frames`) and forgets every frame collected so far. 4 for a
 * rate outside 8000..192000 Hz or a block size that cannot be served; any failure leaves
 * the collector uninitialised. Not for the audio thread. */
QorErrorCode qor_collector_initialize(QorCollectorHandle* collector, uint32_t sample_rate,
                                      size_t num_frames, bool allow_variable_frames) QOR_NOEXCEPT;

/* Appends one block (only read) to the frames the analyzer sees. 3 before a successful
 * initialise, 5 for a length the configuration does not allow. A pending analyzer reset
 * is served first, even for a refused block. Audio thread: allocates nothing, takes no
 * lock. */
QorErrorCode qor_collector_buffer(QorCollectorHandle* collector, const float* audio,
                                  size_t num_frames) QOR_NOEXCEPT;

/* Releases the collector; its analyzer stays usable. */
void qor_collector_destroy(QorCollectorHandle* collector) QOR_NOEXCEPT;

/* Analyses the newest frames the collector has published (zeros for frames not yet
 * collected; silence before any buffering and while a reset is pending) into *out.
 * 7 when the model's analysis settings do not fit together. Runs the whole network: not
 * for the audio thread. */
QorErrorCode qor_analyzer_analyze_buffered(QorAnalyzerHandle* analyzer,
                                           QorAnalysisResult* out) QOR_NOEXCEPT;

/* Asks the collector to forget its frames at its next buffer call; analyses until then
 * see silence. Any thread, at any time. */
QorErrorCode qor_analyzer_reset(QorAnalyzerHandle* analyzer) QOR_NOEXCEPT;

/* Ends the analyzer's metrics session; idempotent, and analysing still works. */
QorErrorCode qor_analyzer_terminate_session(QorAnalyzerHandle* analyzer) QOR_NOEXCEPT;

/* Ends the metrics session and releases the analyzer; its collector stays usable. */
void qor_analyzer_destroy(QorAnalyzerHandle* analyzer) QOR_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QOR_SDK_H */
