/*
 * A recursive descent parser that builds the node tree and resolves variable names in the same
 * pass. Tokens are read through cur() and advance(); statements call expression(), which descends
 * through ternary(), binary(), unary() and postfix() to primary(). A stack of FunctionScope, one
 * per function being parsed, gives locals their frame slots, and names not found there become
 * globals. A second stack says whether a line break ends an expression at the current place. Nodes
 * and functions belong to the Program, and the tree links them by raw pointers. The first error
 * throws and ends the parse.
 */
#include "serveradmin/script/Parser.h"

#include <algorithm>
#include <map>

#include "serveradmin/script/Error.h"
#include "serveradmin/script/Lexer.h"

namespace qxscript {

namespace {

// Bounds the parser's own recursion. One pair of parentheses costs three levels, for expression(),
// unary() and primary(): a name inside 65 pairs in a top-level statement reaches 1 + 3 * 66 = 199
// and passes, while 66 pairs fail.
constexpr int kMaxNesting = 200;   // statements, parentheses and unary operators inside each other
// Needed beside the nesting limit because a chain like 1 + 1 + 1 is built in a loop: the parser's
// recursion stays flat while the tree grows one level per operator, and code that walks the tree
// recursively goes that deep.
constexpr int kMaxHeight = 1000;   // longest chain of nodes (long operator chains included)

bool isKeyword(const std::string& s)
{
    static const char* const words[] = {"def", "var", "auto", "global", "GLOBAL", "if", "else", "while", "for",
                                        "switch", "case", "default", "try", "catch", "finally", "return", "break",
                                        "continue", "true", "false", "fun", "class", "attr"};
    return std::find(std::begin(words), std::end(words), s) != std::end(words);
}

struct BinaryInfo {
    const char* text;
    int precedence;
    NodeType type;
    Op op;
};
// A higher number binds tighter. As in C, the bitwise operators sit below the comparisons, so a &
// b == c means a & (b == c). || and && have node types of their own and carry no Op.
const BinaryInfo kBinary[] = {
    {"||", 1, NodeType::Or, Op::None},      {"&&", 2, NodeType::And, Op::None},     {"|", 3, NodeType::Binary, Op::BitOr},
    {"^", 4, NodeType::Binary, Op::BitXor}, {"&", 5, NodeType::Binary, Op::BitAnd}, {"==", 6, NodeType::Binary, Op::Eq},
    {"!=", 6, NodeType::Binary, Op::Ne},    {"<", 7, NodeType::Binary, Op::Lt},     {"<=", 7, NodeType::Binary, Op::Le},
    {">", 7, NodeType::Binary, Op::Gt},     {">=", 7, NodeType::Binary, Op::Ge},    {"<<", 8, NodeType::Binary, Op::Shl},
    {">>", 8, NodeType::Binary, Op::Shr},   {"+", 9, NodeType::Binary, Op::Add},    {"-", 9, NodeType::Binary, Op::Sub},
    {"*", 10, NodeType::Binary, Op::Mul},   {"/", 10, NodeType::Binary, Op::Div},   {"%", 10, NodeType::Binary, Op::Mod},
};

// A compound assignment stores the Op of its binary operator, so x += 1 becomes an Assign node
// with Op::Add. Plain = and := have an Op of their own.
const std::map<std::string, Op> kAssignOps = {
    {"=", Op::Assign}, {":=", Op::Bind}, {"+=", Op::Add}, {"-=", Op::Sub}, {"*=", Op::Mul}, {"/=", Op::Div},
    {"%=", Op::Mod}, {"<<=", Op::Shl}, {">>=", Op::Shr}, {"&=", Op::BitAnd}, {"|=", Op::BitOr}, {"^=", Op::BitXor},
};

// Variables of one function while it is parsed: a map from name to slot per open block, innermost
// last. next is not lowered when a block closes, so slots are not reused: { var a } { var b } in a
// function takes slots 0 and 1. max becomes the frame size.
struct FunctionScope {
    std::vector<std::map<std::string, int>> blocks;
    int next = 0;
    int max = 0;
    bool top = false;
};

class Parser {
public:
    Parser(const std::string& text, const std::string& file) : program_(std::make_unique<Program>())
    {
        program_->file = file;
        tokens_ = tokenize(text, file);
    }

