/*
 * Runs parse over JSON documents held in tables and compares the outcome with a whole Manifest or
 * with the exact error text. The two parameterised fixtures take one table row per test: an
 * accepted document goes through operator== on the result, a refused one through a comparison of
 * message, line and column together. Because the texts are compared byte for byte, a change of
 * wording or of the point where reading stops breaks these tests. Nesting depth is tested apart,
 * on documents built by a helper and a loop.
 */
#include "qor-model-downloader/manifest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qor_model_downloader::manifest {
namespace {

// One accepted document and the Manifest it must give. Expected values are whole objects, so an
// extra model, a missing version or a swapped file and filename fails the comparison.
struct ValidCase {
  // Becomes the suffix of the test's name through the lambda at the end of the table, so it must
  // be unique there and free of spaces and punctuation.
  const char* name;
  std::string document;
  Manifest expected;
};

// operator[] creates the model and the version on the way, so the result holds exactly one of
// each.
Manifest one_entry(const std::string& id, const std::string& version, ModelMetadata entry) {
  Manifest m;
  m.models[id].versions[version] = std::move(entry);
  return m;
}

// The checksum has four digits instead of 64, and the cases using it still expect success: parse
// requires a string here, not a certain length.
const ModelMetadata kEntry{"models/m-7.bin", "m.bin", "ab12"};

class ManifestValidTest : public ::testing::TestWithParam<ValidCase> {};

TEST_P(ManifestValidTest, DecodesTheRecords) {
  const auto parsed = parse(GetParam().document);
  // ASSERT ends the test on a refused document, so value() is not reached without a value.
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed.value(), GetParam().expected);
}

// Shared by the object case and the array case, which ties both spellings to equal records.
Manifest two_versions() {
  Manifest m = one_entry("m", "v7", kEntry);
  m.models["m"].versions["v6"] = {"old.bin", "old.bin", "cd"};
  // Naming n creates it: a model with an empty versions map is kept in the result, not dropped.
  m.models["n"].versions = {};
  return m;
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ManifestValidTest,
    ::testing::Values(
        ValidCase{"ObjectForms",
                  R"({"models": {"m": {"versions": {"v7": {"file": "models/m-7.bin", "filename": "m.bin",
                     "checksum": "ab12"}, "v6": {"checksum": "cd", "filename": "old.bin", "file": "old.bin"}}},
                     "n": {"versions": {}}}})",
                  two_versions()},
        ValidCase{"ArrayForms",
                  R"([{"m": [{"v7": ["models/m-7.bin", "m.bin", "ab12"], "v6": ["old.bin", "old.bin", "cd"]}],
                      "n": [{}]}])",
                  two_versions()},
        ValidCase{"MixedForms", R"({"models": {"m": [{"v7": {"file": "models/m-7.bin", "filename": "m.bin",
                                   "checksum": "ab12"}}]}})",
                  one_entry("m", "v7", kEntry)},
        ValidCase{"EmptyModels", R"({"models": {}})", Manifest{}},
        ValidCase{"UnknownKeysAnyValue",
                  R"({"schema": [1, -2.5e3, true, null, {"x": [[]]}, "s"], "models": {"m": {"versions":
                     {"v7": {"size": 12, "file": "models/m-7.bin", "notes": {"a": ["b"]}, "filename": "m.bin",
                     "checksum": "ab12", "extra": false}}, "labels": ["x"]}}, "tail": {}})",
                  one_entry("m", "v7", kEntry)},
        ValidCase{"LaterListingOfAModelWins",
                  R"({"models": {"m": {"versions": {"v6": ["a", "b", "c"]}}, "m": {"versions": {"v7":
                     ["models/m-7.bin", "m.bin", "ab12"]}}}})",
                  one_entry("m", "v7", kEntry)},
        ValidCase{"WhiteSpaceAround", " \t\r\n{\"models\":{}}\n\t \r\n", Manifest{}},
        ValidCase{"EscapesAreDecoded",
                  R"({"mod\u0065ls": {"caf\u00e9 \ud83d\ude00": {"versions": {"v7": ["a\/b\\c\"\n\t",
                     "m.bin", "AB12"]}}}})",
                  one_entry("caf\xC3\xA9 \xF0\x9F\x98\x80", "v7", {"a/b\\c\"\n\t", "m.bin", "AB12"})}),
    [](const auto& info) { return std::string(info.param.name); });

// One refused document and the complete message expected for it, position included.
struct ErrorCase {
  const char* name;
  std::string document;
  std::string expected;
};

class ManifestErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ManifestErrorTest, GivesTheReadersTextAndPosition) {
  const auto parsed = parse(GetParam().document);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error(), GetParam().expected);
}

// Every entry below sits after this prefix of 33 bytes, so its columns are 33 + the
// column inside the entry.
std::string in_entry(const std::string& entry) { return R"({"models":{"m":{"versions":{"v7":)" + entry + "}}}}"; }

