// Splitting one configuration line into words.
//
// Words are separated by runs of white space (the Unicode White_Space
// characters). An unquoted "#" or ";" starts a comment that runs to the end
// of the line, even in the middle of a word. A word that starts with a
// double quote runs to the next double quote: the quotes are dropped, and
// white space, "#" and ";" inside them are plain characters, so a path such
// as "C:\Program Files\horolin\drift" is one word. There are no escapes, and
// "" is an empty word. A quote anywhere else in a word is a plain character.
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace horolin::config {

// The words of line, in order, as views into it; none for a blank or
// comment line. Fails with "unterminated quote" when a quoted word has no
// closing quote.
base::Result<std::vector<std::string_view>> splitWords(std::string_view line);

}  // namespace horolin::config
