/*
 * Converts `AppSettings` to TOML text and back. Reading walks the parsed top-level keys in
 * document order and picks a `read_value` overload by the type of the matching field; the first
 * bad value throws a `Failure`, which the entry points turn into an error with an excerpt of the
 * source. `parse_settings_text` stops at the first problem, while `salvage_settings_text` drops
 * what is bad, keeps the rest and lists the problems. Writing gathers plain values ahead of the
 * record sections, in a shape the readers accept. The path strings handed down the readers serve
 * error reports only.
 */
#include "plugins/telvo_app/settings/settings_file.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <regex>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace kd_core::plugins::telvo_app::settings {
namespace {

namespace dirs = utils::directories;

// ---------------------------------------------------------------- text forms

std::string shortest_fixed(double value) {
  // Fixed notation can be long: 1e308 has 309 digits, and tiny values have hundreds of zeros after
  // the point. The shortest round-trip form of a double stays below this size.
  char buffer[1100];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  KD_ASSERT(ec == std::errc{}, "float {} does not fit the format buffer", value);
  std::string text(buffer, end);
  // Whole values come out without a point, and TOML would read "2" as an integer, so it becomes
  // "2.0". Infinity and not-a-number have no point either, so callers must handle them first or
  // get "inf.0".
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// How a float is named in messages: like the file, but not-a-number is "NaN".
std::string message_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return shortest_fixed(value);
}

std::string escape_for_message(std::string_view text) {
  std::string out;
  // Walks the bytes as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be negative
  // and pass the control-character test below. They are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

// The value found, as the "invalid type" messages name it.
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", message_float(node.as_floating_point()->get()));
    case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::string: return fmt::format("string \"{}\"", escape_for_message(node.as_string()->get()));
    case toml::node_type::array: return "sequence";
    default: return "map";  // tables and date-times
  }
}

// The kind of a scalar, as "expected table, found {}" names it.
std::string_view scalar_kind(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    default: return "datetime";
  }
}

bool is_date_time(const toml::node& node) { return node.is_date() || node.is_time() || node.is_date_time(); }

