#pragma once
// The script-visible standard functions: output, conversions, string, vector and map methods,
// exceptions and type queries. Nothing here reaches files, modules or the evaluator itself.

namespace qxscript {

class Engine;
void addStandardLibrary(Engine& engine);

} // namespace qxscript
