/*
 * Tests how a command line is turned into a CliArgs value, along with the UTF-8 check and the
 * shape of the version text. The argument rules sit in a table, and one loop parses each row and
 * compares the backends, version flag, path and backend preference with what the row expects.
 * Separate tests cover the program path slot and an empty argument list.
 */
#include "plugins/telvo_app/cli_args.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {
using kd_core::Backend;
using kd_core::CliArgs;

// One row of the table. In these rows preference equals backends when a backend is named, and
// kDefault when none is.
struct Case {
  const char* name;
  std::vector<std::string> args;  // after the program's path
  std::vector<Backend> backends;
  std::optional<std::string> path;
  bool version;
  std::vector<Backend> preference;
};

const std::vector<Backend> kDefault{Backend::Vulkan, Backend::Dx12, Backend::Metal};

TEST(CliArgs, ArgumentRules) {
  const Case cases[] = {
      {"nothing", {}, {}, std::nullopt, false, kDefault},
      {"order of first mention, duplicates dropped", {"--dx12", "--vulkan", "--dx12"},
       {Backend::Dx12, Backend::Vulkan}, std::nullopt, false, {Backend::Dx12, Backend::Vulkan}},
      {"metal alone", {"--metal"}, {Backend::Metal}, std::nullopt, false, {Backend::Metal}},
      {"double dash ends the options", {"--", "--version"}, {}, "--version", false, kDefault},
      {"double dash then a backend is a path", {"--", "--vulkan", "a.pdf"}, {}, "--vulkan", false, kDefault},
      {"first path wins", {"a.pdf", "b.pdf"}, {}, "a.pdf", false, kDefault},
      {"unknown option is a path", {"--foo"}, {}, "--foo", false, kDefault},
      {"options are case-sensitive", {"--VULKAN"}, {}, "--VULKAN", false, kDefault},
      {"options after a path still count", {"a.pdf", "--vulkan", "--version"}, {Backend::Vulkan}, "a.pdf", true,
       {Backend::Vulkan}},
      {"version with a path", {"x.pdf", "--version"}, {}, "x.pdf", true, kDefault},
      {"empty argument is a path", {"", "b.pdf"}, {}, "", false, kDefault},
      {"spaces are kept", {"My Files/a b.pdf"}, {}, "My Files/a b.pdf", false, kDefault},
      {"invalid UTF-8 is never an option", {"--vulkan\xff", "--dx12"}, {Backend::Dx12}, "--vulkan\xff", false,
       {Backend::Dx12}},
      {"a second double dash is a path", {"--", "--"}, {}, "--", false, kDefault},
      {"prefix of an option is a path", {"--vulk"}, {}, "--vulk", false, kDefault},
  };
  for (const auto& c : cases) {
    // The parser skips the first element, so a program path has to stand in front or the row's
    // first argument would be lost.
    std::vector<std::string> argv{"/usr/bin/kelvadon"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    CliArgs got = CliArgs::parse(argv);
    EXPECT_EQ(got.backends, c.backends) << c.name;
    EXPECT_EQ(got.version, c.version) << c.name;
    // Must be an ASSERT: the next line dereferences got.path whenever the row expects a path.
    ASSERT_EQ(got.path.has_value(), c.path.has_value()) << c.name;
    if (c.path) EXPECT_EQ(got.path->native(), *c.path) << c.name;
    EXPECT_EQ(got.backend_preference(), c.preference) << c.name;
  }
}

TEST(CliArgs, ProgramPathIsNeverTheDocument) {
  const char* argv[] = {"--version"};
  CliArgs got = CliArgs::parse(1, argv);
  EXPECT_FALSE(got.version);
  EXPECT_FALSE(got.path);
  // A zero count with a null pointer has to give a default value, without reading argv.
  EXPECT_EQ(CliArgs::parse(0, nullptr), CliArgs{});
}

TEST(CliArgs, Utf8Validation) {
  EXPECT_TRUE(kd_core::is_valid_utf8("plain"));
  EXPECT_TRUE(kd_core::is_valid_utf8("\xe5\xbf\x83"));          // U+5FC3
  EXPECT_TRUE(kd_core::is_valid_utf8("\xf0\x9f\x98\x80"));      // U+1F600
  // These two bytes would decode to U+002F, which fits in one byte, so the longer form is
  // rejected.
  EXPECT_FALSE(kd_core::is_valid_utf8("\xc0\xaf"));             // overlong
  // Decodes to U+D800, the first surrogate.
  EXPECT_FALSE(kd_core::is_valid_utf8("\xed\xa0\x80"));         // surrogate
  // Decodes to U+110000, one past the last code point.
  EXPECT_FALSE(kd_core::is_valid_utf8("\xf4\x90\x80\x80"));     // past U+10FFFF
  EXPECT_FALSE(kd_core::is_valid_utf8("\xe5\xbf"));             // cut short
}

TEST(CliArgs, VersionLineShape) {
  std::string line = kd_core::version_line();
  // regex_match has to cover the whole string, so a trailing newline would fail. Only digit counts
  // are checked for the date.
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(1\.0\.0 \(\d{4}-\d{2}-\d{2}\))"))) << line;
}
}  // namespace
