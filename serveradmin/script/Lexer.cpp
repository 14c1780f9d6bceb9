/*
 * Turns script text into a flat token list in one forward pass. run() skips blanks and comments,
 * picks a token kind from the next character and lets number(), stringParts() or escape() consume
 * the rest. They move through the text with next(), which keeps line and column in step with the
 * position. The list ends with an End token, which the parser uses as its stop mark. The source of
 * a ${...} in a string is copied along with its position rather than tokenized, so it can go
 * through tokenize() again later.
 */
#include "serveradmin/script/Lexer.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "serveradmin/script/Error.h"

namespace qxscript {

namespace {

// Tried from first to last, so a longer operator has to stand before its own prefixes: "<<="
// before "<<" before "<". With "<" in front, "<<=" would come out as the three tokens "<", "<" and
// "=".
const char* const kOperators[] = {"<<=", ">>=", "==", "!=", "<=", ">=", "&&", "||", "++", "--", "+=", "-=", "*=",
                                  "/=", "%=", "&=", "|=", "^=", "<<", ">>", ":=", "::", "+", "-", "*", "/",
                                  "%", "<", ">", "=", "!", "~", "&", "|", "^", "?", ":", ".", ",", ";",
                                  "(", ")", "[", "]", "{", "}", "`"};

class Lexer {
public:
    Lexer(const std::string& text, const std::string& file, int line, int column)
        : s_(text), file_(file), line_(line), col_(column)
    {
        // pos_ moves without next() here, so the mark takes up no column and the first real
        // character keeps the column passed in.
        if (s_.compare(0, 3, "\xEF\xBB\xBF") == 0)  // a UTF-8 byte order mark is not part of the script
            pos_ = 3;
    }

    std::vector<Token> run()
    {
        std::vector<Token> out;
        bool newline = false;
        for (;;) {
            newline |= skipSpace();
            Token t;
            // The position is taken after the blanks and before the token is consumed, so an error
            // found deep inside a long string still points at its opening quote.
            t.line = line_;
            t.column = col_;
            t.newlineBefore = newline;
            newline = false;
            if (pos_ >= s_.size()) {
                out.push_back(std::move(t));
                return out;
            }
            const char c = s_[pos_];
            // The casts matter: the ctype functions are undefined for negative values, which bytes
            // above 127 have where char is signed. In the "C" locale such bytes are not letters,
            // so outside strings and comments they end in the unexpected character error.
            if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
                t.type = Token::Identifier;
                while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_'))
                    t.text += next();
            } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                       (c == '.' && pos_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_ + 1])))) {
                t.type = Token::Number;
                t.number = number(t);
            } else if (c == '"') {
                t.type = Token::String;
                t.parts = stringParts(t);
            } else if (c == '\'') {
                t.type = Token::Char;
                next();
                std::string text;
                while (pos_ < s_.size() && s_[pos_] != '\'') {
                    if (s_[pos_] == '\n')
                        fail(t, "unterminated character literal");
                    text += s_[pos_] == '\\' ? escape(t) : next();
                }
                if (pos_ >= s_.size())
                    fail(t, "unterminated character literal");
                next();
                // The size is in bytes after escapes: '\n' is one byte, '' is none, and a
                // character that UTF-8 encodes in two bytes is refused.
                if (text.size() != 1)
                    fail(t, "a character literal holds exactly one character");
                t.number = Value::character(text[0]);
            } else {
                t.type = Token::Operator;
                for (const char* op : kOperators) {
                    const size_t n = std::strlen(op);
                    if (s_.compare(pos_, n, op) == 0) {
                        t.text = op;
                        for (size_t i = 0; i < n; ++i)
                            next();
                        break;
                    }
                }
                if (t.text.empty())
                    fail(t, std::string("unexpected character '") + printable(c) + "'");
            }
            out.push_back(std::move(t));
        }
    }