// Two names give "`a` or `b`", three give "one of `a`, `b`, `c`".
std::string backquoted_list(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// ---------------------------------------------------------------- reading

// The first value that cannot be converted; caught at the top of the read.
struct Failure {
  std::string message;
  std::string path;
  // Points into the parsed table, so a `Failure` has to be caught while that table is still alive.
  const toml::node* at;
};

[[noreturn]] void fail(std::string message, const std::string& path, const toml::node& at) {
  throw Failure{std::move(message), path, &at};
}

// An empty path is the document root: "" and "x" give "x", then "x" and "red" give "x.red".
std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// toml++ keeps a table's entries sorted by key; the read goes in document order.
std::vector<std::pair<std::string_view, const toml::node*>> entries_in_order(const toml::table& table) {
  // Holds views and pointers into `table`, which must outlive the result. The order also decides
  // which of several bad values is reported, since the first one ends the read.
  std::vector<std::pair<std::string_view, const toml::node*>> entries;
  for (auto&& [key, value] : table) entries.emplace_back(key.str(), &value);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.second->source().begin;
    const auto& pb = b.second->source().begin;
    // The column decides between entries on one line, as in an inline table.
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return entries;
}

// Integers are accepted as well, so a hand-written `2` works where the writer would put `2.0`.
float read_f32(const toml::node& node, const std::string& path) {
  if (auto f = node.as_floating_point()) return static_cast<float>(f->get());
  if (auto i = node.as_integer()) return static_cast<float>(i->get());
  fail(fmt::format("invalid type: {}, expected f32", describe(node)), path, node);
}

uint64_t read_unsigned(const toml::node& node, const std::string& path, uint64_t max, std::string_view type) {
  if (auto i = node.as_integer()) {
    int64_t v = i->get();
    // `max` is inclusive. The sign is tested first because the cast would turn -1 into a huge
    // positive number. With a `max` of 255, the value 300 fails as "invalid value: integer `300`,
    // expected u8".
    if (v < 0 || static_cast<uint64_t>(v) > max) {
      fail(fmt::format("invalid value: integer `{}`, expected {}", v, type), path, node);
    }
    return static_cast<uint64_t>(v);
  }
  fail(fmt::format("invalid type: {}, expected {}", describe(node), type), path, node);
}

bool read_bool(const toml::node& node, const std::string& path) {
  if (auto b = node.as_boolean()) return b->get();
  fail(fmt::format("invalid type: {}, expected a boolean", describe(node)), path, node);
}

// An externally tagged variant: a plain string, or a table of one entry whose
// key names the variant. `value` is null for the plain string.
struct Tagged {
  std::string name;
  // Borrowed from the parsed table, not owned.
  const toml::node* value;
};

// Brings both spellings to one form. `button = "KeyA"` gives the name "KeyA" and a null value;
// `button = { MouseOther = 7 }` gives the name "MouseOther" and the node holding 7. A table with
// two entries would name two variants, so it is refused.
Tagged read_tag(const toml::node& node, const std::string& path) {
  if (auto s = node.as_string()) return Tagged{s->get(), nullptr};
  if (auto t = node.as_table()) {
    if (t->empty()) fail("wanted exactly 1 element, found 0 elements", path, node);
    if (t->size() > 1) fail("wanted exactly 1 element, more than 1 element", path, node);
    auto it = t->begin();
    return Tagged{std::string(it->first.str()), &it->second};
  }
  fail("wanted string or table", path, node);
}

// Callers cast the returned index straight to their enum, so `names` must be in enumerator order.
size_t find_variant(const Tagged& tag, std::span<const std::string_view> names, const std::string& path,
                    const toml::node& at) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == tag.name) return i;
  }
  fail(fmt::format("unknown variant `{}`, expected {}", tag.name, backquoted_list(names)), path, at);
}

// A variant without data given as a one-entry table holds an empty value.
void expect_empty(const toml::node& value, const std::string& path) {
  // An empty table or an empty array counts as no data, so `{ KeyA = {} }` reads like the plain
  // string "KeyA". A scalar fails: `{ KeyA = 1 }` gives "expected table, found integer".
  if (auto t = value.as_table()) {
    if (!t->empty()) fail("expected empty table", path, value);
    return;
  }
  if (auto a = value.as_array()) {
    if (a->empty()) return;
    if (a->is_array_of_tables()) fail("expected empty array", path, value);
    fail("expected empty table", path, value);
  }
  fail(fmt::format("expected table, found {}", scalar_kind(value)), path, value);
}

// For a variant that needs a value but was given as a plain string, such as `button =
// "MouseOther"`.
[[noreturn]] void fail_newtype_as_unit(const std::string& path, const toml::node& at) {
  fail("invalid type: unit variant, expected newtype variant", path, at);
}

template <class E>
E read_enum(const toml::node& node, const std::string& path) {
  Tagged tag = read_tag(node, path);
  // `E{}` is passed to select the name list by its type. The list has to follow the enumerator
  // order, because the index is cast back to `E` below.
  size_t index = find_variant(tag, variant_names(E{}), path, node);
  if (tag.value) expect_empty(*tag.value, join(path, tag.name));
  return static_cast<E>(index);
}

