// The table of input formats against the docs that list what it holds: the
// formats whose header the tool reads, named in that order wherever a doc
// lists them, and the ratios of the decompression-bomb rule.

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "InputFormats.h"

namespace {

// Whether the sources are on this machine (the arm64 test machine has the
// test programs alone).
bool HasSources() {
  return static_cast<bool>(std::ifstream(std::string(TAVIMO_SOURCE_DIRECTORY) + "/README.md"));
}

std::string ReadSourceFile(const std::string& name) {
  std::ifstream file(std::string(TAVIMO_SOURCE_DIRECTORY) + "/" + name);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The text with every run of white space one space, as a reader sees it.
std::string Folded(const std::string& text) {
  std::string folded;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (!space) {
      folded += c;
    } else if (!folded.empty() && folded.back() != ' ') {
      folded += ' ';
    }
  }
  return folded;
}

// The text without its asides: each " (...)", nested ones within it.
std::string WithoutAsides(const std::string& text) {
  std::string kept;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      if (depth++ == 0 && !kept.empty() && kept.back() == ' ') {
        kept.pop_back();
      }
    } else if (text[i] == ')' && depth > 0) {
      --depth;
    } else if (depth == 0) {
      kept += text[i];
    }
  }
  return kept;
}

// "PNG, JPEG, ... and JPEG 2000": the names of the formats with a reader,
// each once, in the table's order.
std::string ReaderList() {
  std::vector<std::string> names;
  for (const InputFormat& format : InputFormats()) {
    if (format.readSize && (names.empty() || names.back() != format.name)) {
      names.push_back(format.name);
    }
  }
  std::string list;
  for (std::size_t i = 0; i < names.size(); ++i) {
    list += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  }
  return list;
}

TEST(InputFormats, NamesEachFormatWithAReaderOnce) {
  std::set<std::string> seen;
  std::string last;
  for (const InputFormat& format : InputFormats()) {
    EXPECT_EQ(FindInputFormat(format.fif), &format) << format.fif << " is in the table twice";
    if (format.readSize) {
      ASSERT_NE(format.name, nullptr) << format.fif;
      if (format.name != last) {
        EXPECT_TRUE(seen.insert(format.name).second) << format.name << " apart from its kind";
      }
      last = format.name;
    } else {
      EXPECT_EQ(format.name, nullptr) << format.fif << " is named but has no reader";
    }
  }
}

TEST(InputFormats, EveryDocListsTheFormatsWithAReader) {
  if (!HasSources()) {
    GTEST_SKIP() << "the sources are not on this machine";
  }
  const std::string list = ReaderList();
  for (const char* doc : {"README.md", "docs/tavimo.1", "docs/design.md", "docs/decode-limits.md",
                          "docs/fuzzing.md"}) {
    const std::string text = Folded(ReadSourceFile(doc));
    ASSERT_FALSE(text.empty()) << doc;
    EXPECT_TRUE(text.find(list) != std::string::npos ||
                WithoutAsides(text).find(list) != std::string::npos)
        << doc << " does not list \"" << list << "\"";
  }
}

// The rule column of the bomb table in docs/decode-limits.md holds every
// ratio a format with a reader has beyond the common one.
TEST(InputFormats, TheBombTableHoldsEveryRatio) {
  if (!HasSources()) {
    GTEST_SKIP() << "the sources are not on this machine";
  }
  const std::string doc = ReadSourceFile("docs/decode-limits.md");
  const std::size_t table = doc.find("| format, coding |");
  ASSERT_NE(table, std::string::npos);
  std::set<std::uint64_t> rules;
  std::istringstream rows(doc.substr(table));
  for (std::string row; std::getline(rows, row) && !row.empty() && row[0] == '|';) {
    std::vector<std::string> cells;
    std::istringstream cellStream(row.substr(1));
    for (std::string cell; std::getline(cellStream, cell, '|');) {
      cells.push_back(cell);
    }
    if (cells.size() >= 3) {
      std::string digits;
      for (char c : cells[2]) {
        if (c >= '0' && c <= '9') {
          digits += c;
        } else if (c != ',' && c != ' ' && !digits.empty()) {
          break;
        }
      }
      if (!digits.empty()) {
        rules.insert(std::stoull(digits));
      }
    }
  }
  for (const InputFormat& format : InputFormats()) {
    if (format.readSize && format.bytesPerFileByte != kCommonBytesPerFileByte) {
      EXPECT_EQ(rules.count(format.bytesPerFileByte), 1u)
          << format.name << "'s ratio " << format.bytesPerFileByte << " is not a rule of the table";
    }
  }
  EXPECT_EQ(rules.count(kCommonBytesPerFileByte), 1u);
}

}  // namespace
