// The lines tavimo prints are listed twice for its users, in the README's
// table of messages and in the manual page's MESSAGES; these tests hold the
// two lists and the code to the same lines. A line the code prints is read
// from its std::printf calls: the format's literal text, each %s argument
// that is a literal, a named constant or a call of a function of the tool's
// that returns the text (each of its returns, or each line it streams), and
// a placeholder for everything else. A listed line is an instance of one of
// those: the README shows an example, the manual a placeholder (F, W, N, a
// word in italics) wherever the code has one.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The folders of the libraries tavimo is built from.
const char* const kToolFolders[] = {"cli", "common", "decode", "resample", "sandbox", "write"};

struct Token {
  enum Kind { kString, kCharacter, kIdentifier, kOther } kind;
  std::string text;  // a literal's value, with its escapes resolved
  int line;
};
using Tokens = std::vector<Token>;

// C++ source as tokens, without comments and preprocessor lines.
Tokens Tokenize(const std::string& source) {
  Tokens tokens;
  int line = 1;
  bool lineStart = true;
  for (std::size_t i = 0; i < source.size();) {
    const char c = source[i];
    if (c == '\n') {
      ++line;
      lineStart = true;
      ++i;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (lineStart && c == '#') {
      while (i < source.size() && (source[i] != '\n' || source[i - 1] == '\\')) {
        line += source[i] == '\n';
        ++i;
      }
    } else if (source.compare(i, 2, "//") == 0) {
      i = source.find('\n', i);
      i = i == std::string::npos ? source.size() : i;
    } else if (source.compare(i, 2, "/*") == 0) {
      const std::size_t end = source.find("*/", i + 2);
      line += static_cast<int>(
          std::count(source.begin() + i, source.begin() + std::min(end, source.size()), '\n'));
      i = end == std::string::npos ? source.size() : end + 2;
    } else if (c == '"' || c == '\'') {
      std::string value;
      for (++i; i < source.size() && source[i] != c; ++i) {
        if (source[i] == '\\' && i + 1 < source.size()) {
          const char escaped = source[++i];
          value += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
        } else {
          value += source[i];
        }
      }
      ++i;
      tokens.push_back({c == '"' ? Token::kString : Token::kCharacter, value, line});
      lineStart = false;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t end = i;
      while (end < source.size() &&
             (std::isalnum(static_cast<unsigned char>(source[end])) || source[end] == '_')) {
        ++end;
      }
      tokens.push_back({Token::kIdentifier, source.substr(i, end - i), line});
      i = end;
      lineStart = false;
    } else {
      std::string punctuation(1, c);
      for (const char* pair : {"::", "<<", "==", "!=", "<=", ">=", "&&", "||", "->", "+="}) {
        if (source.compare(i, 2, pair) == 0) {
          punctuation = pair;
        }
      }
      tokens.push_back({Token::kOther, punctuation, line});
      i += punctuation.size();
      lineStart = false;
    }
  }
  return tokens;
}

bool Is(const Token& token, const char* text) {
  return (token.kind == Token::kIdentifier || token.kind == Token::kOther) && token.text == text;
}

// The index of the bracket that closes the one at open.
std::size_t Closing(const Tokens& tokens, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < tokens.size(); ++i) {
    depth += Is(tokens[i], "(") || Is(tokens[i], "[") || Is(tokens[i], "{");
    depth -= Is(tokens[i], ")") || Is(tokens[i], "]") || Is(tokens[i], "}");
    if (depth == 0) {
      return i;
    }
  }
  return tokens.size();
}

// A range of tokens, [begin, end).
struct Span {
  std::size_t begin;
  std::size_t end;
};

// The parts of [begin, end) between the top-level tokens `separator`.
std::vector<Span> Split(const Tokens& tokens, Span span, const char* separator) {
  std::vector<Span> parts;
  std::size_t start = span.begin;
  for (std::size_t i = span.begin; i < span.end; ++i) {
    if (Is(tokens[i], "(") || Is(tokens[i], "[") || Is(tokens[i], "{")) {
      i = Closing(tokens, i);
    } else if (Is(tokens[i], separator)) {
      parts.push_back({start, i});
      start = i + 1;
    }
  }
  parts.push_back({start, span.end});
  return parts;
}