    std::unique_ptr<Program> run()
    {
        // The outermost scope is marked top, which makes variables of its first block globals.
        // Blocks nested in it still use slots, so the program needs a frame size as well.
        scopes_.emplace_back();
        scopes_.back().top = true;
        scopes_.back().blocks.emplace_back();
        Node* root = make(NodeType::Block, cur());
        root->list = statements(true);
        if (cur().type != Token::End)
            fail(cur(), "unexpected '" + cur().text + "'");
        program_->root = root;
        program_->frameSize = scopes_.back().max;
        return std::move(program_);
    }

private:
    // ---- tokens
    const Token& cur() const { return tokens_[pos_]; }
    const Token& peek(size_t ahead = 1) const { return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)]; }
    bool isOp(const char* op) const { return cur().type == Token::Operator && cur().text == op; }
    bool isWord(const char* w) const { return cur().type == Token::Identifier && cur().text == w; }
    // Returns the token it steps over and stays put on the final End token, so cur() remains valid
    // however often this is called. The reference points into tokens_.
    const Token& advance()
    {
        const Token& t = tokens_[pos_];
        if (pos_ + 1 < tokens_.size())
            ++pos_;
        return t;
    }
    void expect(const char* op, const char* context)
    {
        if (!isOp(op))
            fail(cur(), std::string("expected '") + op + "' " + context + describeFound());
        advance();
    }
    std::string describeFound() const
    {
        switch (cur().type) {
        case Token::End: return ", found the end of the text";
        case Token::Identifier:
        case Token::Operator: return ", found '" + cur().text + "'";
        case Token::String: return ", found a string";
        default: return ", found a number";
        }
    }
    std::string identifier(const char* context)
    {
        if (cur().type != Token::Identifier || isKeyword(cur().text))
            fail(cur(), std::string("expected a name ") + context + describeFound());
        return advance().text;
    }
    [[noreturn]] void fail(const Token& at, const std::string& what) const
    {
        throw Error(Error::Type::Parse, what, program_->file, at.line, at.column);
    }
    // A line break ends the expression unless it is inside parentheses or brackets.
    bool lineBreakHere() const { return cur().newlineBefore && newlineMatters_.back(); }

    // ---- nodes
    Node* make(NodeType type, const Token& at, Node* a = nullptr, Node* b = nullptr, Node* c = nullptr, Node* d = nullptr)
    {
        // Nodes are allocated one by one, so their addresses hold while the vector grows. The
        // Program frees them from that flat list and not by walking the tree.
        program_->nodes.push_back(std::make_unique<Node>());
        Node* n = program_->nodes.back().get();
        n->type = type;
        n->line = at.line;
        n->column = at.column;
        n->a = a;
        n->b = b;
        n->c = c;
        n->d = d;
        for (Node* child : {a, b, c, d})
            if (child)
                n->height = std::max(n->height, child->height + 1);
        if (n->height > kMaxHeight)
            fail(at, "expression nested too deeply");
        return n;
    }
    // Adds a child to the node's list and keeps the height up to date, which a bare push_back
    // would not; the height limit depends on it for long lists and calls.
    void adopt(Node* n, Node* child)
    {
        n->list.push_back(child);
        n->height = std::max(n->height, child->height + 1);
        if (n->height > kMaxHeight)
            fail(cur(), "expression nested too deeply");
    }

    // Holds one nesting level for as long as it lives, so early returns give the level back too.
    struct Nest {
        Parser& p;
        Nest(Parser& parser, const Token& at) : p(parser)
        {
            if (++p.nesting_ > kMaxNesting)
                p.fail(at, "script nested too deeply");
        }
        ~Nest() { --p.nesting_; }
    };
    struct Newlines {
        Parser& p;
        Newlines(Parser& parser, bool matter) : p(parser) { p.newlineMatters_.push_back(matter); }
        ~Newlines() { p.newlineMatters_.pop_back(); }
    };

