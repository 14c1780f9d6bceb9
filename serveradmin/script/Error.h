#pragma once
// The one exception family of the script engine: everything that leaves the engine is an Error.

#include <stdexcept>
#include <string>

#include "serveradmin/script/Value.h"

namespace qxscript {

class Error : public std::runtime_error {
public:
    enum class Type {
        Parse,    // the text is not a valid script
        Runtime,  // unknown name, no matching function, wrong types, division by zero, ...
        Native,   // a registered native function failed
        Thrown,   // the script threw a value (thrown() holds it)
        Limit,    // call depth, step or size limit reached
    };
    Error(Type type, std::string message, std::string file = {}, int line = 0, int column = 0, Value thrown = {});

    Type type() const { return type_; }
    // The error text without the position.
    const std::string& message() const { return message_; }
    const std::string& file() const { return file_; }
    int line() const { return line_; }
    int column() const { return column_; }
    const Value& thrown() const { return thrown_; }

private:
    Type type_;
    std::string message_;
    std::string file_;
    int line_;
    int column_;
    Value thrown_;
};

} // namespace qxscript
