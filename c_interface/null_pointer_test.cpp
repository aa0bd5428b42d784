/*
 * Calls each listed C function once per pointer argument with that one set to null, expecting the
 * null pointer code and no visible effect. A final call with all pointers valid must succeed and
 * show its effect, which proves that the observation used for the null calls can detect a change.
 * Each table entry builds the objects it needs from a shared model and frees them before
 * returning.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "c_interface/c_test_support.hpp"
#include "c_interface/processor_handle.hpp"
#include "c_interface/qor_sdk.h"

namespace c_interface {
namespace {

// One function with pointer arguments: `call(null_at)` calls it with valid arguments
// except that the pointer at position `null_at` is null, and reports whether any out slot
// changed (each starts as a sentinel).
struct NullCase {
  // Used as the test's name suffix, so it is limited to letters, digits and underscores.
  std::string name;
  int pointers;  // pointer arguments, in argument order
  // A `null_at` that matches no position, such as -1, leaves every argument valid.
  std::function<QorErrorCode(QorModelHandle* model, int null_at, bool& out_changed)> call;
};

// Written once, on the first call, which comes from inside a running case and not while the table
// is being registered. The static string also keeps the pointer from c_str() valid after the
// function returns.
const std::string& model_path() {
  static const std::string path = writer_file("bypass", "null_pointer.qormodel").path;
  return path;
}

// Loaded models borrow this buffer instead of copying it, so it has to outlive each of them; being
// static, it does.
const testing_support::AlignedBuffer& model_bytes() {
  static const testing_support::AlignedBuffer bytes =
      testing_support::make_model("bypass", "c_interface_null_pointer_bytes.qormodel");
  return bytes;
}

// To add a function, give its count of pointer arguments and a lambda that nulls the one asked
// for, and report something that a successful call is certain to change. Otherwise the last call
// of the test fails.
std::vector<NullCase> cases() {
  // Only compared, never dereferenced; it differs from null so that writing a null would also
  // count as a change.
  QorModelHandle* const handle_sentinel = reinterpret_cast<QorModelHandle*>(std::uintptr_t{64});
  return {
      {"create_from_file", 2,
       [=](QorModelHandle*, int null_at, bool& changed) {
         QorModelHandle* out = handle_sentinel;
         const QorErrorCode code = qor_model_create_from_file(
             null_at == 0 ? nullptr : &out, null_at == 1 ? nullptr : model_path().c_str());
         changed = out != handle_sentinel;
         // Destroys only what a call stored; the untouched sentinel is no handle and must not
         // reach the destroy function.
         if (changed) qor_model_destroy(out);
         return code;
       }},
      {"create_from_buffer", 2,
       [=](QorModelHandle*, int null_at, bool& changed) {
         QorModelHandle* out = handle_sentinel;
         const QorErrorCode code = qor_model_create_from_buffer(
             null_at == 0 ? nullptr : &out, null_at == 1 ? nullptr : model_bytes().data(),
             model_bytes().size());
         changed = out != handle_sentinel;
         if (changed) qor_model_destroy(out);
         return code;
       }},
      {"get_optimal_sample_rate", 2,
       [](QorModelHandle* model, int null_at, bool& changed) {
         std::uint32_t out = 0xA5A5A5A5u;
         const QorErrorCode code = qor_model_get_optimal_sample_rate(null_at == 0 ? nullptr : model,
                                                                     null_at == 1 ? nullptr : &out);
         changed = out != 0xA5A5A5A5u;
         return code;
       }},
      {"get_optimal_block_size", 2,
       [](QorModelHandle* model, int null_at, bool& changed) {
         // The start value has to differ from the right answer, 480 for this model at 48000 Hz, or
         // a successful call would look like no change.
         std::size_t out = 0xA5A5A5A5u;
         const QorErrorCode code = qor_model_get_optimal_block_size(
             null_at == 0 ? nullptr : model, 48000, null_at == 1 ? nullptr : &out);
         changed = out != 0xA5A5A5A5u;
         return code;
       }},
      {"processor_create", 2,
       [](QorModelHandle* model, int null_at, bool& changed) {
         // Starts as null, unlike the model cases, so the destroy call below needs no condition:
         // destroying null does nothing.
         QorProcessorHandle* out = nullptr;
         // The last argument is null even in the call that must succeed, so it is optional and not
         // counted among the two pointers.
         const QorErrorCode code = qor_processor_create(null_at == 0 ? nullptr : &out,
                                                        null_at == 1 ? nullptr : model, nullptr);
         changed = out != nullptr;
         qor_processor_destroy(out);
         return code;
       }},
      {"processor_initialize", 1,
       [](QorModelHandle* model, int null_at, bool& changed) {
         ProcessorPtr p = make_processor(model);
         const QorErrorCode code =
             qor_processor_initialize(null_at == 0 ? nullptr : p.get(), 48000, 480, false);
         // There is no out slot here, so the effect is read from the processor's own state; with a
         // null handle, `p` must stay uninitialized.
         changed = p->processor.initialized();
         return code;
       }},
      {"processor_process", 2,
       [](QorModelHandle* model, int null_at, bool& changed) {
         ProcessorPtr p = make_processor(model);
         // Uses the same rate and block size as the process call below, so that a null pointer is
         // the only thing that can make it fail.
         EXPECT_EQ(qor_processor_initialize(p.get(), 48000, 480, false), QorErrorCode::Success);
         std::vector<float> audio(480, 0.5f);
         const QorErrorCode code = qor_processor_process(
             null_at == 0 ? nullptr : p.get(), null_at == 1 ? nullptr : audio.data(), 480);
         changed = audio[0] != 0.5f;  // the first hop comes back as the delay's zeros
         return code;
       }},
      {"processor_terminate_session", 1,
       [](QorModelHandle* model, int null_at, bool& changed) {
         ProcessorPtr p = make_processor(model);
         // Reports a change for the valid call by definition, so for this function only the
         // returned code is really tested.
         changed = null_at != 0;  // nothing to observe: ending an inert session
         return qor_processor_terminate_session(null_at == 0 ? nullptr : p.get());
       }},
      {"context_create", 2,
       [](QorModelHandle* model, int null_at, bool& changed) {
         ProcessorPtr p = make_processor(model);
         QorProcessorContextHandle* out = nullptr;
         const QorErrorCode code = qor_processor_context_create(null_at == 0 ? nullptr : &out,
                                                                null_at == 1 ? nullptr : p.get());
         changed = out != nullptr;
         qor_processor_context_destroy(out);
         return code;
       }},
      {"context_get_audio_delay", 2,
       [](QorModelHandle* model, int null_at, bool& changed) {
         ProcessorPtr p = make_processor(model);
         // Declared after the processor and therefore destroyed before it; the other context cases
         // keep the same order.
         ContextPtr c = make_context(p.get());
         std::size_t out = 0xA5A5A5A5u;
         const QorErrorCode code = qor_processor_context_get_audio_delay(
             null_at == 0 ? nullptr : c.get(), null_at == 1 ? nullptr : &out);
         changed = out != 0xA5A5A5A5u;
         return code;
       }},
      {"context_get_parameter", 2,
       [](QorModelHandle* model, int null_at, bool& changed) {
         ProcessorPtr p = make_processor(model);
         ContextPtr c = make_context(p.get());
         float out = -3.0f;
         const QorErrorCode code = qor_processor_context_get_parameter(
             null_at == 0 ? nullptr : c.get(), 1, null_at == 1 ? nullptr : &out);
         changed = out != -3.0f;
         return code;
       }},
      {"context_set_parameter", 1,
       [](QorModelHandle* model, int null_at, bool& changed) {
         ProcessorPtr p = make_processor(model);
         ContextPtr c = make_context(p.get());
         // Setting parameter 0 to 1.0 switches bypass on, which the context shows directly.
         const QorErrorCode code =
             qor_processor_context_set_parameter(null_at == 0 ? nullptr : c.get(), 0, 1.0f);
         changed = c->context->bypass();
         return code;
       }},
      {"context_reset", 1,
       [](QorModelHandle* model, int null_at, bool& changed) {
         ProcessorPtr p = make_processor(model);
         ContextPtr c = make_context(p.get());
         const QorErrorCode code = qor_processor_context_reset(null_at == 0 ? nullptr : c.get());
         // A reset is visible as a pending request on the context, so no audio has to be processed
         // to see it.
         changed = c->context->reset_requested();
         return code;
       }},
  };
}

class NullPointers : public ::testing::TestWithParam<NullCase> {};

// Runs one null call per position and then the valid call, all on the same model; the cases create
// their own processors and contexts, so no state carries over between calls.
TEST_P(NullPointers, EveryPositionAnswersOneAndWritesNothing) {
  ModelPtr model = load_buffer(model_bytes());
  ASSERT_NE(model, nullptr);
  const NullCase& c = GetParam();
  for (int null_at = 0; null_at < c.pointers; ++null_at) {
    // Fresh for each position, so a change reported for one cannot be blamed on the next.
    bool changed = false;
    EXPECT_EQ(c.call(model.get(), null_at, changed), QorErrorCode::NullPointer)
        << "null at position " << null_at;
    EXPECT_FALSE(changed) << "null at position " << null_at;
  }
  // Every pointer valid: the call succeeds (and frees what it made).
  bool changed = false;
  // -1 equals no position, so nothing is replaced by null.
  EXPECT_EQ(c.call(model.get(), -1, changed), QorErrorCode::Success);
  EXPECT_TRUE(changed);
}

INSTANTIATE_TEST_SUITE_P(Functions, NullPointers, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// These functions return no code, so they stand outside the table: the query answers null for
// null, and the destroy calls simply have to return.
TEST(NullPointers, NullHandlesOfQueriesAndDestroyChangeNothing) {
  EXPECT_EQ(qor_model_get_id(nullptr), nullptr);
  qor_model_destroy(nullptr);
  qor_processor_destroy(nullptr);
  qor_processor_context_destroy(nullptr);
}

}  // namespace
}  // namespace c_interface