    // ---- scopes
    FunctionScope& scope() { return scopes_.back(); }
    void pushBlock() { scope().blocks.emplace_back(); }
    void popBlock() { scope().blocks.pop_back(); }
    // Returns the slot, or -1 when the name becomes a global (the program's outermost block).
    int declare(const std::string& name)
    {
        FunctionScope& s = scope();
        // Just the program's outermost block makes globals. A block, loop header or catch inside
        // it has a second map open, so for (var i = 0; ...) at top level gives i a frame slot.
        if (s.top && s.blocks.size() == 1)
            return -1;
        auto found = s.blocks.back().find(name);
        if (found != s.blocks.back().end())
            return found->second;  // declared again in the same block: the same variable
        const int slot = s.next++;
        s.blocks.back()[name] = slot;
        s.max = std::max(s.max, s.next);
        return slot;
    }
    Node* nameNode(const Token& at, const std::string& name)
    {
        // Looks through the blocks of the current function, innermost first, so an inner variable
        // hides an outer one. Locals of an enclosing function are not searched; a lambda gets them
        // by capture. An unknown name is not an error here but a Global node, and so is a name
        // used before its var.
        FunctionScope& s = scope();
        for (auto it = s.blocks.rbegin(); it != s.blocks.rend(); ++it) {
            auto found = it->find(name);
            if (found != it->end()) {
                Node* n = make(NodeType::Local, at);
                n->slot = found->second;
                n->name = name;
                return n;
            }
        }
        Node* n = make(NodeType::Global, at);
        n->name = name;
        return n;
    }

    // ---- statements
    std::vector<Node*> statements(bool topLevel)
    {
        std::vector<Node*> out;
        // Set after a statement that does not end in a block: a = 1 b = 2 on one line is refused,
        // while if (x) { } y = 2 is accepted.
        bool needSeparator = false;
        for (;;) {
            while (isOp(";")) {
                advance();
                needSeparator = false;
            }
            if (cur().type == Token::End || (!topLevel && isOp("}")))
                return out;
            if (needSeparator && !cur().newlineBefore)
                fail(cur(), "expected ';' or a line break before this statement" + describeFound());
            bool blockLike = false;
            out.push_back(statement(blockLike));
            needSeparator = !blockLike;
        }
    }

    Node* block()
    {
        const Token& at = cur();
        Nest nest(*this, at);
        expect("{", "to open a block");
        // Line breaks count again inside braces, even when the block is a lambda body within a
        // call's parentheses, where they were ignored.
        Newlines lines(*this, true);
        pushBlock();
        Node* n = make(NodeType::Block, at);
        for (Node* s : statements(false))
            adopt(n, s);
        popBlock();
        expect("}", "to close the block");
        return n;
    }

    Node* statement(bool& blockLike)
    {
        const Token& at = cur();
        Nest nest(*this, at);
        blockLike = true;
        if (at.type == Token::Identifier) {
            const std::string& w = at.text;
            if (w == "def")
                return definition();
            if (w == "if")
                return ifStatement();
            if (w == "while") {
                advance();
                expect("(", "after while");
                Node* cond = parenthesised();
                return make(NodeType::While, at, cond, block());
            }
            if (w == "for")
                return forStatement();
            if (w == "switch")
                return switchStatement();
            if (w == "try")
                return tryStatement();
            if (w == "class" || w == "attr")
                fail(at, "classes are not supported");
            blockLike = false;
            if (w == "return") {
                advance();
                Node* value = nullptr;
                if (!endsStatement())
                    value = expression();
                return make(NodeType::Return, at, value);
            }
            if (w == "break") {
                advance();
                return make(NodeType::Break, at);
            }
            if (w == "continue") {
                advance();
                return make(NodeType::Continue, at);
            }
        }
        if (isOp("{"))
            return block();
        blockLike = false;
        return expression();
    }

    bool endsStatement() const
    {
        // A bare return ends at a line break, so an expression on the next line is a separate
        // statement and not the returned value.
        return cur().type == Token::End || cur().newlineBefore || isOp(";") || isOp("}");
    }

    Node* parenthesised()
    {
        Newlines lines(*this, false);
        Node* e = expression();
        expect(")", "to close the condition");
        return e;
    }

    Node* ifStatement()
    {
        const Token& at = advance();
        expect("(", "after if");
        Node* cond = parenthesised();
        Node* then = block();
        Node* otherwise = nullptr;
        if (isWord("else")) {
            advance();
            if (isWord("if")) {
                // else if calls ifStatement() directly and bypasses statement(), so it has to take
                // its own nesting level; otherwise a long chain would recurse without a limit.
                Nest nest(*this, cur());
                otherwise = ifStatement();
            } else {
                otherwise = block();
            }
        }
        return make(NodeType::If, at, cond, then, otherwise);
    }

