/* A C program against the public header: compiled as C, it calls the interface the way
 * a C caller does. Argument: a bypass model file written by the test model writer. */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_interface/qor_sdk.h"

/* Counts failed checks and decides the exit status. Its address also serves as a non-null sentinel
   for handles that a refused call must not write. */
static int failures = 0;

/* A failed check is printed and counted, and the program goes on. The do/while wrapper makes the
   macro one statement, so it can stand under an if without braces. */
#define EXPECT(cond)                                                     \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

/* Returns a malloc'd buffer that the caller frees, or NULL if the file is missing, empty or not
   read in full. *size can be set even when the result is NULL, so callers have to test the pointer
   and not the size. */
static unsigned char* read_file(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  unsigned char* bytes = NULL;
  long n;
  if (f == NULL) return NULL;
  /* The order matters: seek to the end, take the position as the length, then rewind for the read.
     Requiring n > 0 rejects both an empty file and the -1 that ftell gives on error. */
  if (fseek(f, 0, SEEK_END) == 0 && (n = ftell(f)) > 0 && fseek(f, 0, SEEK_SET) == 0) {
    bytes = (unsigned char*)malloc((size_t)n);
    /* A short read counts as failure, so a partly filled buffer never reaches the caller. */
    if (bytes != NULL && fread(bytes, 1, (size_t)n, f) != (size_t)n) {
      free(bytes);
      bytes = NULL;
    }
    *size = (size_t)n;
  }
  fclose(f);
  return bytes;
}

/* A bypass model is not an analysis model: the pair is refused and neither handle
 * written; the other functions answer their null checks. */
static void check_analyzer_functions(const QorModelHandle* model) {
  /* These point at an int and are only compared, never used as handles. */
  QorCollectorHandle* collector = (QorCollectorHandle*)&failures;
  QorAnalyzerHandle* analyzer = (QorAnalyzerHandle*)&failures;
  QorAnalysisResult result;
  const float sample = 0.0f;
  bool variable = true;

  EXPECT(qor_analyzer_pair_create(&collector, &analyzer, model) ==
         QOR_ERROR_CODE_MODEL_TYPE_UNSUPPORTED);
  EXPECT(collector == (QorCollectorHandle*)&failures);
  EXPECT(analyzer == (QorAnalyzerHandle*)&failures);
  /* The other two arguments are non-null, so the null out pointer alone has to cause this answer. */
  EXPECT(qor_analyzer_pair_create(NULL, &analyzer, model) == QOR_ERROR_CODE_NULL_POINTER);
  EXPECT(qor_collector_initialize(NULL, 48000u, 480u, variable) == QOR_ERROR_CODE_NULL_POINTER);
  EXPECT(qor_collector_buffer(NULL, &sample, 1u) == QOR_ERROR_CODE_NULL_POINTER);
  EXPECT(qor_analyzer_analyze_buffered(NULL, &result) == QOR_ERROR_CODE_NULL_POINTER);
  EXPECT(qor_analyzer_reset(NULL) == QOR_ERROR_CODE_NULL_POINTER);
  EXPECT(qor_analyzer_terminate_session(NULL) == QOR_ERROR_CODE_NULL_POINTER);
  qor_collector_destroy(NULL);
  qor_analyzer_destroy(NULL);
}

/* A bypass model is not a voice activity model either; the detector and context
 * functions answer their null checks. */
static void check_vad_functions(const QorModelHandle* model) {
  QorVadHandle* vad = (QorVadHandle*)&failures;
  QorVadContextHandle* context = (QorVadContextHandle*)&failures;
  const float sample = 0.0f;
  bool speech = false;
  float value = 0.0f;
  size_t delay = 0;

  /* The null third argument is not treated as an error: the answer is about the model type. */
  EXPECT(qor_vad_create(&vad, model, NULL) == QOR_ERROR_CODE_MODEL_TYPE_UNSUPPORTED);
  EXPECT(vad == (QorVadHandle*)&failures);
  EXPECT(qor_vad_create(NULL, model, NULL) == QOR_ERROR_CODE_NULL_POINTER);
  EXPECT(qor_vad_initialize(NULL, 16000u, 160u, false) == QOR_ERROR_CODE_NULL_POINTER);
  EXPECT(qor_vad_process(NULL, &sample, 1u) == QOR_ERROR_CODE_NULL_POINTER);
  EXPECT(qor_vad_terminate_session(NULL) == QOR_ERROR_CODE_NULL_POINTER);
  EXPECT(qor_vad_context_create(&context, NULL) == QOR_ERROR_CODE_NULL_POINTER);
  /* Creating a context from a null detector must leave the out pointer alone too. */
  EXPECT(context == (QorVadContextHandle*)&failures);
  EXPECT(qor_vad_context_is_speech_detected(NULL, &speech) == QOR_ERROR_CODE_NULL_POINTER);
  EXPECT(qor_vad_context_get_raw_vad_probability(NULL, &value) == QOR_ERROR_CODE_NULL_POINTER);
  EXPECT(qor_vad_context_get_prediction_delay(NULL, &delay) == QOR_ERROR_CODE_NULL_POINTER);
  EXPECT(qor_vad_context_get_parameter(NULL, QOR_VAD_PARAMETER_SENSITIVITY, &value) ==
         QOR_ERROR_CODE_NULL_POINTER);
  EXPECT(qor_vad_context_set_parameter(NULL, QOR_VAD_PARAMETER_SPEECH_HOLD_DURATION, 0.0f) ==
         QOR_ERROR_CODE_NULL_POINTER);
  EXPECT(qor_vad_context_reset(NULL) == QOR_ERROR_CODE_NULL_POINTER);
  qor_vad_destroy(NULL);
  qor_vad_context_destroy(NULL);
}

