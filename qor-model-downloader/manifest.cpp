/*
 * Turns a JSON manifest into nested records in one forward pass, or into an error text with line
 * and column. parse() creates a Reader, whose read_document() descends through read_model() and
 * read_entry(); these hand read_struct() or read_map() a lambda that reads the next value. They
 * all share one cursor, pos_, and one nesting counter, depth_, so a callback must consume exactly
 * one value before it returns. The first fault throws Failure, which unwinds the whole descent, so
 * a partly filled manifest is never returned.
 */
#include "qor-model-downloader/manifest.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "qor-common/fatal.hpp"
#include "qor-common/format.hpp"
#include "qor-model-downloader/utf8.hpp"

namespace qor_model_downloader::manifest {

namespace {

using qor_common::format;

// Thrown inside the reader only and turned into the error value by parse(); `at` is the
// number of bytes read when reading stopped.
struct Failure {
  std::string message;
  std::size_t at;
};

// JSON allows just these four; std::isspace would also accept vertical tab and form feed and
// depends on the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to 0x10FFFF that is not a surrogate; read_escape() rules those out
// beforehand. U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A recursive-descent reader that decodes straight into the records: no document tree,
// and every skipped value is still checked for syntax and depth.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Manifest read_document() {
    Manifest manifest;
    static constexpr std::array<std::string_view, 1> kFields{"models"};
    read_struct("Manifest", kFields, [&](std::size_t) {
      // A repeated model name replaces the earlier model whole; their versions are not merged.
      read_map([&](std::string key) { manifest.models.insert_or_assign(std::move(key), read_model()); });
    });
    skip_space();
    // The stray byte is counted as read so that the column points at it: `{"models":{}}x` reports
    // column 14.
    if (pos_ < text_.size()) {
      ++pos_;
      fail("trailing characters");
    }
    return manifest;
  }