    Node* forStatement()
    {
        const Token& at = advance();
        expect("(", "after for");
        // The loop gets a block around header and body, so a variable declared in the header is
        // visible in the condition, step and body and gone after the loop. Parts left out of the
        // header stay null.
        pushBlock();
        Node *init = nullptr, *cond = nullptr, *step = nullptr;
        {
            Newlines lines(*this, false);
            if (!isOp(";"))
                init = expression();
            expect(";", "after the start of the loop");
            if (!isOp(";"))
                cond = expression();
            expect(";", "after the loop condition");
            if (!isOp(")"))
                step = expression();
            expect(")", "to close the loop header");
        }
        Node* body = block();
        popBlock();
        return make(NodeType::For, at, init, cond, step, body);
    }

    Node* switchStatement()
    {
        const Token& at = advance();
        expect("(", "after switch");
        Node* subject = parenthesised();
        Node* n = make(NodeType::Switch, at, subject);
        expect("{", "to open the switch");
        Newlines lines(*this, true);
        for (;;) {
            while (isOp(";"))
                advance();
            if (isOp("}"))
                break;
            const Token& caseAt = cur();
            if (isWord("case")) {
                advance();
                expect("(", "after case");
                Node* match = parenthesised();
                adopt(n, make(NodeType::Case, caseAt, match, block()));
            } else if (isWord("default")) {
                advance();
                // default is a Case node without a match expression, kept in the list at the place
                // where it was written.
                adopt(n, make(NodeType::Case, caseAt, nullptr, block()));
            } else {
                fail(caseAt, "expected case or default" + describeFound());
            }
        }
        advance();
        return n;
    }

    Node* tryStatement()
    {
        const Token& at = advance();
        Node* n = make(NodeType::Try, at, block());
        while (isWord("catch")) {
            const Token& catchAt = advance();
            pushBlock();
            Node* c = make(NodeType::Catch, catchAt);
            if (isOp("(")) {
                advance();
                Newlines lines(*this, false);
                // The first name may be a type or the variable, and the next token decides: catch
                // (e) has just the variable, while catch (T e) moves T to the node's name and
                // reads e as the variable.
                std::string first = identifier("in catch");
                if (cur().type == Token::Identifier) {
                    c->name = first;
                    first = identifier("in catch");
                }
                c->slot = declare(first);
                expect(")", "to close catch");
            }
            if (isOp(":")) {
                // The condition is parsed after the variable is declared and before its block is
                // closed, so it can refer to the caught value.
                advance();
                c->a = expression();
            }
            c->b = block();
            popBlock();
            adopt(n, c);
        }
        if (isWord("finally")) {
            advance();
            n->c = block();
        }
        if (n->list.empty() && !n->c)
            fail(cur(), "try needs a catch or a finally block");
        return n;
    }

    FunctionDef* functionBody(const Token& at, const std::string& name, bool lambda)
    {
        program_->functions.push_back(std::make_unique<FunctionDef>());
        FunctionDef* f = program_->functions.back().get();
        f->name = name;
        // Points into the Program, so a FunctionDef must not outlive it. The Program sits on the
        // heap, so returning it from run() does not move this string.
        f->file = &program_->file;
        f->line = at.line;
        f->column = at.column;
        std::vector<std::pair<Node*, std::string>> captures;
        // Captured names are looked up here, while the enclosing function's scope is still the
        // current one. After the new scope is pushed they are declared as its first variables: [a,
        // b] pairs the outer a with slot 0 and the outer b with slot 1, and the parameters follow
        // from slot 2.
        if (lambda && isOp("[")) {
            advance();
            while (!isOp("]")) {
                const Token& capAt = cur();
                const std::string capName = identifier("to capture");
                captures.emplace_back(nameNode(capAt, capName), capName);
                if (!isOp(","))
                    break;
                advance();
            }
            expect("]", "to close the capture list");
        }
        scopes_.emplace_back();
        scope().blocks.emplace_back();
        for (auto& cap : captures)
            f->captures.emplace_back(cap.first, declare(cap.second));
        expect("(", "to open the parameter list");
        {
            Newlines lines(*this, false);
            while (!isOp(")")) {
                Param p;
                // const and & are accepted and dropped without being recorded. When a second name
                // follows, the first was the type: (int x, y) gives x the type int and leaves y
                // untyped.
                if (isWord("const"))
                    advance();
                p.name = identifier("for a parameter");
                if (isOp("&"))
                    advance();
                if (cur().type == Token::Identifier) {
                    p.typeName = p.name;
                    p.name = identifier("for a parameter");
                }
                for (const Param& other : f->params)
                    if (other.name == p.name)
                        fail(cur(), "parameter '" + p.name + "' named twice");
                p.slot = declare(p.name);
                f->params.push_back(p);
                if (!isOp(","))
                    break;
                advance();
            }
            expect(")", "to close the parameter list");
        }
        if (isOp(":")) {
            advance();
            // The guard sees the parameters, since they are declared by now, and may run over
            // several lines. It ends at the brace that opens the body, as no expression continues
            // with one.
            Newlines lines(*this, false);
            f->guard = expression();
        }
        f->body = block();
        f->frameSize = scope().max;
        scopes_.pop_back();
        return f;
    }