NativeKeyCode read_native(const toml::node& node, const std::string& path) {
  Tagged tag = read_tag(node, path);
  auto kind = static_cast<NativeKeyKind>(find_variant(tag, native_key_kind_names(), path, node));
  // This kind has no number, so both the plain string and an empty value are accepted. The code
  // stays zero, which the equality of `NativeKeyCode` relies on.
  if (kind == NativeKeyKind::Unidentified) {
    if (tag.value) expect_empty(*tag.value, join(path, tag.name));
    return NativeKeyCode{};
  }
  if (!tag.value) fail_newtype_as_unit(path, node);
  // Android and Xkb codes may use 32 bits, the other two only 16: 70000 is valid for Xkb and out
  // of range for Windows.
  const bool wide = kind == NativeKeyKind::Android || kind == NativeKeyKind::Xkb;
  uint64_t code = read_unsigned(*tag.value, join(path, tag.name), wide ? 0xFFFFFFFFull : 0xFFFFull, wide ? "u32" : "u16");
  return NativeKeyCode{kind, static_cast<uint32_t>(code)};
}

// Tags can nest. For `button = { Unidentified = { Xkb = 5 } }` the outer tag is "Unidentified",
// and its value goes to `read_native`, which reads the tag "Xkb" and the number 5.
KeybindingButton read_button(const toml::node& node, const std::string& path) {
  Tagged tag = read_tag(node, path);
  auto kind = static_cast<ButtonKind>(find_variant(tag, button_kind_names(), path, node));
  // Only these two kinds carry a value; for the others a value must be empty.
  if (kind == ButtonKind::MouseOther || kind == ButtonKind::Unidentified) {
    if (!tag.value) fail_newtype_as_unit(path, node);
    const std::string inner = join(path, tag.name);
    if (kind == ButtonKind::MouseOther) {
      return KeybindingButton::mouse_other(static_cast<uint16_t>(read_unsigned(*tag.value, inner, 0xFFFF, "u16")));
    }
    return KeybindingButton::unidentified(read_native(*tag.value, inner));
  }
  if (tag.value) expect_empty(*tag.value, join(path, tag.name));
  return KeybindingButton::key(kind);
}

// Reads a record given as a table (named fields, any order, unknown keys
// skipped, all required) or as an array (fields in order).
template <class ReadField>
void read_record(const toml::node& node, const std::string& path, std::string_view record_name,
                 std::span<const std::string_view> fields, ReadField&& read_field) {
  if (auto table = node.as_table()) {
    // Records which fields appeared, for the check after the loop. As that check comes last, a bad
    // value is reported ahead of a missing field.
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : entries_in_order(*table)) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] == key) {
          read_field(i, *value, join(path, key));
          seen[i] = true;
          break;
        }
      }
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i]) fail(fmt::format("missing field `{}`", fields[i]), path, node);
    }
    return;
  }
  if (auto array = node.as_array()) {
    for (size_t i = 0; i < fields.size(); ++i) {
      // Checked per element, so a bad early element is reported before a short array. Elements
      // beyond the last field are not looked at.
      if (i >= array->size()) {
        fail(fmt::format("invalid length {}, expected {} with {} elements", array->size(), record_name, fields.size()),
             path, node);
      }
      // Array elements have no key, so an error in one carries the path of the whole record.
      read_field(i, *array->get(i), path);
    }
    return;
  }
  // A date-time is reported like a table without the first field, so `fields` must not be empty.
  if (is_date_time(node)) fail(fmt::format("missing field `{}`", fields[0]), path, node);
  fail(fmt::format("invalid type: {}, expected {}", describe(node), record_name), path, node);
}

// The order is that of the array form and of the pointer arrays in the readers below. `Srgb` uses
// only the first three names, so "alpha" has to stay last.
constexpr std::string_view kColorFields[] = {"red", "green", "blue", "alpha"};
constexpr std::string_view kKeybindingFields[] = {"control", "alt", "shift", "mac_cmd", "button"};

uint8_t read_component(const toml::node& node, const std::string& path) {
  return static_cast<uint8_t>(read_unsigned(node, path, 255, "u8"));
}

// Components are stored one by one, so a failure at "blue" can leave `out` with a new red and
// green. Callers must discard `out` or read into a copy.
void read_value(const toml::node& node, const std::string& path, Srgb& out) {
  uint8_t* parts[] = {&out.red, &out.green, &out.blue};
  read_record(node, path, "struct Srgb", std::span(kColorFields, 3),
              [&](size_t i, const toml::node& v, const std::string& p) { *parts[i] = read_component(v, p); });
}

