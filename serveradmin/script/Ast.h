#pragma once
// The parsed form of a script. Names are resolved while parsing: a function's parameters
// and locals are slots of its frame, every other name is looked up once among the globals
// and functions and the result kept in the node.

#include <memory>
#include <string>
#include <vector>

#include "serveradmin/script/Value.h"

namespace qxscript {

struct FunctionSet;
struct FunctionDef;

enum class NodeType : uint8_t {
    Const, Interpolation, Local, Global, DeclLocal, DeclGlobal, Assign, Binary, And, Or, Unary, PreIncrement,
    PostIncrement, Ternary, Call, MethodCall, Index, VectorLiteral, MapLiteral, Lambda,
    Block, If, While, For, Switch, Case, Try, Catch, Return, Break, Continue, Def, Nop,
};

enum class Op : uint8_t {
    None, Add, Sub, Mul, Div, Mod, Shl, Shr, BitAnd, BitOr, BitXor, Eq, Ne, Lt, Le, Gt, Ge, Neg, Plus, Not, BitNot,
    Inc, Dec, Assign, Bind,
};

struct Node {
    NodeType type;
    Op op = Op::None;
    int line = 0;
    int column = 0;
    int slot = -1;            // Local, DeclLocal, Catch: frame slot
    int height = 1;           // longest path to a leaf: bounds the evaluator's recursion
    Node* a = nullptr;
    Node* b = nullptr;
    Node* c = nullptr;
    Node* d = nullptr;
    std::vector<Node*> list;  // arguments, statements, elements, cases, catches
    std::string name;         // Global, DeclGlobal, MethodCall, Catch type name
    Value value;              // Const
    FunctionDef* function = nullptr;  // Def, Lambda
    // Run-time caches of a Global name (the engine never removes a global or a function).
    int64_t globalIndex = -1;
    FunctionSet* functions = nullptr;
    // Call-site cache of the overload chosen for these argument types.
    FunctionSet* cachedSet = nullptr;
    uint32_t cachedVersion = 0;
    uint32_t cachedIndex = 0;
    uint32_t cachedCount = 0;
    TypeId cachedTypes[4] = {};
};

struct Param {
    std::string name;
    std::string typeName;  // empty: any type
    int slot = 0;
};

struct FunctionDef {
    std::string name;  // empty for a lambda
    std::vector<Param> params;
    Node* guard = nullptr;
    Node* body = nullptr;
    int frameSize = 0;
    std::vector<std::pair<Node*, int>> captures;  // lambda: value in the creating scope, slot in its own frame
    const std::string* file = nullptr;
    int line = 0;
    int column = 0;
};

struct Program {
    std::string file;
    std::vector<std::unique_ptr<Node>> nodes;
    std::vector<std::unique_ptr<FunctionDef>> functions;
    Node* root = nullptr;
    int frameSize = 0;
};

} // namespace qxscript