// A line as the code makes it: literal text, with kPlaceholder where it
// puts what it is given.
constexpr char kPlaceholder = '\x01';
using Lines = std::vector<std::string>;

bool HasText(const std::string& line) {
  return line.find_first_not_of(kPlaceholder) != std::string::npos;
}

// What the tool's sources define: the functions that return a string, and
// every definition `Type name = ...;`, by name.
struct Sources {
  std::map<std::string, std::vector<std::pair<const Tokens*, Span>>> stringFunctions;
  std::map<std::string, std::vector<std::pair<const Tokens*, Span>>> definitions;
  std::vector<std::unique_ptr<Tokens>> files;
};

void Index(Sources& sources, const Tokens& tokens) {
  for (std::size_t i = 0; i + 3 < tokens.size(); ++i) {
    // std::string Name(...) { ... } or std::string Class::Name(...) const { ... }
    if (Is(tokens[i], "string") && tokens[i + 1].kind == Token::kIdentifier) {
      std::size_t name = i + 1;
      while (name + 2 < tokens.size() && Is(tokens[name + 1], "::")) {
        name += 2;
      }
      if (name + 1 < tokens.size() && Is(tokens[name + 1], "(")) {
        std::size_t body = Closing(tokens, name + 1) + 1;
        body += body < tokens.size() && Is(tokens[body], "const");
        if (body < tokens.size() && Is(tokens[body], "{")) {
          sources.stringFunctions[tokens[name].text].push_back(
              {&tokens, {body + 1, Closing(tokens, body)}});
        }
      }
    }
    // Type name = ...; or Type name[] = ...;
    if (tokens[i].kind == Token::kIdentifier && i > 0 &&
        (tokens[i - 1].kind == Token::kIdentifier || Is(tokens[i - 1], "*"))) {
      std::size_t equals = i + 1;
      if (Is(tokens[equals], "[") && Is(tokens[equals + 1], "]")) {
        equals += 2;
      }
      if (equals < tokens.size() && Is(tokens[equals], "=")) {
        std::size_t end = equals + 1;
        while (end < tokens.size() && !Is(tokens[end], ";")) {
          end = Is(tokens[end], "(") || Is(tokens[end], "{") ? Closing(tokens, end) + 1 : end + 1;
        }
        sources.definitions[tokens[i].text].push_back({&tokens, {equals + 1, end}});
      }
    }
  }
}

Lines Evaluate(const Sources& sources, const Tokens& tokens, Span span, int depth);

// Each line a function of the tool's returns or streams, where it has text.
Lines LinesOf(const Sources& sources, const std::string& function, int depth) {
  Lines lines;
  const auto found = sources.stringFunctions.find(function);
  if (found == sources.stringFunctions.end()) {
    return lines;
  }
  for (const auto& [tokens, body] : found->second) {
    for (std::size_t i = body.begin; i < body.end; ++i) {
      const bool returned = Is((*tokens)[i], "return");
      const bool streamed = i + 1 < body.end && (*tokens)[i].kind == Token::kIdentifier &&
                            Is((*tokens)[i + 1], "<<") &&
                            (Is((*tokens)[i - 1], ";") || Is((*tokens)[i - 1], "{") ||
                             Is((*tokens)[i - 1], "}") || Is((*tokens)[i - 1], ":"));
      if (!returned && !streamed) {
        continue;
      }
      std::size_t end = i;
      while (end < body.end && !Is((*tokens)[end], ";")) {
        ++end;
      }
      for (const std::string& line :
           Evaluate(sources, *tokens, {streamed ? i + 2 : i + 1, end}, depth + 1)) {
        if (HasText(line)) {
          lines.push_back(line);
        }
      }
      i = end;
    }
  }
  return lines;
}