    Node* definition()
    {
        const Token& at = advance();
        std::string name = identifier("after def");
        if (isOp("::"))
            fail(cur(), "methods of classes are not supported");
        Node* n = make(NodeType::Def, at);
        n->function = functionBody(at, name, false);
        // The body hangs on the FunctionDef and not on a child pointer, so make() cannot see it
        // and its height is carried over by hand. Otherwise functions nested in functions would
        // escape the height limit.
        n->height = n->function->body->height + 1;
        return n;
    }

    // ---- expressions
    Node* expression()
    {
        const Token& at = cur();
        Nest nest(*this, at);
        Node* target = ternary();
        if (cur().type == Token::Operator && !lineBreakHere()) {
            auto found = kAssignOps.find(cur().text);
            if (found != kAssignOps.end()) {
                const Token& opAt = advance();
                // Declarations are valid targets, which is how var x = 1 works: primary() returns
                // the declaration and the assignment wraps it. The value is parsed by expression()
                // again, so a = b = 3 groups as a = (b = 3).
                switch (target->type) {
                case NodeType::Local:
                case NodeType::Global:
                case NodeType::DeclLocal:
                case NodeType::DeclGlobal:
                case NodeType::Index: break;
                default: fail(opAt, "the left side of '" + opAt.text + "' cannot be assigned to");
                }
                Node* value = expression();
                Node* n = make(NodeType::Assign, opAt, target, value);
                n->op = found->second;
                return n;
            }
        }
        return target;
    }

    Node* ternary()
    {
        Node* cond = binary(1);
        if (isOp("?") && !lineBreakHere()) {
            const Token& at = advance();
            Node* yes;
            {
                Newlines lines(*this, false);
                yes = expression();
                expect(":", "in the ?: expression");
            }
            // The last branch is a full expression: a ? b : c ? d : e groups to the right, and in
            // c ? x : y = 1 the assignment belongs to the last branch.
            Node* no = expression();
            return make(NodeType::Ternary, at, cond, yes, no);
        }
        return cond;
    }

    // Gives null when a line break that counts comes before the operator. Outside parentheses an
    // expression therefore continues onto the next line when the operator ends the first line: a -
    // followed by b is one expression, but a followed by - b is two statements.
    const BinaryInfo* binaryOperator() const
    {
        if (cur().type != Token::Operator || lineBreakHere())
            return nullptr;
        for (const BinaryInfo& info : kBinary)
            if (cur().text == info.text)
                return &info;
        return nullptr;
    }

    // Precedence climbing: takes operators of at least minPrecedence and reads the right side one
    // level higher. In 1 + 2 * 3 the right side of + is read with minimum 10 and takes 2 * 3. In a
    // - b - c it stops at the second minus, which the loop then applies, giving (a - b) - c.
    Node* binary(int minPrecedence)
    {
        Node* lhs = unary();
        for (;;) {
            const BinaryInfo* info = binaryOperator();
            if (!info || info->precedence < minPrecedence)
                return lhs;
            const Token& at = advance();
            Node* rhs = binary(info->precedence + 1);
            lhs = make(info->type, at, lhs, rhs);
            lhs->op = info->op;
        }
    }