void read_value(const toml::node& node, const std::string& path, Srgba& out) {
  uint8_t* parts[] = {&out.red, &out.green, &out.blue, &out.alpha};
  read_record(node, path, "struct Srgba", std::span(kColorFields, 4),
              [&](size_t i, const toml::node& v, const std::string& p) { *parts[i] = read_component(v, p); });
}

void read_value(const toml::node& node, const std::string& path, Keybinding& out) {
  // Filled aside and copied at the end, so a failure leaves `out` unchanged.
  Keybinding read;
  bool* flags[] = {&read.control, &read.alt, &read.shift, &read.mac_cmd};
  read_record(node, path, "struct Keybinding", kKeybindingFields,
              [&](size_t i, const toml::node& v, const std::string& p) {
                if (i < 4) {
                  *flags[i] = read_bool(v, p);
                } else {
                  read.button = read_button(v, p);
                }
              });
  out = read;
}

void read_value(const toml::node& node, const std::string& path, float& out) { out = read_f32(node, path); }
void read_value(const toml::node& node, const std::string& path, bool& out) { out = read_bool(node, path); }
void read_value(const toml::node& node, const std::string& path, uint64_t& out) {
  // TOML integers are signed 64-bit, so this limit excludes no positive integer; only negative
  // ones fail.
  out = read_unsigned(node, path, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), "u64");
}
void read_value(const toml::node& node, const std::string& path, uint32_t& out) {
  out = static_cast<uint32_t>(read_unsigned(node, path, 0xFFFFFFFFull, "u32"));
}
// Limited to enums, so a settings field of a type without an overload stops the build instead of
// being read as a variant.
template <class E>
  requires std::is_enum_v<E>
void read_value(const toml::node& node, const std::string& path, E& out) {
  out = read_enum<E>(node, path);
}

// ---------------------------------------------------------------- error text

std::string_view source_line(std::string_view source, size_t line) {
  // Lines count from one: the loop skips `line - 1` line feeds. A line past the end gives an empty
  // text, and the carriage return of a Windows line ending is cut off.
  size_t start = 0;
  for (size_t i = 1; i < line; ++i) {
    size_t nl = source.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  size_t end = source.find('\n', start);
  std::string_view text = source.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

SettingsReadError make_error(std::string message, std::string key_path, const toml::source_region* where,
                             std::string_view source) {
  SettingsReadError error;
  error.message = std::move(message);
  error.key_path = std::move(key_path);
  if (where && where->begin.line > 0) {
    error.line = where->begin.line;
    error.column = where->begin.column;
    // The end column is exclusive: columns 7 to 10 give three carets. A region that is empty or
    // spans several lines gets a single one.
    size_t width = 1;
    if (where->end.line == where->begin.line && where->end.column > where->begin.column) {
      width = where->end.column - where->begin.column;
    }
    const std::string number = std::to_string(error.line);
    const std::string gutter(number.size(), ' ');
    error.display = fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}", error.line,
                                error.column, gutter, number, source_line(source, error.line), gutter,
                                std::string(error.column - 1, ' '), std::string(width, '^'), error.message);
  } else {
    error.display = error.message;
  }
  return error;
}

