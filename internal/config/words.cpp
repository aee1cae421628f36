/*
 * Scans the line once from left to right, decoding characters only to recognise white space. The
 * words are views, so the buffer behind the line must outlive them.
 */
#include "internal/config/words.h"

#include "internal/base/text.h"

namespace horolin::config {

base::Result<std::vector<std::string_view>> splitWords(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  for (;;) {
    std::size_t len = 0;
    while (i < line.size() && base::IsSpace(base::DecodeRune(line, i, len))) i += len;
    if (i == line.size() || line[i] == '#' || line[i] == ';') return words;
    if (line[i] == '"') {
      const std::size_t close = line.find('"', i + 1);
      if (close == std::string_view::npos) return base::Error("unterminated quote");
      words.push_back(line.substr(i + 1, close - i - 1));
      // Scanning resumes right behind the closing quote, so text touching it becomes a separate
      // word: "a"b gives a and b.
      i = close + 1;
      continue;
    }
    const std::size_t start = i;
    while (i < line.size() && line[i] != '#' && line[i] != ';') {
      if (base::IsSpace(base::DecodeRune(line, i, len))) break;
      i += len;
    }
    words.push_back(line.substr(start, i - start));
  }
}

}  // namespace horolin::config