 private:
  // Records pos_ as it stands, so callers step past an offending byte before they call this.
  [[noreturn]] void fail(std::string message) { throw Failure{std::move(message), pos_}; }

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }
  bool at_end() const { return pos_ >= text_.size(); }
  // Does no bounds check; callers must have ruled out at_end() first.
  char peek() const { return text_[pos_]; }

  void enter() {
    // Bounds the call stack, since nested containers recurse. Exactly kRecursionLimit open levels
    // are accepted. A throw skips leave(), which is harmless because the reader is then discarded.
    if (++depth_ > kRecursionLimit) fail("recursion limit exceeded");
  }
  void leave() { --depth_; }

  Model read_model() {
    Model model;
    static constexpr std::array<std::string_view, 1> kFields{"versions"};
    read_struct("Model", kFields, [&](std::size_t) {
      read_map([&](std::string key) { model.versions.insert_or_assign(std::move(key), read_entry()); });
    });
    return model;
  }

  ModelMetadata read_entry() {
    ModelMetadata entry;
    static constexpr std::array<std::string_view, 3> kFields{"file", "filename", "checksum"};
    // Must stay in the order of kFields: read_struct() passes the index of the matched name, so
    // "filename" gives 1 and fills entry.filename.
    std::string* slots[] = {&entry.file, &entry.filename, &entry.checksum};
    read_struct("ModelMetadata", kFields, [&](std::size_t i) { *slots[i] = read_string_value(); });
    return entry;
  }

  // Members of an object whose '{' is next; `member` reads each value after its key.
  template <class Member>
  void read_members(Member&& member) {
    ++pos_;
    enter();
    skip_space();
    if (!at_end() && peek() == '}') {
      ++pos_;
      leave();
      return;
    }
    for (;;) {
      skip_space();
      if (at_end()) fail("EOF while parsing an object");
      if (peek() != '"') {
        // An empty object has returned above, so a '}' here can only follow a comma, as in
        // `{"a":1,}`.
        const char got = text_[pos_++];
        fail(got == '}' ? "trailing comma" : "key must be a string");
      }
      ++pos_;
      std::string key = read_string_body();
      skip_space();
      if (at_end()) fail("EOF while parsing an object");
      if (text_[pos_++] != ':') fail("expected `:`");
      member(std::move(key));
      skip_space();
      if (at_end()) fail("EOF while parsing an object");
      const char c = text_[pos_++];
      if (c == '}') break;
      if (c != ',') fail("expected `,` or `}`");
    }
    leave();
  }

  // Elements of an array whose '[' is next; `element` reads element i. Returns the count.
  template <class Element>
  std::size_t read_elements(Element&& element) {
    ++pos_;
    enter();
    skip_space();
    std::size_t count = 0;
    if (!at_end() && peek() == ']') {
      ++pos_;
      leave();
      return 0;
    }
    for (;;) {
      // End of input is left to `element`, whose readers report it themselves. A ']' at this point
      // can only follow a comma, because the empty array has already returned.
      skip_space();
      if (!at_end() && peek() == ']') {
        ++pos_;
        fail("trailing comma");
      }
      element(count++);
      skip_space();
      if (at_end()) fail("EOF while parsing a list");
      const char c = text_[pos_++];
      if (c == ']') break;
      if (c != ',') fail("expected `,` or `]`");
    }
    leave();
    return count;
  }

  // A record as an object (known keys once each, all present) or as an array of its
  // values in field order. `field(i)` reads the value of field i.
  template <class Field>
  void read_struct(std::string_view name, std::span<const std::string_view> fields, Field&& field) {
    skip_space();
    if (at_end()) fail("EOF while parsing a value");
    if (peek() == '{') {
      std::array<bool, 3> seen{};
      // `seen` has room for three flags; a record with more fields needs a larger array, or
      // seen[i] would run past its end.
      QOR_CHECK(fields.size() <= seen.size(), "a record of {} fields", fields.size());
      read_members([&](std::string key) {
        const auto it = std::find(fields.begin(), fields.end(), key);
        if (it == fields.end()) {
          // Unknown keys are tolerated, even repeated ones, but their values must still be valid
          // JSON.
          skip_value();
          return;
        }
        const auto i = static_cast<std::size_t>(it - fields.begin());
        // Tested before the value is read, so the reported position is just after the colon. Maps
        // differ: there a repeated key is accepted.
        if (seen[i]) fail(format("duplicate field `{}`", key));
        seen[i] = true;
        field(i);
      });
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i]) fail(format("missing field `{}`", fields[i]));
      }
    } else if (peek() == '[') {
      // Surplus elements are read and counted rather than refused at once, so the error can give
      // the true length: two strings for ModelMetadata yield "invalid length 2, expected struct
      // ModelMetadata with 3 elements".
      const std::size_t count = read_elements([&](std::size_t i) {
        if (i < fields.size()) {
          field(i);
        } else {
          skip_value();
        }
      });
      if (count != fields.size()) {
        fail(format("invalid length {}, expected struct {} with {} element{}", count, name, fields.size(),
                    fields.size() == 1 ? "" : "s"));
      }
    } else {
      invalid_type(format("struct {}", name));
    }
  }

  // An object with arbitrary keys; `value(key)` reads each value. A repeated key is
  // passed again, so the later value wins.
  template <class Value>
  void read_map(Value&& value) {
    skip_space();
    if (at_end()) fail("EOF while parsing a value");
    if (peek() != '{') invalid_type("a map");
    read_members(std::forward<Value>(value));
  }

  std::string read_string_value() {
    skip_space();
    if (at_end()) fail("EOF while parsing a value");
    if (peek() != '"') invalid_type("a string");
    ++pos_;
    return read_string_body();
  }

  // The value at the current position is of the wrong type: reads a scalar to name it
  // (a container is named by its first byte) and fails.
  [[noreturn]] void invalid_type(std::string_view expected) {
    const char c = peek();
    std::string found;
    if (c == '{' || c == '[') {
      ++pos_;
      found = c == '{' ? "map" : "sequence";
    } else {
      // A malformed scalar throws its own syntax error from here, ahead of the type error. A valid
      // 5 where a string belongs gives "invalid type: integer `5`, expected a string".
      found = read_scalar();
    }
    fail(format("invalid type: {}, expected {}", found, expected));
  }

  // Reads a string, number or literal and returns how an error names it.
  std::string read_scalar() {
    const char c = peek();
    if (c == '"') {
      ++pos_;
      return format("string \"{}\"", read_string_body());
    }
    if (c == '-' || is_digit(c)) {
      const std::size_t start = pos_;
      const bool integer = read_number();
      const std::string_view text = text_.substr(start, pos_ - start);
      return format(integer ? "integer `{}`" : "floating point `{}`", text);
    }
    // The first byte picks the word and the rest must match it: `nul` at the end of input is an
    // EOF error, `nulx` gives "expected ident". Bytes after a full word, as in `nullx`, are left
    // for the caller to refuse.
    for (std::string_view word : {"true", "false", "null"}) {
      if (c != word[0]) continue;
      for (char expected : word) {
        if (at_end()) fail("EOF while parsing a value");
        if (text_[pos_++] != expected) fail("expected ident");
      }
      return word == "null" ? std::string("null") : format("boolean `{}`", word);
    }
    ++pos_;
    fail("expected value");
  }

  void skip_value() {
    skip_space();
    if (at_end()) fail("EOF while parsing a value");
    if (peek() == '{') {
      // Recursing through read_members() and read_elements() keeps ignored values under the same
      // depth limit.
      read_members([&](std::string) { skip_value(); });
    } else if (peek() == '[') {
      read_elements([&](std::size_t) { skip_value(); });
    } else {
      read_scalar();
    }
  }

  // A JSON number starting at the current byte; true when it is an integer that fits in
  // 64 bits (its sign included).
  bool read_number() {
    const auto digits = [&] {
      const std::size_t start = pos_;
      while (!at_end() && is_digit(peek())) ++pos_;
      return pos_ - start;
    };
    // Only checks that a digit comes next; consuming it is left to the code that follows.
    const auto need_digit = [&] {
      if (at_end()) fail("EOF while parsing a value");
      if (!is_digit(peek())) {
        ++pos_;
        fail("invalid number");
      }
    };
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    need_digit();
    const std::size_t int_start = pos_;
    // A leading zero stands alone. For `01` the number ends after the 0, and the enclosing object
    // or array then rejects the 1 as a missing comma.
    if (peek() == '0') {
      ++pos_;
    } else {
      digits();
    }
    const std::string_view int_digits = text_.substr(int_start, pos_ - int_start);
    bool integer = true;
    if (!at_end() && peek() == '.') {
      ++pos_;
      need_digit();
      digits();
      integer = false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      need_digit();
      digits();
      integer = false;
    }
    if (!integer) return false;
    // 2^64 - 1 and 2^63 bound the unsigned and the negative range.
    const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    // Compares digit strings, so no value can overflow. With leading zeros excluded, a shorter
    // string is a smaller number, and at equal length text order is numeric order.
    // 18446744073709551616 is one too large and is therefore named a floating point value.
    return int_digits.size() < limit.size() || (int_digits.size() == limit.size() && int_digits <= limit);
  }

  // The rest of a string whose opening quote has been read, escapes decoded.
  std::string read_string_body() {
    std::string out;
    for (;;) {
      if (at_end()) fail("EOF while parsing a string");
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      // Without the cast, bytes of multi-byte characters could be negative and be mistaken for
      // control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        ++pos_;
        fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c == '\\') {
        ++pos_;
        read_escape(out);
        continue;
      }
      std::size_t bad = 0;
      // Takes one whole sequence at a time, so the quote and backslash tests above always look at
      // the start of a character. On failure, `bad` says how far to advance for the error
      // position.
      const std::size_t n = utf8_sequence_at(text_, pos_, &bad);
      if (n == 0) {
        pos_ += bad;
        fail("invalid UTF-8 in string");
      }
      out.append(text_.substr(pos_, n));
      pos_ += n;
    }
  }

  // Entered with the backslash already consumed; appends the one character that the escape stands
  // for.
  void read_escape(std::string& out) {
    if (at_end()) fail("EOF while parsing a string");
    const char c = text_[pos_++];
    switch (c) {
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      case '/': out.push_back('/'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case 'n': out.push_back('\n'); return;
      case 'r': out.push_back('\r'); return;
      case 't': out.push_back('\t'); return;
      case 'u': break;
      default: fail("invalid escape");
    }
    std::uint32_t cp = read_hex4();
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
        fail("lone leading surrogate in hex escape");
      }
      pos_ += 2;
      const std::uint32_t low = read_hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
  }

  // Requires exactly four digits, so the result fits in 16 bits; `00e9` gives 0xE9.
  std::uint32_t read_hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) fail("EOF while parsing a string");
      const int digit = hex_value(text_[pos_++]);
      if (digit < 0) fail("invalid escape");
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
  }

  // A view, not a copy: the document must outlive the reader. Decoded strings are copies and do
  // not depend on it.
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

std::string with_position(const Failure& failure, std::string_view text) {
  const std::string_view read = text.substr(0, failure.at);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
  const std::size_t last_newline = read.rfind('\n');
  const std::size_t column = last_newline == std::string_view::npos ? read.size() : read.size() - last_newline - 1;
  return format("{} at line {} column {}", failure.message, line, column);
}

}  // namespace

qor_common::Result<Manifest, std::string> parse(std::string_view document) {
  try {
    return Reader(document).read_document();
  } catch (const Failure& failure) {
    return qor_common::unexpected(with_position(failure, document));
  }
}

}  // namespace qor_model_downloader::manifest