private:
    static std::string printable(char c)
    {
        if (std::isprint(static_cast<unsigned char>(c)))
            return std::string(1, c);
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
        return buf;
    }

    [[noreturn]] void fail(const Token& at, const std::string& what) const
    {
        throw Error(Error::Type::Parse, what, file_, at.line, at.column);
    }

    // Consumes one character and returns it. There is no bounds check here, so callers compare
    // pos_ with the size first. A tab, or one byte of a UTF-8 sequence, counts as one column.
    char next()
    {
        const char c = s_[pos_++];
        if (c == '\n') {
            ++line_;
            col_ = 1;
        } else {
            ++col_;
        }
        return c;
    }

    // Skips blanks and comments; true when a line break was among them.
    bool skipSpace()
    {
        bool newline = false;
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c == '\n') {
                newline = true;
                next();
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                next();
            } else if (c == '#' || s_.compare(pos_, 2, "//") == 0) {
                while (pos_ < s_.size() && s_[pos_] != '\n')
                    next();
            } else if (s_.compare(pos_, 2, "/*") == 0) {
                Token at;
                at.line = line_;
                at.column = col_;
                next();
                next();
                // A line break inside a block comment is counted too, so a comment that spans
                // lines can end a statement just as a plain break does.
                while (pos_ < s_.size() && s_.compare(pos_, 2, "*/") != 0)
                    newline |= next() == '\n';
                if (pos_ >= s_.size())
                    fail(at, "unterminated comment");
                next();
                next();
            } else {
                break;
            }
        }
        return newline;
    }

    Value number(const Token& t)
    {
        const size_t start = pos_;
        int base = 10;
        bool isFloat = false;
        if (s_.compare(pos_, 2, "0x") == 0 || s_.compare(pos_, 2, "0X") == 0) {
            base = 16;
            next();
            next();
        } else if (s_.compare(pos_, 2, "0b") == 0 || s_.compare(pos_, 2, "0B") == 0) {
            base = 2;
            next();
            next();
        }
        std::string digits;
        auto isDigit = [&](char c) {
            if (base == 16)
                return std::isxdigit(static_cast<unsigned char>(c)) != 0;
            if (base == 2)
                return c == '0' || c == '1';
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
        };
        while (pos_ < s_.size() && isDigit(s_[pos_]))
            digits += next();
        if (base == 10) {
            if (pos_ + 1 < s_.size() && s_[pos_] == '.' && std::isdigit(static_cast<unsigned char>(s_[pos_ + 1]))) {
                isFloat = true;
                digits += next();
                while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_])))
                    digits += next();
            }
            if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
                // Looks ahead before consuming anything: 1e5 and 2.5e-3 have exponents, but in 1em
                // no digit follows the e, so "em" is left over and rejected as a suffix.
                size_t look = pos_ + 1;
                if (look < s_.size() && (s_[look] == '+' || s_[look] == '-'))
                    ++look;
                if (look < s_.size() && std::isdigit(static_cast<unsigned char>(s_[look]))) {
                    isFloat = true;
                    while (pos_ < look)
                        digits += next();
                    while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_])))
                        digits += next();
                }
            }
        }
        if (digits.empty())
            fail(t, "malformed number");
        std::string suffix;
        while (pos_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[pos_])))
            suffix += static_cast<char>(std::tolower(static_cast<unsigned char>(next())));
        // 2f is a real even without a dot. In hexadecimal f is a digit, so 0x2f is the integer 47
        // and has no suffix.
        if (isFloat || (base == 10 && (suffix == "f") )) {
            if (!suffix.empty() && suffix != "f" && suffix != "l")
                fail(t, "unknown number suffix '" + suffix + "'");
            return Value::real(std::strtod(digits.c_str(), nullptr));
        }
        // strtoull reports overflow through errno but leaves errno alone on success, so an ERANGE
        // from some earlier call has to be cleared first.
        errno = 0;
        const unsigned long long raw = std::strtoull(digits.c_str(), nullptr, base);
        if (errno == ERANGE)
            fail(t, "number out of range: " + s_.substr(start, pos_ - start));
        const bool dec = base == 10;
        if (suffix.empty()) {
            // Without a suffix the first kind that holds the value wins: 2147483647 becomes an
            // int32 and 2147483648 an int64. Hexadecimal and binary try uint32 before int64, so
            // 0xffffffff is a uint32 while decimal 4294967295 is an int64. Above
            // 9223372036854775807 both end up as uint64.
            if (raw <= 0x7fffffffull)
                return Value::int32(static_cast<int32_t>(raw));
            if (!dec && raw <= 0xffffffffull)
                return Value::uint32(static_cast<uint32_t>(raw));
            if (raw <= 0x7fffffffffffffffull)
                return Value::int64(static_cast<int64_t>(raw));
            return Value::uint64(raw);
        }
        // A suffix states a minimum, and a value too large for it widens to uint64 instead of
        // being cut: 5000000000u is a uint64, and so is 9223372036854775808l.
        if (suffix == "u")
            return raw <= 0xffffffffull ? Value::uint32(static_cast<uint32_t>(raw)) : Value::uint64(raw);
        if (suffix == "l" || suffix == "ll")
            return raw <= 0x7fffffffffffffffull ? Value::int64(static_cast<int64_t>(raw)) : Value::uint64(raw);
        if (suffix == "ul" || suffix == "ull" || suffix == "lu" || suffix == "llu")
            return Value::uint64(raw);
        fail(t, "unknown number suffix '" + suffix + "'");
    }

    int hexDigit(char c) const
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // Expects pos_ on the backslash and returns the one byte the sequence stands for. Strings and
    // character literals share it; t is the literal's token, so errors report where the literal
    // starts.
    char escape(const Token& t)
    {
        next();  // the backslash
        if (pos_ >= s_.size())
            fail(t, "unterminated string");
        const char c = next();
        switch (c) {
        case '\\': return '\\';
        case '"': return '"';
        case '\'': return '\'';
        case 'n': return '\n';
        case 't': return '\t';
        case 'r': return '\r';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'a': return '\a';
        case 'v': return '\v';
        case '0': return '\0';
        case '$': return '$';
        case 'x': {
            int value = 0;
            int count = 0;
            // Takes at most two digits: \x41 is 'A', and \x414 is 'A' followed by the character 4.
            while (count < 2 && pos_ < s_.size() && hexDigit(s_[pos_]) >= 0) {
                value = value * 16 + hexDigit(next());
                ++count;
            }
            if (count == 0)
                fail(t, "\\x needs hexadecimal digits");
            return static_cast<char>(value);
        }
        default: fail(t, std::string("unknown escape sequence '\\") + printable(c) + "'");
        }
    }

    // Literal and expression parts alternate, and the list starts and ends with a literal:
    // "a${b}c" gives a, b, c, while "${b}" has an empty literal on both sides. A single part
    // therefore means there is no interpolation, which is what the parser's stringNode() tests.
    // Line breaks inside the quotes are kept as text.
    std::vector<StringPart> stringParts(const Token& t)
    {
        std::vector<StringPart> parts(1);
        next();  // opening quote
        for (;;) {
            if (pos_ >= s_.size())
                fail(t, "unterminated string");
            const char c = s_[pos_];
            if (c == '"') {
                next();
                break;
            }
            if (c == '\\') {
                parts.back().text += escape(t);
            } else if (c == '$' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '{') {
                next();
                next();
                StringPart expr;
                expr.isExpression = true;
                expr.line = line_;
                expr.column = col_;
                // Counting braces lets the expression hold a block: in ${fun() { 1 }()} the depth
                // goes from 1 to 2 at the inner brace, back to 1, and reaches 0 at the last one.
                int depth = 1;
                for (;;) {
                    if (pos_ >= s_.size())
                        fail(t, "unterminated ${ in string");
                    const char e = s_[pos_];
                    if (e == '{')
                        ++depth;
                    else if (e == '}' && --depth == 0)
                        break;
                    expr.text += next();
                }
                next();
                parts.push_back(std::move(expr));
                parts.emplace_back();
            } else {
                parts.back().text += next();
            }
        }
        return parts;
    }

    const std::string& s_;
    const std::string& file_;
    size_t pos_ = 0;
    int line_;
    int col_;
};

} // namespace

std::vector<Token> tokenize(const std::string& text, const std::string& file, int line, int column)
{
    return Lexer(text, file, line, column).run();
}

} // namespace qxscript