// Every line the expression in span can make.
Lines Evaluate(const Sources& sources, const Tokens& tokens, Span span, int depth) {
  const Lines unknown{std::string(1, kPlaceholder)};
  if (span.begin >= span.end || depth > 8) {
    return unknown;
  }
  // cond ? a : b
  for (std::size_t i = span.begin; i < span.end; ++i) {
    if (Is(tokens[i], "(") || Is(tokens[i], "[") || Is(tokens[i], "{")) {
      i = Closing(tokens, i);
    } else if (Is(tokens[i], "?")) {
      const std::vector<Span> branches = Split(tokens, {i + 1, span.end}, ":");
      if (branches.size() == 2) {
        Lines lines = Evaluate(sources, tokens, branches[0], depth);
        const Lines other = Evaluate(sources, tokens, branches[1], depth);
        lines.insert(lines.end(), other.begin(), other.end());
        return lines;
      }
      return unknown;
    }
  }
  // a + b, a << b
  for (const char* joint : {"+", "<<"}) {
    const std::vector<Span> parts = Split(tokens, span, joint);
    if (parts.size() > 1) {
      Lines lines{""};
      for (const Span& part : parts) {
        Lines joined;
        for (const std::string& head : lines) {
          for (const std::string& tail : Evaluate(sources, tokens, part, depth)) {
            joined.push_back(head + tail);
          }
        }
        lines = joined;
      }
      return lines;
    }
  }
  const Token& first = tokens[span.begin];
  const std::size_t count = span.end - span.begin;
  if (std::all_of(tokens.begin() + span.begin, tokens.begin() + span.end,
                  [](const Token& token) { return token.kind == Token::kString; })) {
    std::string text;
    for (std::size_t i = span.begin; i < span.end; ++i) {
      text += tokens[i].text;
    }
    return {text};
  }
  // (a), std::string(a)
  if (Is(first, "(") && Closing(tokens, span.begin) == span.end - 1) {
    return Evaluate(sources, tokens, {span.begin + 1, span.end - 1}, depth);
  }
  if (count > 3 && Is(first, "std") && Is(tokens[span.begin + 2], "string") &&
      Is(tokens[span.begin + 3], "(")) {
    return Evaluate(sources, tokens, {span.begin + 4, Closing(tokens, span.begin + 3)}, depth);
  }
  // a.c_str(), a.str()
  if (count > 4 && Is(tokens[span.end - 4], ".") && Is(tokens[span.end - 2], "(") &&
      (Is(tokens[span.end - 3], "c_str") || Is(tokens[span.end - 3], "str"))) {
    return Evaluate(sources, tokens, {span.begin, span.end - 4}, depth);
  }
  if (count == 1 && first.kind == Token::kIdentifier) {
    // A name defined once in this file.
    const auto found = sources.definitions.find(first.text);
    if (found == sources.definitions.end()) {
      return unknown;
    }
    std::vector<Span> here;
    for (const auto& [file, value] : found->second) {
      if (file == &tokens) {
        here.push_back(value);
      }
    }
    return here.size() == 1 ? Evaluate(sources, tokens, here.front(), depth + 1) : unknown;
  }
  // Function(...)
  if (first.kind == Token::kIdentifier && count > 2 && Is(tokens[span.begin + 1], "(") &&
      Closing(tokens, span.begin + 1) == span.end - 1) {
    const Lines lines = LinesOf(sources, first.text, depth);
    return lines.empty() ? unknown : lines;
  }
  return unknown;
}

// The lines one std::printf call prints, with where it is.
struct Printed {
  std::string line;
  std::string where;
};