    Node* unary()
    {
        const Token& at = cur();
        Nest nest(*this, at);
        if (at.type == Token::Operator) {
            Op op = Op::None;
            if (at.text == "-")
                op = Op::Neg;
            else if (at.text == "+")
                op = Op::Plus;
            else if (at.text == "!")
                op = Op::Not;
            else if (at.text == "~")
                op = Op::BitNot;
            else if (at.text == "++")
                op = Op::Inc;
            else if (at.text == "--")
                op = Op::Dec;
            if (op != Op::None) {
                advance();
                Node* operand = unary();
                if (op == Op::Neg && operand->type == NodeType::Const && operand->value.isNumber()) {
                    // Fold "-2147483648" and friends into one constant.
                    Node* folded = negateConstant(operand);
                    if (folded)
                        return folded;
                }
                if (op == Op::Inc || op == Op::Dec) {
                    requireAssignable(operand, at);
                    Node* n = make(NodeType::PreIncrement, at, operand);
                    n->op = op;
                    return n;
                }
                Node* n = make(NodeType::Unary, at, operand);
                n->op = op;
                return n;
            }
        }
        return postfix();
    }

    // Changes the constant in place and keeps its kind. The subtraction is done unsigned because
    // negating the smallest signed value would overflow: for 5 it gives 4294967291, which converts
    // back to -5. Other kinds return null, and the caller builds a Unary node instead.
    Node* negateConstant(Node* c)
    {
        const Value& v = c->value;
        switch (v.kind()) {
        case Kind::Int:
            c->value = Value::int32(static_cast<int32_t>(0u - static_cast<uint32_t>(v.asInt64())));
            return c;
        case Kind::Long:
            c->value = Value::int64(static_cast<int64_t>(0 - static_cast<uint64_t>(v.asInt64())));
            return c;
        case Kind::Double: c->value = Value::real(-v.asDouble()); return c;
        default: return nullptr;
        }
    }

    // Stricter than the targets of an assignment: ++ and -- refuse a declaration, so ++var x is an
    // error.
    void requireAssignable(Node* n, const Token& at)
    {
        if (n->type != NodeType::Local && n->type != NodeType::Global && n->type != NodeType::Index)
            fail(at, "'" + at.text + "' needs a variable");
    }

    // The opening bracket is already consumed, and the closing one is consumed here. A comma
    // before the closing bracket is allowed.
    std::vector<Node*> arguments(const char* close)
    {
        std::vector<Node*> args;
        Newlines lines(*this, false);
        while (!isOp(close)) {
            args.push_back(expression());
            if (!isOp(","))
                break;
            advance();
        }
        expect(close, "to close the argument list");
        return args;
    }

    Node* postfix()
    {
        Node* e = primary();
        for (;;) {
            // A ( or [ at the start of a new line begins another statement and does not call or
            // index the previous line's value. For the same reason a method chain over several
            // lines needs the dot at the end of the line, unless it is in parentheses.
            if (cur().type != Token::Operator || lineBreakHere())
                return e;
            const Token& at = cur();
            if (at.text == "(") {
                advance();
                Node* call = make(NodeType::Call, at, e);
                for (Node* arg : arguments(")"))
                    adopt(call, arg);
                e = call;
            } else if (at.text == "[") {
                advance();
                Node* index;
                {
                    Newlines lines(*this, false);
                    index = expression();
                }
                expect("]", "to close the index");
                e = make(NodeType::Index, at, e, index);
            } else if (at.text == ".") {
                advance();
                const Token& nameAt = cur();
                Node* call = make(NodeType::MethodCall, nameAt, e);
                call->name = identifier("after '.'");
                // The parentheses are optional: v.size and v.size() produce the same node with an
                // empty argument list.
                if (isOp("(") && !lineBreakHere()) {
                    advance();
                    for (Node* arg : arguments(")"))
                        adopt(call, arg);
                }
                e = call;
            } else if (at.text == "++" || at.text == "--") {
                requireAssignable(e, at);
                advance();
                e = make(NodeType::PostIncrement, at, e);
                e->op = at.text == "++" ? Op::Inc : Op::Dec;
            } else {
                return e;
            }
        }
    }