// The duplicate-key wording of the reader: "duplicate key `k` in document root"
// or "... in table `t`", with the table taken from the last header before the line.
std::string parse_message(const toml::parse_error& e, std::string_view source) {
  std::string description(e.description());
  // Follows the wording of toml++; a description that does not match is passed on unchanged.
  // Static, so the pattern is compiled once.
  static const std::regex redefine("cannot redefine existing [a-z\\- ]+ '([^']*)'");
  std::smatch m;
  if (!std::regex_search(description, m, redefine)) return description;
  std::string key = m[1].str();
  const bool header = description.find("table header") != std::string::npos;
  std::string table;
  if (!header) {
    // Goes upwards from the error to the nearest line starting with a bracket. Finding none leaves
    // `table` empty, which means the document root.
    for (size_t line = e.source().begin.line; line >= 1; --line) {
      std::string_view text = source_line(source, line);
      size_t first = text.find_first_not_of(" \t");
      if (first != std::string_view::npos && text[first] == '[') {
        size_t close = text.find(']', first);
        // Runs from the first bracket up to the closing one. For "[ x ]" that is "[ x "; removing
        // brackets and then blanks leaves "x". A doubled "[[x]]" gives the same.
        std::string_view inner = text.substr(first, close == std::string_view::npos ? text.npos : close - first);
        while (!inner.empty() && inner.front() == '[') inner.remove_prefix(1);
        size_t a = inner.find_first_not_of(" \t");
        size_t b = inner.find_last_not_of(" \t");
        if (a != std::string_view::npos) table = std::string(inner.substr(a, b - a + 1));
        break;
      }
      if (line == 1) break;
    }
  } else {
    // A repeated header names the full dotted path; report its last key.
    size_t dot = key.rfind('.');
    // "x.button" is split into the table "x" and the key "button". Without a dot, the header
    // belongs to the document root.
    if (dot != std::string::npos) {
      table = key.substr(0, dot);
      key = key.substr(dot + 1);
    }
  }
  if (table.empty()) return fmt::format("duplicate key `{}` in document root", key);
  return fmt::format("duplicate key `{}` in table `{}`", key, table);
}

// ---------------------------------------------------------------- writing

void write_line(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += " = ";
  out += value;
  out += '\n';
}

// Does no escaping: the name must not contain quotes, backslashes or control characters.
std::string quoted(std::string_view name) { return fmt::format("\"{}\"", name); }
std::string boolean(bool v) { return v ? "true" : "false"; }

// After a header, each following key belongs to that section until the next header, so a record's
// lines must come directly after this call.
void write_section(std::string& out, std::string_view header) {
  out += "\n[";
  out += header;
  out += "]\n";
}

// Writes each field that the matching reader requires; leaving one out would make the file fail
// with "missing field". `std::to_string` prints the byte as a number, where appending it directly
// would add a character.
void write_record(std::string& out, std::string_view key, const Srgb& c) {
  write_section(out, key);
  write_line(out, "red", std::to_string(c.red));
  write_line(out, "green", std::to_string(c.green));
  write_line(out, "blue", std::to_string(c.blue));
}

void write_record(std::string& out, std::string_view key, const Srgba& c) {
  write_section(out, key);
  write_line(out, "red", std::to_string(c.red));
  write_line(out, "green", std::to_string(c.green));
  write_line(out, "blue", std::to_string(c.blue));
  write_line(out, "alpha", std::to_string(c.alpha));
}

// The four flags come first because a button with a value opens a section of its own, and flags
// written after that header would land in it. A plain key stays inside the record as one line,
// such as `button = "KeyA"`.
void write_record(std::string& out, std::string_view key, const Keybinding& k) {
  write_section(out, key);
  write_line(out, "control", boolean(k.control));
  write_line(out, "alt", boolean(k.alt));
  write_line(out, "shift", boolean(k.shift));
  write_line(out, "mac_cmd", boolean(k.mac_cmd));
  const std::string button_path = fmt::format("{}.button", key);
  switch (k.button.kind) {
    case ButtonKind::MouseOther:
      write_section(out, button_path);
      write_line(out, "MouseOther", std::to_string(k.button.mouse_button));
      break;
    case ButtonKind::Unidentified: {
      const NativeKeyCode& native = k.button.native;
      if (native.kind == NativeKeyKind::Unidentified) {
        write_section(out, button_path);
        // `read_button` takes the outer key as the tag and passes the string to `read_native`,
        // which accepts it without a number.
        write_line(out, "Unidentified", quoted("Unidentified"));
      } else {
        // The button table would hold only this inner table: no header of its own.
        write_section(out, button_path + ".Unidentified");
        write_line(out, native_key_kind_name(native.kind), std::to_string(native.code));
      }
      break;
    }
    default: write_line(out, "button", quoted(button_kind_name(k.button.kind))); break;
  }
}

}  // namespace