std::vector<Printed> PrintedLines(const Sources& sources, const Tokens& tokens,
                                  const std::string& file) {
  std::vector<Printed> printed;
  for (std::size_t i = 0; i + 3 < tokens.size(); ++i) {
    if (!(Is(tokens[i], "std") && Is(tokens[i + 1], "::") && Is(tokens[i + 2], "printf") &&
          Is(tokens[i + 3], "("))) {
      continue;
    }
    const std::vector<Span> arguments = Split(tokens, {i + 4, Closing(tokens, i + 3)}, ",");
    const std::string where = file + ":" + std::to_string(tokens[i].line);
    for (const std::string& format : Evaluate(sources, tokens, arguments[0], 0)) {
      // Each conversion in turn takes the next argument.
      static const std::regex kConversion(R"(%[-+ #0]*[0-9*]*(\.[0-9*]+)?(hh|h|ll|l|j|z|t|L)?(.))");
      Lines lines{""};
      std::size_t argument = 1;
      std::size_t at = 0;
      for (std::sregex_iterator match(format.begin(), format.end(), kConversion), end; match != end;
           ++match) {
        const std::string before = format.substr(at, match->position() - at);
        at = match->position() + match->length();
        Lines values{std::string(1, kPlaceholder)};
        if ((*match)[3] == "%") {
          values = {"%"};
        } else if ((*match)[3] == "s" && argument < arguments.size()) {
          values = Evaluate(sources, tokens, arguments[argument++], 0);
        } else {
          ++argument;
        }
        Lines joined;
        for (const std::string& head : lines) {
          for (const std::string& value : values) {
            joined.push_back(head + before + value);
          }
        }
        lines = joined;
      }
      for (std::string line : lines) {
        line += format.substr(at);
        if (!line.empty() && line.back() == '\n') {
          line.pop_back();
        }
        printed.push_back({line, where});
      }
    }
  }
  return printed;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every line the sources of kToolFolders (not their tests) print.
std::vector<Printed> LinesOfTheCode(const std::filesystem::path& root) {
  Sources sources;
  std::vector<std::pair<std::string, const Tokens*>> files;
  for (const char* folder : kToolFolders) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
      const std::filesystem::path& path = entry.path();
      if (path.extension() != ".cpp" || path.string().find("/tests/") != std::string::npos) {
        continue;
      }
      sources.files.push_back(std::make_unique<Tokens>(Tokenize(ReadFile(path))));
      Index(sources, *sources.files.back());
      files.emplace_back(std::filesystem::relative(path, root).string(),
                         sources.files.back().get());
    }
  }
  std::vector<Printed> printed;
  for (const auto& [name, tokens] : files) {
    const std::vector<Printed> more = PrintedLines(sources, *tokens, name);
    printed.insert(printed.end(), more.begin(), more.end());
  }
  return printed;
}

// The messages of the README's table under "## Messages and exit statuses":
// the first `...` of each row's second cell.
std::vector<std::string> LinesOfTheReadme(const std::string& readme) {
  std::vector<std::string> lines;
  std::istringstream in(readme);
  std::string row;
  bool inSection = false;
  while (std::getline(in, row)) {
    if (row.rfind("## ", 0) == 0) {
      inSection = row == "## Messages and exit statuses";
    } else if (inSection && row.rfind("| ", 0) == 0) {
      const std::size_t cell = row.find(" | ");
      const std::size_t cellEnd = row.find(" | ", cell + 3);
      const std::size_t open = row.find('`', cell);
      if (cell == std::string::npos || open == std::string::npos || open > cellEnd) {
        continue;
      }
      lines.push_back(row.substr(open + 1, row.find('`', open + 1) - open - 1));
    }
  }
  return lines;
}

// The lines of the manual's MESSAGES section: each .B line that opens a .TP
// entry, as the reader sees it.
std::vector<std::string> LinesOfTheManual(const std::string& manual) {
  std::vector<std::string> lines;
  std::istringstream in(manual);
  std::string line;
  std::string previous;
  bool inSection = false;
  while (std::getline(in, line)) {
    if (line.rfind(".SH ", 0) == 0) {
      inSection = line == ".SH MESSAGES";
    } else if (inSection && previous == ".TP" && line.rfind(".B ", 0) == 0) {
      std::string text = line.substr(3);
      for (const auto& [escape, shown] :
           std::vector<std::pair<std::string, std::string>>{{"\\(dq", "\""},
                                                            {"\\(aq", "'"},
                                                            {"\\fI", ""},
                                                            {"\\fB", ""},
                                                            {"\\fP", ""},
                                                            {"\\fR", ""},
                                                            {"\\-", "-"},
                                                            {"\\e", "\\"}}) {
        for (std::size_t at = text.find(escape); at != std::string::npos;
             at = text.find(escape, at + shown.size())) {
          text.replace(at, escape.size(), shown);
        }
      }
      lines.push_back(text);
    }
    previous = line;
  }
  return lines;
}