    Node* stringNode(const Token& at)
    {
        if (at.parts.size() == 1) {
            Node* n = make(NodeType::Const, at);
            n->value = Value::string(at.parts[0].text);
            n->value.obj()->frozen = true;
            return n;
        }
        Node* n = make(NodeType::Interpolation, at);
        for (const StringPart& part : at.parts) {
            if (!part.isExpression) {
                // The empty literals that the lexer puts around expressions are dropped, so "${x}"
                // has one child.
                if (part.text.empty())
                    continue;
                Node* c = make(NodeType::Const, at);
                c->value = Value::string(part.text);
                c->value.obj()->frozen = true;
                adopt(n, c);
                continue;
            }
            // Swaps in the tokens of the embedded expression so the normal parsing code can run on
            // them. Moving the vector keeps its elements where they are in memory, so at, the
            // parts being looped over and the token references held by callers stay valid. Scopes
            // and nesting carry on unchanged, so the expression sees the surrounding locals and
            // counts towards the same limits.
            std::vector<Token> saved = std::move(tokens_);
            const size_t savedPos = pos_;
            // The recorded position makes errors point at the right place in the script. An empty
            // ${} yields a lone End token and fails in primary().
            tokens_ = tokenize(part.text, program_->file, part.line, part.column);
            pos_ = 0;
            Node* e;
            {
                Newlines lines(*this, false);
                e = expression();
                if (cur().type != Token::End)
                    fail(cur(), "unexpected text in ${}" + describeFound());
            }
            tokens_ = std::move(saved);
            pos_ = savedPos;
            adopt(n, e);
        }
        return n;
    }

    Node* primary()
    {
        const Token& at = cur();
        Nest nest(*this, at);
        switch (at.type) {
        case Token::Number:
        case Token::Char: {
            advance();
            Node* n = make(NodeType::Const, at);
            n->value = at.number;
            return n;
        }
        case Token::String: advance(); return stringNode(at);
        case Token::End: fail(at, "unexpected end of the text");
        case Token::Identifier: break;
        case Token::Operator:
            if (at.text == "(") {
                advance();
                Newlines lines(*this, false);
                Node* e = expression();
                expect(")", "to close the parenthesis");
                return e;
            }
            if (at.text == "[")
                return containerLiteral();
            fail(at, "unexpected '" + at.text + "'");
        }
        const std::string& w = at.text;
        if (w == "true" || w == "false") {
            advance();
            Node* n = make(NodeType::Const, at);
            n->value = Value::boolean(w == "true");
            return n;
        }
        if (w == "var" || w == "auto") {
            advance();
            if (isOp("&"))
                advance();
            // The name is declared before an initializer is read, so in var x = x inside a
            // function the right side already means the new variable.
            const std::string name = identifier("to declare");
            const int slot = declare(name);
            Node* n = make(slot < 0 ? NodeType::DeclGlobal : NodeType::DeclLocal, at);
            n->slot = slot;
            n->name = name;
            return n;
        }
        // Makes a global even inside a function and adds nothing to the scope. Later uses of the
        // name reach the global because nameNode() finds no local, unless one of the same name is
        // visible and hides it.
        if (w == "global" || w == "GLOBAL") {
            advance();
            if (isOp("&"))
                advance();
            Node* n = make(NodeType::DeclGlobal, at);
            n->name = identifier("to declare");
            return n;
        }
        if (w == "fun") {
            advance();
            Node* n = make(NodeType::Lambda, at);
            n->function = functionBody(at, "", true);
            n->height = n->function->body->height + 1;
            return n;
        }
        if (isKeyword(w))
            fail(at, "unexpected '" + w + "'");
        advance();
        return nameNode(at, w);
    }

    Node* containerLiteral()
    {
        const Token& at = advance();
        Newlines lines(*this, false);
        // [:] is the empty map, as [] gives an empty vector.
        if (isOp(":") && peek().type == Token::Operator && peek().text == "]") {
            advance();
            advance();
            return make(NodeType::MapLiteral, at);
        }
        Node* n = make(NodeType::VectorLiteral, at);
        bool first = true;
        while (!isOp("]")) {
            // The first item decides the kind: a colon after it makes the whole literal a map, and
            // from then on a colon is required in each entry. [1:2, 3] and [1, 2:3] both fail. A
            // map's list alternates keys and values, so [a:1, b:2] is stored as a, 1, b, 2.
            Node* item = expression();
            if (first && isOp(":"))
                n->type = NodeType::MapLiteral;
            first = false;
            adopt(n, item);
            if (n->type == NodeType::MapLiteral) {
                expect(":", "between a key and its value");
                adopt(n, expression());
            }
            if (!isOp(","))
                break;
            advance();
        }
        expect("]", "to close the list");
        return n;
    }

    std::unique_ptr<Program> program_;
    std::vector<Token> tokens_;
    size_t pos_ = 0;
    int nesting_ = 0;
    std::vector<bool> newlineMatters_{true};
    std::vector<FunctionScope> scopes_;
};

} // namespace

std::unique_ptr<Program> parseProgram(const std::string& text, const std::string& file)
{
    return Parser(text, file).run();
}

} // namespace qxscript
