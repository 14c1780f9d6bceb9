#pragma once
// Builds a Program from script text; throws Error(Parse) with the position on bad input.

#include <memory>
#include <string>

#include "serveradmin/script/Ast.h"

namespace qxscript {

std::unique_ptr<Program> parseProgram(const std::string& text, const std::string& file);

} // namespace qxscript