// A printed line as a pattern that its instances match.
std::regex PatternOf(const std::string& line) {
  std::string pattern;
  for (const char c : line) {
    if (c == kPlaceholder) {
      pattern +=
          pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".+") == 0 ? "" : ".+";
    } else if (std::strchr(R"(\^$.|?*+()[]{})", c)) {
      pattern += std::string("\\") + c;
    } else {
      pattern += c;
    }
  }
  return std::regex(pattern);
}

std::string Shown(const std::string& line) {
  std::string shown = line;
  std::replace(shown.begin(), shown.end(), kPlaceholder, '*');
  return shown;
}

class MessageLists : public testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path root = TAVIMO_SOURCE_DIRECTORY;
    // scripts/test-arm64 runs the test programs on a machine that has the
    // built programs alone; what these tests read is the same everywhere.
    if (!std::filesystem::exists(root / "README.md")) {
      GTEST_SKIP() << "the sources are not on this machine";
    }
    code_ = LinesOfTheCode(root);
    readme_ = LinesOfTheReadme(ReadFile(root / "README.md"));
    manual_ = LinesOfTheManual(ReadFile(root / "docs" / "tavimo.1"));
    for (const Printed& printed : code_) {
      patterns_.push_back(PatternOf(printed.line));
    }
  }

  bool Matched(const std::regex& pattern, const std::vector<std::string>& list) const {
    return std::any_of(list.begin(), list.end(),
                       [&](const std::string& line) { return std::regex_match(line, pattern); });
  }

  std::vector<Printed> code_;
  std::vector<std::regex> patterns_;
  std::vector<std::string> readme_;
  std::vector<std::string> manual_;
};

TEST_F(MessageLists, ListEveryLineTheToolPrints) {
  ASSERT_FALSE(code_.empty());
  for (std::size_t i = 0; i < code_.size(); ++i) {
    const std::string shown = Shown(code_[i].line) + " (" + code_[i].where + ")";
    if (!HasText(code_[i].line)) {
      ADD_FAILURE() << "a line is made where this test cannot read it: " << shown;
      continue;
    }
    EXPECT_TRUE(Matched(patterns_[i], readme_)) << "not in the README's table: " << shown;
    EXPECT_TRUE(Matched(patterns_[i], manual_)) << "not in docs/tavimo.1: " << shown;
  }
}

TEST_F(MessageLists, ListNoLineTheToolDoesNotPrint) {
  for (const auto& [list, name] :
       {std::pair{&readme_, "the README's table"}, std::pair{&manual_, "docs/tavimo.1"}}) {
    ASSERT_FALSE(list->empty()) << name;
    for (const std::string& line : *list) {
      EXPECT_TRUE(
          std::any_of(patterns_.begin(), patterns_.end(),
                      [&](const std::regex& pattern) { return std::regex_match(line, pattern); }))
          << "in " << name << " but printed nowhere: " << line;
    }
  }
}

// The reading of the code itself, on a source that uses each form it knows.
TEST(MessageListsReading, FollowsLiteralsConstantsBranchesAndFunctions) {
  const Tokens tokens = Tokenize(R"source(
#include "x.h"
constexpr char kName[] = "NAME";
// std::printf("a comment.\n");
std::string Why(int signal) {
  std::ostringstream text;
  if (signal == 0) {
    return "it " "ended";
  }
  text << "it died (" << signal << ")";
  return text.str();
}
void Report(const char* path, int e) {
  std::printf("%s=\"%s\": %d%% %s.\n", kName, path, e, e ? Why(e).c_str() : "fine");
  std::printf("%s\n", std::strerror(e));
}
)source");
  Sources sources;
  Index(sources, tokens);
  std::vector<std::string> lines;
  for (const Printed& printed : PrintedLines(sources, tokens, "x.cpp")) {
    lines.push_back(Shown(printed.line) + " @" + printed.where);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"NAME=\"*\": *% it ended. @x.cpp:14",
                                             "NAME=\"*\": *% it died (*). @x.cpp:14",
                                             "NAME=\"*\": *% fine. @x.cpp:14", "* @x.cpp:15"}));
}

}  // namespace