std::string format_settings_float(float value) {
  // Widening is exact, so the text shows the float's full value: 0.1f is written as
  // 0.10000000149011612 and reads back as the same float.
  const double wide = value;
  // These are TOML's own spellings, and they have to be caught before `shortest_fixed` would
  // append ".0".
  if (std::isnan(wide)) return "nan";
  if (std::isinf(wide)) return wide > 0 ? "inf" : "-inf";
  return shortest_fixed(wide);
}

kd::Result<std::string, dirs::DirectoriesError> settings_to_toml(const AppSettings& settings) {
  // Kept apart because a plain key written after a section header would belong to that section.
  // The order in which `visit_fields` delivers the fields therefore does not matter.
  std::string plain;
  std::string sections;
  std::optional<std::string> failure;
  visit_fields(settings, [&](std::string_view key, const auto& value) {
    using T = std::remove_cvref_t<decltype(value)>;
    if constexpr (std::is_same_v<T, Srgb> || std::is_same_v<T, Srgba> || std::is_same_v<T, Keybinding>) {
      write_record(sections, key, value);
    } else if constexpr (std::is_same_v<T, float>) {
      write_line(plain, key, format_settings_float(value));
    } else if constexpr (std::is_same_v<T, bool>) {
      write_line(plain, key, boolean(value));
    } else if constexpr (std::is_same_v<T, uint64_t>) {
      // A TOML integer is signed 64-bit.
      if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) && !failure) {
        // Only the first such field is kept. The visit goes on, but the collected text is thrown
        // away at the end. The smallest value refused is 9223372036854775808.
        failure = fmt::format("out-of-range value for u64 type: {} = {}", key, value);
      }
      write_line(plain, key, std::to_string(value));
    } else if constexpr (std::is_same_v<T, uint32_t>) {
      write_line(plain, key, std::to_string(value));
    } else {
      // A field of a new type needs a branch here, or the build stops.
      static_assert(std::is_enum_v<T>);
      write_line(plain, key, quoted(variant_name(value)));
    }
  });
  if (failure) return kd::Err{dirs::DirectoriesError::serialization(*failure)};
  return plain + sections;
}

kd::Status<dirs::DirectoriesError> write_settings_file(const std::filesystem::path& path,
                                                      const AppSettings& settings) {
  // A bare file name such as "Settings.toml" has an empty parent and is refused. This check and
  // the conversion come before the write, so their failures leave an existing file untouched.
  if (path.parent_path().empty()) return kd::Err{dirs::DirectoriesError::no_parent()};
  auto text = settings_to_toml(settings);
  if (!text) return kd::Err{std::move(text).error()};
  return dirs::write_data_file(path, *text);
}

kd::Result<AppSettings, SettingsReadError> deserialize_app_settings_table(const toml::table& root,
                                                                          std::string_view source) {
  // Starting from the defaults fills in the keys absent from the file. A key that matches no field
  // is skipped silently.
  AppSettings settings = kDefaultAppSettings;
  try {
    for (const auto& [key, value] : entries_in_order(root)) {
      visit_fields(settings, [&](std::string_view name, auto& field) {
        if (name == key) read_value(*value, std::string(key), field);
      });
    }
  } catch (const Failure& f) {
    // The partly filled record is dropped and only the error returned. `f.at` is still valid
    // because the caller owns `root`.
    return kd::Err{make_error(f.message, f.path, &f.at->source(), source)};
  }
  return settings;
}