/* Runs one long sequence and reports every failure at the end. The null tests around the later
   stages keep one failed create from turning into calls on handles that do not exist. */
int main(int argc, char** argv) {
  QorModelHandle* model = NULL;
  QorModelHandle* sentinel = (QorModelHandle*)&failures;
  /* Starts at the sentinel so that the refused loads below can be shown not to have written it. */
  QorModelHandle* out = sentinel;
  uint32_t rate = 0;
  size_t block = 0;
  size_t size = 0;
  unsigned char* file = NULL;
  unsigned char* raw = NULL;
  unsigned char* aligned = NULL;
  QorProcessorHandle* processor = NULL;
  QorProcessorContextHandle* context = NULL;
  QorOtelConfig otel;
  float audio[480];
  float value = -1.0f;
  size_t delay = 0;
  size_t i;
  int delayed = 1;

  /* Status 2 marks a wrong call of the program, apart from the 1 that failed checks give. */
  if (argc != 2) {
    fprintf(stderr, "usage: %s MODEL\n", argv[0]);
    return 2;
  }

  /* This check and the next pin exact values, so a change of either in the library needs the same
     change here. */
  EXPECT(strcmp(qor_get_sdk_version(), "0.23.0") == 0);
  EXPECT(qor_get_compatible_model_version() == 7u);
  qor_set_sdk_wrapper_id(0);

  EXPECT(qor_model_create_from_file(NULL, argv[1]) == QOR_ERROR_CODE_NULL_POINTER);
  EXPECT(qor_model_create_from_file(&out, NULL) == QOR_ERROR_CODE_NULL_POINTER);
  EXPECT(qor_model_create_from_file(&out, "/nonexistent/model.qormodel") ==
         QOR_ERROR_CODE_FILE_SYSTEM);
  /* The byte 0xFF never occurs in UTF-8, so the path itself is refused, unlike the well-formed
     path above that merely names no file. */
  EXPECT(qor_model_create_from_file(&out, "\xff.qormodel") == QOR_ERROR_CODE_FILE_PATH_INVALID);
  EXPECT(out == sentinel);
  EXPECT(qor_model_get_id(NULL) == NULL);
  qor_model_destroy(NULL);

  EXPECT(qor_model_create_from_file(&model, argv[1]) == QOR_ERROR_CODE_SUCCESS);
  if (model != NULL) {
    EXPECT(strcmp(qor_model_get_id(model), "c-program-model") == 0);
    EXPECT(qor_model_get_optimal_sample_rate(model, &rate) == QOR_ERROR_CODE_SUCCESS);
    EXPECT(rate == 48000u);
    EXPECT(qor_model_get_optimal_block_size(model, 44100u, &block) == QOR_ERROR_CODE_SUCCESS);
    /* 441 frames at 44100 Hz last 10 ms, as 480 do at the model's own 48000 Hz. */
    EXPECT(block == 441u);
    EXPECT(qor_model_get_optimal_sample_rate(model, NULL) == QOR_ERROR_CODE_NULL_POINTER);
    check_analyzer_functions(model);
    check_vad_functions(model);

    /* A processor outlives the model handle, a context outlives the processor. */
    otel.enable = 0;
    otel.session_id = NULL;
    otel.export_interval_ms = 0;
    EXPECT(qor_processor_create(NULL, model, &otel) == QOR_ERROR_CODE_NULL_POINTER);
    EXPECT(qor_processor_create(&processor, model, &otel) == QOR_ERROR_CODE_SUCCESS);
    qor_model_destroy(model);
  }
  if (processor != NULL) {
    EXPECT(qor_processor_process(processor, audio, 480) == QOR_ERROR_CODE_NOT_INITIALIZED);
    /* 7999 Hz is just below the accepted rates. The call after it shows that a refused initialise
       does not prevent a later valid one. */
    EXPECT(qor_processor_initialize(processor, 7999u, 480, false) ==
           QOR_ERROR_CODE_AUDIO_CONFIG_UNSUPPORTED);
    EXPECT(qor_processor_initialize(processor, 48000u, 480, false) == QOR_ERROR_CODE_SUCCESS);
    EXPECT(qor_processor_context_create(&context, processor) == QOR_ERROR_CODE_SUCCESS);
    EXPECT(qor_processor_context_get_audio_delay(context, &delay) == QOR_ERROR_CODE_SUCCESS);
    /* A delay of 480 frames is exactly one block here, which the bypass check below builds on. */
    EXPECT(delay == 480u);
    EXPECT(qor_processor_context_set_parameter(context, QOR_PROCESSOR_PARAMETER_BYPASS, 1.0f) ==
           QOR_ERROR_CODE_SUCCESS);
    EXPECT(qor_processor_context_set_parameter(context, QOR_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL,
                                               1.5f) == QOR_ERROR_CODE_PARAMETER_OUT_OF_RANGE);
    /* Bypassed, each block comes back as the one before it. */
    for (i = 0; i < 480; ++i) audio[i] = (float)i / 480.0f;
    EXPECT(qor_processor_process(processor, audio, 480) == QOR_ERROR_CODE_SUCCESS);
    /* Processing works in place and has overwritten the ramp, so it is written again. What the
       second call returns is the input of the first, the same ramp, and the values can be compared
       exactly. */
    for (i = 0; i < 480; ++i) audio[i] = (float)i / 480.0f;
    EXPECT(qor_processor_process(processor, audio, 480) == QOR_ERROR_CODE_SUCCESS);
    /* Starts at 1 and stays 0 after the first mismatch, so 480 comparisons end in a single check. */
    for (i = 0; i < 480; ++i) delayed = delayed && audio[i] == (float)i / 480.0f;
    EXPECT(delayed);
    EXPECT(qor_processor_process(processor, audio, 479) == QOR_ERROR_CODE_AUDIO_CONFIG_MISMATCH);
    EXPECT(audio[0] == 0.0f);
    EXPECT(qor_processor_context_reset(context) == QOR_ERROR_CODE_SUCCESS);
    EXPECT(qor_processor_terminate_session(processor) == QOR_ERROR_CODE_SUCCESS);
    qor_processor_destroy(processor);
  }
  if (context != NULL) {
    /* The processor is gone by now, and the bypass value set through this context must still read
       back. */
    EXPECT(qor_processor_context_get_parameter(context, QOR_PROCESSOR_PARAMETER_BYPASS, &value) ==
           QOR_ERROR_CODE_SUCCESS);
    EXPECT(value == 1.0f);
    qor_processor_context_destroy(context);
  }
  qor_processor_destroy(NULL);
  qor_processor_context_destroy(NULL);

  /* The same bytes from a buffer: on a 64-byte boundary they load, one byte past it not. */
  file = read_file(argv[1], &size);
  EXPECT(file != NULL);
  if (file != NULL) {
    /* Aligning skips up to 63 bytes and the shifted copy needs one more, so 64 spare bytes would
       do; 128 leaves room. */
    raw = (unsigned char*)malloc(size + 128);
    EXPECT(raw != NULL);
  }
  if (raw != NULL) {
    /* Rounds up to the next multiple of 64: a remainder of 16 skips 48 bytes. The outer % 64 turns
       the 64 of an already aligned pointer into 0. */
    aligned = raw + (64 - (uintptr_t)raw % 64) % 64;
    memcpy(aligned, file, size);
    model = NULL;
    EXPECT(qor_model_create_from_buffer(&model, aligned, size) == QOR_ERROR_CODE_SUCCESS);
    EXPECT(model != NULL && strcmp(qor_model_get_id(model), "c-program-model") == 0);
    /* The handle is destroyed before the bytes move, so no live model can be using the buffer
       while it changes. */
    qor_model_destroy(model);
    /* Source and destination overlap in all but one byte, which memcpy does not allow. */
    memmove(aligned + 1, aligned, size);
    out = sentinel;
    EXPECT(qor_model_create_from_buffer(&out, aligned + 1, size) ==
           QOR_ERROR_CODE_MODEL_DATA_UNALIGNED);
    EXPECT(out == sentinel);
  }
  /* `aligned` points into this block and is not freed by itself. Either pointer may be NULL here,
     which free accepts. */
  free(raw);
  free(file);

  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
