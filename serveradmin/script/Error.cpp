/*
 * Builds the script engine's exception, whose what() text puts the position before the message.
 */
#include "serveradmin/script/Error.h"

#include <utility>

namespace qxscript {

namespace {
std::string describe(const std::string& message, const std::string& file, int line, int column)
{
    if (line <= 0)
        return file.empty() ? message : file + ": " + message;
    return file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + message;
}
} // namespace

// The base class is initialised first, so describe reads message and file before they are moved
// into the members.
Error::Error(Type type, std::string message, std::string file, int line, int column, Value thrown)
    : std::runtime_error(describe(message, file, line, column)), type_(type), message_(std::move(message)),
      file_(std::move(file)), line_(line), column_(column), thrown_(std::move(thrown))
{
}

} // namespace qxscript
