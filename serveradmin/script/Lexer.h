#pragma once
// Splits script text into tokens. Newlines are not tokens: each token records whether a
// line break came before it, and the parser decides where that ends a statement.

#include <string>
#include <vector>

#include "serveradmin/script/Value.h"

namespace qxscript {

struct StringPart {
    bool isExpression = false;  // "${...}": text is the expression's source
    std::string text;
    int line = 0;
    int column = 0;
};

struct Token {
    enum Type { End, Identifier, Number, String, Char, Operator };
    Type type = End;
    std::string text;               // identifier or operator
    Value number;                   // Number and Char
    std::vector<StringPart> parts;  // String
    int line = 1;
    int column = 1;
    bool newlineBefore = false;
};

// Throws Error(Parse) with the position on malformed input. line/column give the position
// of the text's first character (for the source of an interpolated expression).
std::vector<Token> tokenize(const std::string& text, const std::string& file, int line = 1, int column = 1);

} // namespace qxscript