// The columns show where an error is raised. A wrong scalar is reported at its last byte: null in
// ChecksumNull fills bytes 39 to 42 of the entry, so 33 + 42 = 75. A wrong list or map is reported
// at its opening bracket (ChecksumList, 33 + 39 = 72). A missing field or a wrong array length
// waits for the closing bracket, and the first absent field in declaration order is named. A
// repeated key is refused at the colon after it, byte 22 in DuplicateModels.
// UnrelatedModelSpoilsAll has a good m, yet the bad n fails the whole document.
INSTANTIATE_TEST_SUITE_P(
    Records, ManifestErrorTest,
    ::testing::Values(
        ErrorCase{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        ErrorCase{"OnlySpace", " \n  ", "EOF while parsing a value at line 2 column 2"},
        ErrorCase{"RootWithoutModels", "{}", "missing field `models` at line 1 column 2"},
        ErrorCase{"TrailingCharacter", R"({"models":{}} x)", "trailing characters at line 1 column 15"},
        ErrorCase{"TrailingBrace", R"({"models":{}}})", "trailing characters at line 1 column 14"},
        ErrorCase{"DuplicateModels", R"({"models":{},"models":{}})", "duplicate field `models` at line 1 column 22"},
        ErrorCase{"DuplicateChecksum", in_entry(R"({"file":"a","checksum":"c","filename":"b","checksum":"c"})"),
                  "duplicate field `checksum` at line 1 column 86"},
        ErrorCase{"EntryWithoutAnything", in_entry("{}"), "missing field `file` at line 1 column 35"},
        ErrorCase{"FileReportedFirst", in_entry(R"({"checksum":"c","filename":"b"})"),
                  "missing field `file` at line 1 column 64"},
        ErrorCase{"FilenameBeforeChecksum", in_entry(R"({"file":"a"})"), "missing field `filename` at line 1 column 45"},
        ErrorCase{"ChecksumMissing", in_entry(R"({"file":"a","filename":"b"})"),
                  "missing field `checksum` at line 1 column 60"},
        ErrorCase{"ChecksumNumber", in_entry(R"({"file":"a","filename":"b","checksum":5})"),
                  "invalid type: integer `5`, expected a string at line 1 column 72"},
        ErrorCase{"ChecksumNull", in_entry(R"({"file":"a","filename":"b","checksum":null})"),
                  "invalid type: null, expected a string at line 1 column 75"},
        ErrorCase{"ChecksumFloat", in_entry(R"({"file":"a","filename":"b","checksum":1.5})"),
                  "invalid type: floating point `1.5`, expected a string at line 1 column 74"},
        ErrorCase{"ChecksumList", in_entry(R"({"file":"a","filename":"b","checksum":["c"]})"),
                  "invalid type: sequence, expected a string at line 1 column 72"},
        ErrorCase{"ArrayBoolean", in_entry(R"(["a","b",true])"),
                  "invalid type: boolean `true`, expected a string at line 1 column 46"},
        ErrorCase{"ArrayNegative", in_entry(R"(["a",-12,"c"])"),
                  "invalid type: integer `-12`, expected a string at line 1 column 41"},
        ErrorCase{"ArrayMap", in_entry(R"([{"x":1},"b","c"])"), "invalid type: map, expected a string at line 1 column 35"},
        ErrorCase{"EntryTwoTexts", in_entry(R"(["a","b"])"),
                  "invalid length 2, expected struct ModelMetadata with 3 elements at line 1 column 42"},
        ErrorCase{"EntryFourTexts", in_entry(R"(["a","b","c","d"])"),
                  "invalid length 4, expected struct ModelMetadata with 3 elements at line 1 column 50"},
        ErrorCase{"RootEmptyArray", "[]", "invalid length 0, expected struct Manifest with 1 element at line 1 column 2"},
        ErrorCase{"RootTwoValues", "[{}, 1]", "invalid length 2, expected struct Manifest with 1 element at line 1 column 7"},
        ErrorCase{"ModelEmptyArray", R"({"models":{"m":[]}})",
                  "invalid length 0, expected struct Model with 1 element at line 1 column 17"},
        ErrorCase{"RootString", R"("x")", "invalid type: string \"x\", expected struct Manifest at line 1 column 3"},
        ErrorCase{"ModelsList", R"({"models":[]})", "invalid type: sequence, expected a map at line 1 column 11"},
        ErrorCase{"VersionsNull", R"({"models":{"m":{"versions":null}}})",
                  "invalid type: null, expected a map at line 1 column 31"},
        ErrorCase{"ModelNumber", R"({"models":{"m":7}})", "invalid type: integer `7`, expected struct Model at line 1 column 16"},
        ErrorCase{"EntryBoolean", in_entry("false"),
                  "invalid type: boolean `false`, expected struct ModelMetadata at line 1 column 38"},
        ErrorCase{"UnrelatedModelSpoilsAll",
                  R"({"models":{"n":{"versions":{"v7":["a","b",7]}},"m":{"versions":{"v7":["a","b","c"]}}}})",
                  "invalid type: integer `7`, expected a string at line 1 column 43"},
        ErrorCase{"PositionOnLaterLine", "{\n  \"models\": {\n    \"m\": 5\n  }\n}",
                  "invalid type: integer `5`, expected struct Model at line 3 column 10"}),
    [](const auto& info) { return std::string(info.param.name); });

// The reader stops at the byte that cannot continue the document, so the column may lie after the
// mistake. TrailingCommaInObject points at the brace in byte 14, not at the comma in 13. In
// LeadingZero the 0 is already a complete number, and the 1 in byte 7 stands where a comma or
// brace was due. LoneMinus, NoFractionDigits and BadLiteral point at the brace after the
// unfinished token. Input that ends early gives its full length as the column. Many cases sit
// under the unknown key x, so skipped values are held to the same syntax.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ManifestErrorTest,
    ::testing::Values(
        ErrorCase{"UnfinishedObject", R"({"models":{)", "EOF while parsing an object at line 1 column 11"},
        ErrorCase{"UnfinishedList", R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
        ErrorCase{"UnfinishedString", R"({"models)", "EOF while parsing a string at line 1 column 8"},
        ErrorCase{"UnfinishedValue", R"({"models":)", "EOF while parsing a value at line 1 column 10"},
        ErrorCase{"TrailingCommaInObject", R"({"models":{},})", "trailing comma at line 1 column 14"},
        ErrorCase{"TrailingCommaInList", R"({"x":[1,]})", "trailing comma at line 1 column 9"},
        ErrorCase{"BareKey", "{models:1}", "key must be a string at line 1 column 2"},
        ErrorCase{"MissingColon", R"({"models" {}})", "expected `:` at line 1 column 11"},
        ErrorCase{"MissingComma", R"({"models":{} "x":1})", "expected `,` or `}` at line 1 column 14"},
        ErrorCase{"MissingCommaInList", R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        ErrorCase{"LeadingZero", R"({"x":01})", "expected `,` or `}` at line 1 column 7"},
        ErrorCase{"LoneMinus", R"({"x":-})", "invalid number at line 1 column 7"},
        ErrorCase{"NoFractionDigits", R"({"x":1.})", "invalid number at line 1 column 8"},
        ErrorCase{"UnknownValue", R"({"x":@})", "expected value at line 1 column 6"},
        ErrorCase{"BadLiteral", R"({"x":tru})", "expected ident at line 1 column 9"},
        ErrorCase{"BadEscape", R"({"x":"a\qb"})", "invalid escape at line 1 column 9"},
        ErrorCase{"LoneSurrogate", R"({"x":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 12"},
        ErrorCase{"ControlCharacter", "{\"x\":\"a\tb\"}",
                  "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
        ErrorCase{"InvalidUtf8", "{\"x\":\"\xff\"}", "invalid UTF-8 in string at line 1 column 7"}),
    [](const auto& info) { return std::string(info.param.name); });

// Nesting counts every container, skipped values included: the root object is level 1.
std::string nested_lists(std::size_t depth_inside_root) {
  // The key x is unknown to the root record, so the lists are skipped, not stored. A depth of 2
  // gives {"models":{},"x":[[]]}, three levels with the root.
  return R"({"models":{},"x":)" + std::string(depth_inside_root, '[') + std::string(depth_inside_root, ']') + "}";
}

TEST(ManifestDepthTest, NestingUpToTheLimitIsReadAndOneMoreIsRefused) {
  // 127 lists inside the root object make 128 levels, exactly the limit.
  EXPECT_TRUE(parse(nested_lists(kRecursionLimit - 1)).ok());
  const auto deeper = parse(nested_lists(kRecursionLimit));
  ASSERT_FALSE(deeper.ok());
  // The refused bracket is the 128th after the 17 bytes of the prefix.
  EXPECT_EQ(deeper.error(), "recursion limit exceeded at line 1 column 145");

  // A complete entry comes first: having read the models does not save a document that fails
  // later.
  std::string objects = R"({"models":{"m":{"versions":{"v7":["a","b","c"]}}},"x":)";
  // Adds 99,999 nested objects and closes none. A reader going down without a limit would risk
  // running out of stack, and one that got to the end would report EOF instead.
  for (std::size_t i = 1; i < 100000; ++i) objects += R"({"a":)";
  const auto far_deeper = parse(objects);
  ASSERT_FALSE(far_deeper.ok());
  // rfind from position 0 tests for a prefix; the exact column is left open here.
  EXPECT_EQ(far_deeper.error().rfind("recursion limit exceeded at line 1 column ", 0), 0u) << far_deeper.error();
}

}  // namespace
}  // namespace qor_model_downloader::manifest