kd::Result<AppSettings, SettingsReadError> parse_settings_text(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // A syntax error belongs to no setting, so its key path is empty.
    return kd::Err{make_error(parse_message(e, text), "", &e.source(), text)};
  }
  return deserialize_app_settings_table(root, text);
}

namespace {

// Each piece keeps its line feed, so `joined` restores the exact text: "a\nb" becomes "a\n" and
// "b". An empty text gives no lines.
std::vector<std::string> split_keeping_ends(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// True for "[x]" and "[[x]]", indented or not.
bool is_header(std::string_view line) {
  const size_t first = line.find_first_not_of(" \t");
  return first != std::string_view::npos && line[first] == '[';
}

// Blanks a line but keeps its line feed, so later lines keep their numbers.
void blank(std::string& line) { line = !line.empty() && line.back() == '\n' ? "\n" : ""; }

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

}  // namespace

// Works in three passes over the defaults: lines that are not UTF-8 are blanked, then lines the
// parser rejects, and last each remaining key is read by itself. Every loss adds an entry to
// `problems`. An error is returned only when a syntax error cannot be tied to a line with content.
kd::Result<SalvagedSettings, SettingsReadError> salvage_settings_text(std::string_view source) {
  SalvagedSettings out{kDefaultAppSettings, {}};
  std::vector<std::string> lines = split_keeping_ends(source);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Checking line by line is sound because a line feed byte never occurs inside a UTF-8
    // sequence. It comes before parsing, as one bad byte would make the parser reject the text.
    if (dirs::is_valid_utf8(lines[i])) continue;
    out.problems.push_back({fmt::format("line {}", i + 1), dirs::DirectoriesError::io_text("stream did not contain valid UTF-8")});
    blank(lines[i]);
  }
  toml::table root;
  // Each round passes over one more line, so the rounds end with the lines.
  while (true) {
    // Joined anew each round, since the parser must see the blanked lines. Line numbers still
    // match the source because `blank` keeps the line feeds.
    const std::string text = joined(lines);
    try {
      root = toml::parse(text);
      break;
    } catch (const toml::parse_error& e) {
      SettingsReadError error = make_error(parse_message(e, text), "", &e.source(), text);
      const size_t line = e.source().begin.line;
      // An error no line of its own can be blamed for (an unclosed string
      // reaching the end, say) leaves nothing to keep.
      if (line == 0 || line > lines.size() || lines[line - 1].find_first_not_of(" \t\r\n") == std::string::npos) {
        // Blanking an already blank line would change nothing, and the loop would meet the same
        // error forever.
        return kd::Err{std::move(error)};
      }
      // The display was made before the line is blanked below, so its excerpt still shows the
      // faulty text.
      out.problems.push_back({fmt::format("line {}", line), dirs::DirectoriesError::deserialization(error.display)});
      // A section goes with its header: its keys would otherwise land in the section before.
      const bool header = is_header(lines[line - 1]);
      // `header` had to be read first, since a blanked line no longer looks like one.
      blank(lines[line - 1]);
      for (size_t i = line; header && i < lines.size() && !is_header(lines[i]); ++i) blank(lines[i]);
    }
  }
  const std::string text = joined(lines);
  for (const auto& [key, value] : entries_in_order(root)) {
    visit_fields(out.settings, [&](std::string_view name, auto& field) {
      if (name != key) return;
      // Reads into a copy because the colour readers store component by component; a colour that
      // fails halfway then keeps its whole default instead of a mixture.
      auto read = field;
      try {
        read_value(*value, std::string(key), read);
        field = read;
      } catch (const Failure& f) {
        // Caught per key, so one bad value costs only its own setting and the loop goes on with
        // the next.
        out.problems.push_back(
            {std::string(key), dirs::DirectoriesError::deserialization(make_error(f.message, f.path, &f.at->source(), text).display)});
      }
    });
  }
  return out;
}

}  // namespace kd_core::plugins::telvo_app::settings
