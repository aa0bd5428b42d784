/* A C program against the public header: compiled as C, it calls the interface the way
 * a C caller does. Argument: a bypass model file written by the test model writer. */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_interface/qor_sdk.h"

static int failures = 0;

#define EXPECT(cond)                                                     \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                        \
    }                                                                    \
  } while (0)

static unsigned char* read_file(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  unsigned char* bytes = NULL;
  long n;
  if (f == NULL) return NULL;
  if (fseek(f, 0, SEEK_END) == 0 && (n = ftell(f)) > 0 && fseek(f, 0, SEEK_SET) == 0) {
    bytes = (unsigned char*)malloc((size_t)n);
    if (bytes != NULL && fread(bytes, 1, (size_t)n, f) != (size_t)n) {
      free(bytes);
      bytes = NULL;
    }
    *size = (size_t)n;
  }
  fclose(f);
  return bytes;
}

int main(int argc, char** argv) {
  QorModelHandle* model = NULL;
  QorModelHandle* sentinel = (QorModelHandle*)&failures;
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

  if (argc != 2) {
    fprintf(stderr, "usage: %s MODEL\n", argv[0]);
    return 2;
  }

  EXPECT(strcmp(qor_get_sdk_version(), "0.23.0") == 0);
  EXPECT(qor_get_compatible_model_version() == 7u);
  qor_set_sdk_wrapper_id(0);

  EXPECT(qor_model_create_from_file(NULL, argv[1]) == QOR_ERROR_CODE_NULL_POINTER);
  EXPECT(qor_model_create_from_file(&out, NULL) == QOR_ERROR_CODE_NULL_POINTER);
  EXPECT(qor_model_create_from_file(&out, "/nonexistent/model.qormodel") ==
         QOR_ERROR_CODE_FILE_SYSTEM);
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
    EXPECT(block == 441u);
    EXPECT(qor_model_get_optimal_sample_rate(model, NULL) == QOR_ERROR_CODE_NULL_POINTER);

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
    EXPECT(qor_processor_initialize(processor, 7999u, 480, false) ==
           QOR_ERROR_CODE_AUDIO_CONFIG_UNSUPPORTED);
    EXPECT(qor_processor_initialize(processor, 48000u, 480, false) == QOR_ERROR_CODE_SUCCESS);
    EXPECT(qor_processor_context_create(&context, processor) == QOR_ERROR_CODE_SUCCESS);
    EXPECT(qor_processor_context_get_audio_delay(context, &delay) == QOR_ERROR_CODE_SUCCESS);
    EXPECT(delay == 480u);
    EXPECT(qor_processor_context_set_parameter(context, QOR_PROCESSOR_PARAMETER_BYPASS, 1.0f) ==
           QOR_ERROR_CODE_SUCCESS);
    EXPECT(qor_processor_context_set_parameter(context, QOR_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL,
                                               1.5f) == QOR_ERROR_CODE_PARAMETER_OUT_OF_RANGE);
    /* Bypassed, each block comes back as the one before it. */
    for (i = 0; i < 480; ++i) audio[i] = (float)i / 480.0f;
    EXPECT(qor_processor_process(processor, audio, 480) == QOR_ERROR_CODE_SUCCESS);
    for (i = 0; i < 480; ++i) audio[i] = (float)i / 480.0f;
    EXPECT(qor_processor_process(processor, audio, 480) == QOR_ERROR_CODE_SUCCESS);
    for (i = 0; i < 480; ++i) delayed = delayed && audio[i] == (float)i / 480.0f;
    EXPECT(delayed);
    EXPECT(qor_processor_process(processor, audio, 479) == QOR_ERROR_CODE_AUDIO_CONFIG_MISMATCH);
    EXPECT(audio[0] == 0.0f);
    EXPECT(qor_processor_context_reset(context) == QOR_ERROR_CODE_SUCCESS);
    EXPECT(qor_processor_terminate_session(processor) == QOR_ERROR_CODE_SUCCESS);
    qor_processor_destroy(processor);
  }
  if (context != NULL) {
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
    raw = (unsigned char*)malloc(size + 128);
    EXPECT(raw != NULL);
  }
  if (raw != NULL) {
    aligned = raw + (64 - (uintptr_t)raw % 64) % 64;
    memcpy(aligned, file, size);
    model = NULL;
    EXPECT(qor_model_create_from_buffer(&model, aligned, size) == QOR_ERROR_CODE_SUCCESS);
    EXPECT(model != NULL && strcmp(qor_model_get_id(model), "c-program-model") == 0);
    qor_model_destroy(model);
    memmove(aligned + 1, aligned, size);
    out = sentinel;
    EXPECT(qor_model_create_from_buffer(&out, aligned + 1, size) ==
           QOR_ERROR_CODE_MODEL_DATA_UNALIGNED);
    EXPECT(out == sentinel);
  }
  free(raw);
  free(file);

  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
