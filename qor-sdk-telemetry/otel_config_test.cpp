/*
 * Checks how the metrics options come out of the environment, a creator's record and the analyzer
 * defaults, and how invalid UTF-8 is repaired. Most cases are table rows fed to parameterized
 * tests, with the row's name as the test's name. Tests that depend on a variable set or unset it
 * through a scoped object first, so the surrounding environment can't decide the outcome. A new
 * case usually needs just a new row.
 */
#include "qor-sdk-telemetry/otel_config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "testing/support/scoped_env.hpp"

namespace qor_sdk_telemetry {
namespace {

constexpr const char* kEnable = "QOR_SDK_OTEL_ENABLE";
constexpr const char* kThreshold = "QOR_SDK_OTEL_SNR_SPEECH_THRESHOLD";

using testing_support::ScopedEnv;

// One value of the enable variable and the outcome it must give. The name becomes part of the test
// name, so it may hold only letters, digits and underscores and must be unique in its table.
struct EnableRow {
  const char* name;
  const char* value;  // null: unset
  bool enabled;
};

class EnableFromEnv : public ::testing::TestWithParam<EnableRow> {};

TEST_P(EnableFromEnv, OnlyExactlyOneEnables) {
  ScopedEnv env(kEnable, GetParam().value);
  EXPECT_EQ(OpenTelemetryConfig::default_from_env().enabled, GetParam().enabled);
}

// Apart from the unset and plain cases, the rows are near misses of "1": a number parser would
// take "01" or " 1", but the comparison is on the exact text.
INSTANTIATE_TEST_SUITE_P(
    Config, EnableFromEnv,
    ::testing::Values(EnableRow{"unset", nullptr, false}, EnableRow{"one", "1", true},
                      EnableRow{"zero", "0", false}, EnableRow{"empty", "", false},
                      EnableRow{"true", "true", false}, EnableRow{"yes", "yes", false},
                      EnableRow{"leading_zero", "01", false},
                      EnableRow{"trailing_blank", "1 ", false},
                      EnableRow{"leading_blank", " 1", false},
                      EnableRow{"not_utf8", "\xff", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The threshold is a power ratio, 10^(dB/10); rows give the dB value the text must be
// read as, or nullopt where the default of -40 dB applies.
struct ThresholdRow {
  const char* name;
  const char* value;  // null: unset
  std::optional<double> db;
};

class ThresholdFromEnv : public ::testing::TestWithParam<ThresholdRow> {};

TEST_P(ThresholdFromEnv, ReadsDecibelsAsAPowerRatio) {
  ScopedEnv env(kThreshold, GetParam().value);
  const double db = GetParam().db.value_or(-40.0);
  // Computed in double precision as 10^(dB/10), whereas the code squares 10^(dB/20) in single
  // precision, so the test doesn't simply repeat the formula.
  const double want = std::pow(10.0, db / 10.0);
  const float got = OpenTelemetryConfig::default_from_env().snr_speech_threshold;
  // The tolerance is relative because the expected ratios run from 0.0001 at -40 dB to about 31.6
  // at 15 dB; one absolute bound would be too loose for the small ones.
  EXPECT_NEAR(got, want, want * 1e-5) << "dB " << db;
}

// Accepted spellings come first, rejected ones after. The pair around zero marks the limit: 1e-40
// still exists as a subnormal float and gives a ratio of about 1, while 1e-50 would round to zero
// and so falls back to -40 dB. Likewise 1e39 lies beyond the largest float, about 3.4e38.
INSTANTIATE_TEST_SUITE_P(
    Config, ThresholdFromEnv,
    ::testing::Values(
        ThresholdRow{"unset", nullptr, std::nullopt}, ThresholdRow{"minus_40", "-40", -40},
        ThresholdRow{"minus_20", "-20", -20}, ThresholdRow{"zero", "0", 0},
        ThresholdRow{"plus_sign", "+10", 10}, ThresholdRow{"fraction", "-12.5", -12.5},
        ThresholdRow{"exponent", "-1e1", -10}, ThresholdRow{"signed_exponent", "1.5E+1", 15},
        ThresholdRow{"leading_point", ".5", 0.5}, ThresholdRow{"trailing_point", "5.", 5},
        ThresholdRow{"subnormal", "1e-40", 0},  // a tiny number of dB is read as such
        ThresholdRow{"letters", "abc", std::nullopt},
        ThresholdRow{"empty", "", std::nullopt},
        ThresholdRow{"leading_blank", " -20", std::nullopt},
        ThresholdRow{"trailing_blank", "-20 ", std::nullopt},
        ThresholdRow{"trailing_text", "-20dB", std::nullopt},
        ThresholdRow{"hexadecimal", "0x10", std::nullopt},
        ThresholdRow{"hex_float", "0x1p3", std::nullopt},
        ThresholdRow{"inf", "inf", std::nullopt},
        ThresholdRow{"minus_infinity", "-infinity", std::nullopt},
        ThresholdRow{"nan", "nan", std::nullopt}, ThresholdRow{"NaN", "NaN", std::nullopt},
        ThresholdRow{"beyond_f32", "1e39", std::nullopt},
        ThresholdRow{"beyond_f32_negative", "-1e39", std::nullopt},
        ThresholdRow{"rounds_to_zero", "1e-50", std::nullopt},
        ThresholdRow{"huge_exponent", "1e99999999999999999999", std::nullopt},
        ThresholdRow{"two_signs", "+-5", std::nullopt},
        ThresholdRow{"sign_only", "-", std::nullopt},
        ThresholdRow{"point_only", ".", std::nullopt},
        ThresholdRow{"exponent_without_digits", "1e", std::nullopt},
        ThresholdRow{"exponent_sign_only", "1e+", std::nullopt},
        ThresholdRow{"comma", "-2,5", std::nullopt},
        ThresholdRow{"not_utf8", "-2\xff", std::nullopt},
        ThresholdRow{"fullwidth_digit", "\xef\xbc\x91", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Both texts are valid numbers, so the default doesn't apply; it is the conversion that leaves the
// float range. -1000 dB means an amplitude of 10^-50, which becomes 0, and 1000 dB means 10^50,
// which becomes infinity.
TEST(ThresholdFromEnv, ExtremeDecibelsSaturateWithoutStopping) {
  {
    // The braces end this setting before the next one begins.
    ScopedEnv env(kThreshold, "-1000");
    EXPECT_EQ(OpenTelemetryConfig::default_from_env().snr_speech_threshold, 0.0f);
  }
  {
    ScopedEnv env(kThreshold, "1000");
    EXPECT_EQ(OpenTelemetryConfig::default_from_env().snr_speech_threshold,
              std::numeric_limits<float>::infinity());
  }
}

TEST(Config, DefaultsHaveNoSessionAndOneMinute) {
  // The threshold is not checked here, so its variable is left alone.
  ScopedEnv enable(kEnable, nullptr);
  const OpenTelemetryConfig c = OpenTelemetryConfig::default_from_env();
  EXPECT_FALSE(c.session_id.has_value());
  EXPECT_EQ(c.export_interval, (Duration{60, 0}));
  EXPECT_FALSE(c.enabled);
}

// The same three fields as the C interface's record, of another type.
struct ForeignRecord {
  // Being a distinct type, this record selects the template overload of for_instance, which copies
  // the fields by name.
  unsigned char enable;
  const char* session_id;
  unsigned int export_interval_ms;
};

// One combination of environment and record, with the options expected from it. When has_record is
// false a null pointer is passed and the `record` member isn't used as input.
struct RecordRow {
  const char* name;
  const char* env_enable;
  bool has_record;
  OtelRecord record;
  bool enabled;
  std::optional<std::string> session_id;
  Duration interval;
};

class RecordOverride : public ::testing::TestWithParam<RecordRow> {};

TEST_P(RecordOverride, RecordWinsOverTheEnvironment) {
  const RecordRow& row = GetParam();
  ScopedEnv enable(kEnable, row.env_enable);
  // -20 dB gives (10^-1)^2 = 0.01, clearly apart from the default 0.0001, so a match shows that
  // the variable was read even when a record is present.
  ScopedEnv threshold(kThreshold, "-20");
  const OtelRecord* record = row.has_record ? &row.record : nullptr;
  const OpenTelemetryConfig c = OpenTelemetryConfig::for_instance(record);
  EXPECT_EQ(c.enabled, row.enabled);
  EXPECT_EQ(c.session_id, row.session_id);
  EXPECT_EQ(c.export_interval, row.interval);
  EXPECT_NEAR(c.snr_speech_threshold, 0.01f, 1e-7f);  // always from the environment

  // A record of another type with the same fields gives the same configuration.
  const ForeignRecord foreign{row.record.enable, row.record.session_id,
                              row.record.export_interval_ms};
  // The conditional has the type of a pointer to ForeignRecord even when it yields null, so rows
  // without a record test the template's null branch too.
  const OpenTelemetryConfig f =
      OpenTelemetryConfig::for_instance(row.has_record ? &foreign : nullptr);
  EXPECT_EQ(f.enabled, c.enabled);
  EXPECT_EQ(f.session_id, c.session_id);
  EXPECT_EQ(f.export_interval, c.export_interval);
}

// The interval rows check the split into seconds and nanoseconds: 999 ms stays below a second,
// 1000 ms leaves no remainder, and the largest 32-bit value, 4294967295 ms, gives 4294967 s and
// 295,000,000 ns. In the last row the FF and the cut-off E2 82 become one replacement each, with
// the dash between them kept.
INSTANTIATE_TEST_SUITE_P(
    Config, RecordOverride,
    ::testing::Values(
        RecordRow{"no_record_env_on", "1", false, {}, true, std::nullopt, {60, 0}},
        RecordRow{"no_record_env_off", nullptr, false, {}, false, std::nullopt, {60, 0}},
        RecordRow{"record_off_beats_env_on", "1", true, {0, nullptr, 0}, false, std::nullopt,
                  {60, 0}},
        RecordRow{"record_on_beats_env_off", nullptr, true, {1, nullptr, 0}, true,
                  std::nullopt, {60, 0}},
        RecordRow{"any_nonzero_enable_is_on", nullptr, true, {2, nullptr, 0}, true,
                  std::nullopt, {60, 0}},
        RecordRow{"session_id_and_interval", nullptr, true, {1, "call-42", 1500}, true,
                  "call-42", {1, 500000000}},
        RecordRow{"empty_session_id", nullptr, true, {1, "", 0}, true, "", {60, 0}},
        RecordRow{"interval_below_a_second", nullptr, true, {1, nullptr, 999}, true,
                  std::nullopt, {0, 999000000}},
        RecordRow{"interval_of_whole_seconds", nullptr, true, {1, nullptr, 1000}, true,
                  std::nullopt, {1, 0}},
        RecordRow{"largest_interval", nullptr, true, {1, nullptr, 4294967295u}, true,
                  std::nullopt, {4294967, 295000000}},
        RecordRow{"invalid_utf8_replaced", nullptr, true, {1, "id\xff-\xe2\x82", 0}, true,
                  "id\xef\xbf\xbd-\xef\xbf\xbd", {60, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Config, AnalyzerIgnoresTheEnvironment) {
  // Both variables hold values that would change a configuration read from the environment:
  // metrics on and a ratio of 0.01.
  ScopedEnv enable(kEnable, "1");
  ScopedEnv threshold(kThreshold, "-20");
  const OpenTelemetryConfig c = OpenTelemetryConfig::analyzer();
  EXPECT_FALSE(c.enabled);
  EXPECT_FALSE(c.session_id.has_value());
  EXPECT_EQ(c.export_interval, (Duration{0, 0}));
  // Exact comparison is fine, as the value is assigned directly and not computed.
  EXPECT_EQ(c.snr_speech_threshold, 1.0f);
}

// Expected texts are what Python's bytes.decode("utf-8", "replace") gives (the Unicode
// standard's practice of one replacement per maximal ill-formed subpart).
struct Utf8Row {
  // Input and expected output are bytes written as hex escapes, so the source file's own encoding
  // plays no part.
  const char* name;
  std::string in;
  std::string out;
};

class Utf8Lossy : public ::testing::TestWithParam<Utf8Row> {};

TEST_P(Utf8Lossy, ReplacesEachIllFormedSubpartOnce) {
  EXPECT_EQ(detail::utf8_lossy(GetParam().in), GetParam().out);
}

// The replacement character's three bytes as a literal, so that neighbouring literals join: "a" R
// is one string. It is undefined again after the table to keep the short name from leaking.
#define R "\xef\xbf\xbd"
// The count of R shows where a sequence breaks. In E0 80 80 the second byte is below the A0 that
// E0 demands, so each byte is replaced alone, giving three; F0 9F 98 is a correct start cut short,
// giving one. "\xe2\x82" and "A" are separate literals because a hex escape would otherwise take
// in the A as another digit.
INSTANTIATE_TEST_SUITE_P(
    Config, Utf8Lossy,
    ::testing::Values(
        Utf8Row{"ascii", "qor-session", "qor-session"},
        Utf8Row{"multibyte", "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9d\x84\x9e",
                "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9d\x84\x9e"},
        Utf8Row{"lone_continuation", "\x80", R}, Utf8Row{"truncated_at_end", "a\xe2\x82", "a" R},
        Utf8Row{"truncated_before_ascii", "\xe2\x82" "A", R "A"},
        Utf8Row{"overlong_two_bytes", "\xc0\xaf", R R},
        Utf8Row{"overlong_three_bytes", "\xe0\x80\x80", R R R},
        Utf8Row{"surrogate", "\xed\xa0\x80", R R R},
        Utf8Row{"above_unicode", "\xf4\x90\x80\x80", R R R R},
        Utf8Row{"truncated_four_bytes", "\xf0\x9f\x98", R},
        Utf8Row{"never_valid_bytes", "\xff\xfe", R R},
        Utf8Row{"several_truncations", "\xf1\x80\x80\xe1\x80\xc2", R R R}),
    [](const auto& info) { return std::string(info.param.name); });
#undef R

}  // namespace
}  // namespace qor_sdk_telemetry
