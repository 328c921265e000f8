/*
 * Parses SCIM filters and attribute paths into a Filter tree, then checks that tree against a
 * schema, evaluates it on JSON, prints it or turns it into SQL. Parser is a recursive descent in
 * which "or" calls "and" and "and" calls the single terms, and its first error is the one
 * reported. Check and Evaluator find attributes through the same Locate, so what passes the check
 * is resolved the same way in evaluation. Evaluation reports no errors, so the check has to come
 * first. The SQL translation covers only part of the language and gives up as a whole on the rest.
 */
#include "scim/engine/filter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/error_code.hpp>

#include "platform/text.h"

namespace zandrel::scim {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// A quote ends a word too, so `eq"bob"` splits into operator and literal without a space. '.' and
// ':' do not, so a path with its URN prefix stays one word.
bool IsDelimiter(char c) {
  return IsSpace(c) || c == '(' || c == ')' || c == '[' || c == ']' || c == '"';
}
// Folds ASCII only, independent of the locale: "É" and "é" stay different.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

// A short quote of outside text for an error detail.
std::string Quote(std::string_view s) { return "\"" + text::Printable(s, 64) + "\""; }

struct OpName {
  std::string_view name;
  CompareOp op;
};
// Read in both directions: Comparison looks up the operator by its name, and Name finds the name
// for messages and ToString.
constexpr OpName kOps[] = {
    {"eq", CompareOp::kEq}, {"ne", CompareOp::kNe}, {"co", CompareOp::kCo},
    {"sw", CompareOp::kSw}, {"ew", CompareOp::kEw}, {"gt", CompareOp::kGt},
    {"ge", CompareOp::kGe}, {"lt", CompareOp::kLt}, {"le", CompareOp::kLe},
};

std::string_view Name(CompareOp op) {
  for (const OpName& o : kOps) {
    if (o.op == op) return o.name;
  }
  return "eq";
}

bool IsOrdering(CompareOp op) {
  return op == CompareOp::kGt || op == CompareOp::kGe || op == CompareOp::kLt ||
         op == CompareOp::kLe;
}
bool IsSubstring(CompareOp op) {
  return op == CompareOp::kCo || op == CompareOp::kSw || op == CompareOp::kEw;
}

// ---------------------------------------------------------------- parsing

class Parser {
 public:
  Parser(std::string_view text, std::string_view scim_type) : text_(text), type_(scim_type) {}

  // FILTER; `inner` inside a value path.
  std::optional<Filter> Or(bool inner) {
    return Chain(inner, "or", Filter::Kind::kOr, [this](bool in) { return And(in); });
  }

  // A path word, or empty.
  std::string_view Word() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !IsDelimiter(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ >= text_.size(); }
  bool Next(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  std::size_t Pos() const { return pos_; }
  void Advance() { ++pos_; }

  // Keeps the first error, because callers further up may fail again while unwinding. The offset
  // is the current pos_, which is why some callers move back before they call. The nullopt
  // returned converts to whichever optional the caller returns.
  std::nullopt_t Fail(std::string what) {
    if (!error_) error_ = BadRequest(type_, what + " at offset " + std::to_string(pos_));
    return std::nullopt;
  }
  // Only to be called after a parse step has returned nullopt: each such path has gone through
  // Fail, so error_ is set.
  const Error& Err() const { return *error_; }

  // "[" FILTER "]" after the path of a value path.
  std::optional<Filter> ValuePath(AttrPath path) {
    if (!path.sub.empty()) return Fail("a value filter follows an attribute, not a sub-attribute");
    if (!Enter()) return std::nullopt;
    // Both callers have already seen the '[', so it is passed without a test.
    Advance();  // '['
    // `true` travels down to Expression, which then refuses a second '['.
    std::optional<Filter> inner = Or(true);
    if (!inner) return std::nullopt;
    SkipSpace();
    if (!Next(']')) return Fail("expected ']'");
    Advance();
    --depth_;
    Filter f;
    f.kind = Filter::Kind::kValuePath;
    f.path = std::move(path);
    f.children.push_back(std::move(*inner));
    return f;
  }

 private:
  // Reads operand (keyword operand)* into one flat node. Precedence comes from the operands: for
  // `a pr or b pr and c pr` the "or" level gets `a pr` from And, then `b pr and c pr` as one node,
  // giving or(a, and(b, c)). A long chain adds children and no depth.
  template <class Operand>
  std::optional<Filter> Chain(bool inner, std::string_view keyword, Filter::Kind kind,
                              Operand operand) {
    std::optional<Filter> first = operand(inner);
    if (!first) return std::nullopt;
    Filter node;
    node.kind = kind;
    node.children.push_back(std::move(*first));
    while (true) {
      // The position before the spaces: a word that is not this level's keyword must be left
      // unread for the level above, which may be waiting for it, or for ParseFilter to report.
      const std::size_t mark = pos_;
      SkipSpace();
      if (!EqualsFold(Word(), keyword)) {
        pos_ = mark;
        break;
      }
      std::optional<Filter> next = operand(inner);
      if (!next) return std::nullopt;
      node.children.push_back(std::move(*next));
    }
    // A lone operand is handed up as it is, so an "and" or "or" node from here has at least two
    // children.
    if (node.children.size() == 1) return std::move(node.children.front());
    return node;
  }

  std::optional<Filter> And(bool inner) {
    return Chain(inner, "and", Filter::Kind::kAnd, [this](bool in) { return Unary(in); });
  }

  // Counts open groups and value filters together. Each level recurses in the parser and again in
  // every walk over the tree, so this limit bounds the stack they use. Callers lower depth_ only
  // on success, as a failure ends the parse.
  bool Enter() {
    if (++depth_ > kMaxFilterDepth) {
      Fail("nesting deeper than " + std::to_string(kMaxFilterDepth));
      return false;
    }
    return true;
  }

  // "(" FILTER ")" with the '(' next.
  std::optional<Filter> Group(bool inner) {
    if (!Enter()) return std::nullopt;
    Advance();
    std::optional<Filter> f = Or(inner);
    if (!f) return std::nullopt;
    SkipSpace();
    if (!Next(')')) return Fail("expected ')'");
    Advance();
    --depth_;
    return f;
  }

  // "not" negates only when a '(' follows. In `not pr` the next character is 'p', so the position
  // goes back and "not" is read as an attribute path.
  std::optional<Filter> Unary(bool inner) {
    SkipSpace();
    if (Next('(')) return Group(inner);
    const std::size_t mark = pos_;
    if (EqualsFold(Word(), "not")) {
      SkipSpace();
      if (Next('(')) {
        std::optional<Filter> operand = Group(inner);
        if (!operand) return std::nullopt;
        Filter f;
        f.kind = Filter::Kind::kNot;
        f.children.push_back(std::move(*operand));
        return f;
      }
    }
    pos_ = mark;  // an attribute called "not"
    return Expression(inner);
  }

  std::optional<Filter> Expression(bool inner) {
    const std::string_view word = Word();
    if (word.empty()) return Fail(AtEnd() ? "unexpected end" : "expected an attribute path");
    std::optional<AttrPath> path = ParseAttrPath(word);
    if (!path) return Fail("invalid attribute path " + Quote(word));
    if (Next('[')) {
      if (inner) return Fail("value filters do not nest");
      std::optional<Filter> selection = ValuePath(std::move(*path));
      // The '.' must touch the ']': after a space it is left unread and ends as unexpected text.
      if (!selection || !Next('.')) return selection;
      return Selected(std::move(*selection));
    }
    return Comparison(std::move(*path));
  }

  // ".sub op value" (or ".sub pr") right after the "]" of `selection`: the
  // same as the comparison joined to the value filter by "and", so that
  // `emails[type eq "work"].value eq "x"` is `emails[type eq "work" and
  // value eq "x"]`.
  std::optional<Filter> Selected(Filter selection) {
    Advance();  // '.'
    const std::string_view name = Word();
    // Tested first because the result of ParseAttrPath is dereferenced below without a check.
    if (!IsAttrName(name)) return Fail("invalid sub-attribute after ']'");
    std::optional<Filter> compared = Comparison(*ParseAttrPath(name));
    if (!compared) return std::nullopt;
    Filter& inner = selection.children.front();
    // An "and" simply takes one more child; anything else is wrapped first. `emails[type eq "work"
    // or primary eq true].value pr` becomes and(or(type, primary), value pr); adding to the "or"
    // itself would widen the match instead of narrowing it.
    if (inner.kind != Filter::Kind::kAnd) {
      Filter both;
      both.kind = Filter::Kind::kAnd;
      both.children.push_back(std::move(inner));
      inner = std::move(both);
    }
    inner.children.push_back(std::move(*compared));
    return selection;
  }

  // "pr" or compareOp compValue after `path`.
  std::optional<Filter> Comparison(AttrPath path) {
    SkipSpace();
    const std::string_view op = Word();
    Filter f;
    f.path = std::move(path);
    if (EqualsFold(op, "pr")) {
      // "pr" takes no literal, so the node's value stays unset and the text after it is left to
      // Chain.
      f.kind = Filter::Kind::kPresent;
      return f;
    }
    const OpName* found = nullptr;
    for (const OpName& o : kOps) {
      if (EqualsFold(op, o.name)) found = &o;
    }
    if (found == nullptr)
      return Fail(op.empty() ? "expected an operator" : "unknown operator " + Quote(op));
    f.kind = Filter::Kind::kCompare;
    f.op = found->op;
    SkipSpace();
    std::optional<boost::json::value> value = Literal();
    if (!value) return std::nullopt;
    f.value = std::move(*value);
    return f;
  }

  std::optional<boost::json::value> Literal() {
    const std::size_t start = pos_;
    if (Next('"')) {
      Advance();
      // A backslash takes the next byte with it, so in "a\"b" the scan passes the inner quote and
      // stops at the last one. It only finds the end; decoding the escapes is the JSON parser's
      // work.
      while (!AtEnd() && !Next('"')) {
        if (Next('\\')) Advance();
        Advance();
      }
      if (AtEnd()) return Fail("unterminated string");
      Advance();
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(text_.substr(start, pos_ - start), ec);
      if (ec || !v.is_string()) {
        // Back to the opening quote, so that the offset in the error names the literal and not the
        // text after it.
        pos_ = start;
        return Fail("invalid string");
      }
      return v;
    }
    const std::string_view word = Word();
    if (word.empty()) return Fail("expected a value");
    if (EqualsFold(word, "true")) return boost::json::value(true);
    if (EqualsFold(word, "false")) return boost::json::value(false);
    if (EqualsFold(word, "null")) return boost::json::value(nullptr);
    // What is no keyword must be a number: a bare word such as bob is refused, since strings need
    // quotes.
    const bool numeric = word.front() == '-' || (word.front() >= '0' && word.front() <= '9');
    boost::system::error_code ec;
    boost::json::value v;
    if (numeric) v = boost::json::parse(word, ec);
    // The library takes JSON's number form, but reads a decimal with many
    // digits only to near the double it names; read such a one again,
    // exactly, so that the value and its text agree.
    if (numeric && !ec && v.is_double()) {
      double exact = 0;
      const char* end = word.data() + word.size();
      if (const auto read = std::from_chars(word.data(), end, exact);
          read.ec == std::errc() && read.ptr == end) {
        v = exact;
      }
    }
    // Infinity is refused as well, because a number too large for a double has no JSON text that
    // ToString or the SQL parameter could carry.
    if (!numeric || ec || !v.is_number() || (v.is_double() && !std::isfinite(v.get_double()))) {
      pos_ = start;
      return Fail("invalid value");
    }
    return v;
  }

  std::string_view text_;
  std::string_view type_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::optional<Error> error_;
};

// ---------------------------------------------------------------- evaluation

// <0, 0, >0, or nullopt when the two cannot be compared.
using Order = std::optional<int>;

int Sign(auto a, auto b) { return a < b ? -1 : (b < a ? 1 : 0); }

// Two integers of one kind are compared exactly; mixed kinds go through double, so 3 and 3.0 are
// equal. Both values must be numbers, which CompareOne has checked, and then the result is set.
Order CompareNumbers(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_int64() && b.is_int64()) return Sign(a.get_int64(), b.get_int64());
  if (a.is_uint64() && b.is_uint64()) return Sign(a.get_uint64(), b.get_uint64());
  return Sign(a.to_number<double>(), b.to_number<double>());
}

// `order` is negative, zero or positive, as from Sign or std::string::compare. The substring
// operators have no order and give false.
bool Holds(int order, CompareOp op) {
  switch (op) {
    case CompareOp::kEq:
      return order == 0;
    case CompareOp::kNe:
      return order != 0;
    case CompareOp::kGt:
      return order > 0;
    case CompareOp::kGe:
      return order >= 0;
    case CompareOp::kLt:
      return order < 0;
    case CompareOp::kLe:
      return order <= 0;
    default:
      return false;
  }
}

// Without case_exact both sides are folded first. The order is that of the bytes, not of a
// language: "Z" comes before "a" when case counts and after it when folded. An empty literal is
// contained in every string, so co, sw and ew then hold.
bool CompareStrings(std::string_view value, std::string_view literal, CompareOp op,
                    bool case_exact) {
  std::string a(value), b(literal);
  if (!case_exact) {
    a = Folded(a);
    b = Folded(b);
  }
  switch (op) {
    case CompareOp::kCo:
      return a.find(b) != std::string::npos;
    case CompareOp::kSw:
      return a.starts_with(b);
    case CompareOp::kEw:
      return a.ends_with(b);
    default:
      return Holds(a.compare(b), op);
  }
}

// One value against the literal, by the attribute's type.
bool CompareOne(const boost::json::value& v, CompareOp op, const boost::json::value& literal,
                const Attribute& attr) {
  const bool mismatch = op == CompareOp::kNe;  // what a value of another kind gives
  switch (attr.type) {
    case Type::kBoolean:
      if (!v.is_bool() || !literal.is_bool()) return mismatch;
      if (op == CompareOp::kEq) return v.get_bool() == literal.get_bool();
      if (op == CompareOp::kNe) return v.get_bool() != literal.get_bool();
      return false;
    case Type::kInteger:
    case Type::kDecimal:
      if (!v.is_number() || !literal.is_number()) return mismatch;
      if (IsSubstring(op)) return false;
      return Holds(*CompareNumbers(v, literal), op);
    case Type::kComplex:
      return false;
    case Type::kDateTime:
      if (!v.is_string() || !literal.is_string()) return mismatch;
      // Times are compared by what they parse to. If either side does not parse, or for a
      // substring operator, their text is compared instead.
      if (!IsSubstring(op)) {
        const auto a = ParseDateTime(v.get_string());
        const auto b = ParseDateTime(literal.get_string());
        if (a && b) return Holds(Sign(*a, *b), op);
      }
      return CompareStrings(v.get_string(), literal.get_string(), op, attr.case_exact);
    default:
      if (!v.is_string() || !literal.is_string()) return mismatch;
      return CompareStrings(v.get_string(), literal.get_string(), op, attr.case_exact);
  }
}

// null, "", and arrays or objects with nothing present in them count as absent; false and 0 are
// present. An object such as {"a":"","b":null} is therefore absent.
bool Present(const boost::json::value& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get_string().empty();
  if (v.is_array()) return std::any_of(v.get_array().begin(), v.get_array().end(), Present);
  if (v.is_object()) {
    for (const auto& m : v.get_object()) {
      if (Present(m.value())) return true;
    }
    return false;
  }
  return true;
}

// Treats a single value as a list of one, so callers need not ask whether an attribute is
// multi-valued. Nulls are dropped, which makes [null] the same as no value.
void AddValues(const boost::json::value& v, std::vector<const boost::json::value*>& out) {
  if (v.is_array()) {
    for (const boost::json::value& e : v.get_array()) {
      if (!e.is_null()) out.push_back(&e);
    }
  } else if (!v.is_null()) {
    out.push_back(&v);
  }
}

// The values `attr` has in `container`, or those of its sub-attribute
// `descend` (of each value when multi-valued).
std::vector<const boost::json::value*> Collect(const boost::json::object& container,
                                               const Attribute& attr, const Attribute* descend) {
  // The pointers lead into `container`, which must outlive the result.
  std::vector<const boost::json::value*> out;
  const boost::json::value* v = FindMember(container, attr.name);
  if (v == nullptr) return out;
  if (descend == nullptr) {
    AddValues(*v, out);
    return out;
  }
  std::vector<const boost::json::value*> elements;
  AddValues(*v, elements);
  for (const boost::json::value* e : elements) {
    if (!e->is_object()) continue;
    if (const boost::json::value* s = FindMember(e->get_object(), descend->name))
      AddValues(*s, out);
  }
  return out;
}

// Where a filter's path points: the object holding the attribute, the
// attribute and its sub-attribute.
struct Place {
  const boost::json::object* container = nullptr;  // nullptr: nothing there
  const Attribute* attribute = nullptr;            // nullptr: unknown
  const Attribute* sub = nullptr;
};

// Resolves a path in one of two scopes. Without a parent it goes through the schema; with one,
// inside a value filter, `object` is one element and the path names a sub-attribute of the parent.
Place Locate(const AttrPath& path, const boost::json::object& object, const Attribute* parent,
             const ResourceSchema& schema) {
  Place p;
  if (parent != nullptr) {
    // A URN or a dotted path cannot name a sub-attribute; the empty Place makes it unknown.
    if (!path.urn.empty() || !path.sub.empty()) return p;
    p.attribute = parent->Sub(path.name);
    p.container = &object;
    return p;
  }
  const std::optional<Target> t = schema.Resolve(path);
  if (!t || t->attribute == nullptr) return p;
  p.attribute = t->attribute;
  p.sub = t->sub;
  p.container = Container(object, *t);
  return p;
}

class Evaluator {
 public:
  explicit Evaluator(const ResourceSchema& schema) : schema_(schema) {}

  bool Eval(const Filter& f, const boost::json::object& object, const Attribute* parent) const {
    switch (f.kind) {
      case Filter::Kind::kAnd:
        for (const Filter& c : f.children) {
          if (!Eval(c, object, parent)) return false;
        }
        return true;
      case Filter::Kind::kOr:
        for (const Filter& c : f.children) {
          if (Eval(c, object, parent)) return true;
        }
        return false;
      case Filter::Kind::kNot:
        // An unknown attribute evaluates to false, so under "not" it would match. CheckFilter
        // refuses such a filter beforehand.
        return !Eval(f.children.front(), object, parent);
      case Filter::Kind::kValuePath:
        return ValuePath(f, object);
      case Filter::Kind::kPresent:
      case Filter::Kind::kCompare:
        return Leaf(f, object, parent);
    }
    return false;
  }

 private:
  bool ValuePath(const Filter& f, const boost::json::object& object) const {
    const Place p = Locate(f.path, object, nullptr, schema_);
    if (p.attribute == nullptr || p.container == nullptr || p.sub != nullptr ||
        p.attribute->type != Type::kComplex) {
      return false;
    }
    // The whole inner filter must hold for one element. With a work address "a" and a home address
    // "b", `emails[type eq "work" and value eq "b"]` is false, while `emails.type eq "work" and
    // emails.value eq "b"` is true.
    for (const boost::json::value* e : Collect(*p.container, *p.attribute, nullptr)) {
      if (e->is_object() && Eval(f.children.front(), e->get_object(), p.attribute)) return true;
    }
    return false;
  }

  bool Leaf(const Filter& f, const boost::json::object& object, const Attribute* parent) const {
    const Place p = Locate(f.path, object, parent, schema_);
    if (p.attribute == nullptr) return false;
    const Attribute* leaf = p.sub != nullptr ? p.sub : p.attribute;
    const Attribute* descend = p.sub;
    // Comparing a complex attribute means comparing its "value": `emails eq "x"` looks at
    // emails.value. CheckLeaf applies the same rule, and the two must stay in step.
    if (f.kind == Filter::Kind::kCompare && leaf->type == Type::kComplex) {
      leaf = leaf->Sub("value");
      if (leaf == nullptr) return false;
      descend = leaf;
    }
    std::vector<const boost::json::value*> values;
    // Without a container the list stays empty, which counts as unassigned below.
    if (p.container != nullptr) values = Collect(*p.container, *p.attribute, descend);
    if (f.kind == Filter::Kind::kPresent) {
      return std::any_of(values.begin(), values.end(),
                         [](const boost::json::value* v) { return Present(*v); });
    }
    // null stands for "unassigned". With no value, `eq null` and `ne "x"` hold; with a value, only
    // `ne null` holds among the comparisons with null. The other operators are false here.
    if (f.value.is_null() || values.empty()) {
      const bool unassigned = values.empty();
      if (f.op == CompareOp::kEq) return unassigned == f.value.is_null();
      if (f.op == CompareOp::kNe) return unassigned != f.value.is_null();
      return false;
    }
    // One matching value is enough, also for "ne": for the values "a" and "b", `ne "a"` holds
    // through "b", while `not (... eq "a")` does not.
    return std::any_of(values.begin(), values.end(), [&](const boost::json::value* v) {
      return CompareOne(*v, f.op, f.value, *leaf);
    });
  }

  const ResourceSchema& schema_;
};

// ---------------------------------------------------------------- checking

std::optional<Error> Invalid(std::string detail) {
  return BadRequest(kInvalidFilter, std::move(detail));
}

bool IsStringLike(Type t) {
  return t == Type::kString || t == Type::kReference || t == Type::kBinary || t == Type::kDateTime;
}

std::optional<Error> CheckLeaf(const Filter& f, const Attribute& found) {
  // "pr" fits every type, a complex attribute without a "value" included.
  if (f.kind == Filter::Kind::kPresent) return std::nullopt;
  const Attribute* leaf = &found;
  if (leaf->type == Type::kComplex) {
    leaf = leaf->Sub("value");
    if (leaf == nullptr)
      return Invalid("the complex attribute " + Quote(f.path.text) + " is compared");
  }
  const std::string op(Name(f.op));
  // Booleans and binary data have no order to compare by; "co", "sw" and "ew" on a boolean are
  // caught by the next test.
  if (IsOrdering(f.op) && (leaf->type == Type::kBoolean || leaf->type == Type::kBinary)) {
    return Invalid("\"" + op + "\" cannot compare " + Quote(f.path.text));
  }
  if (IsSubstring(f.op) && !IsStringLike(leaf->type)) {
    return Invalid("\"" + op + "\" needs a string attribute, not " + Quote(f.path.text));
  }
  const boost::json::value& v = f.value;
  // Must come before the type test, since null fits none of the types but is allowed with eq and
  // ne.
  if (v.is_null()) {
    if (f.op == CompareOp::kEq || f.op == CompareOp::kNe) return std::nullopt;
    return Invalid("\"" + op + "\" cannot compare with null");
  }
  bool fits = false;
  switch (leaf->type) {
    case Type::kBoolean:
      fits = v.is_bool();
      break;
    case Type::kInteger:
    case Type::kDecimal:
      fits = v.is_number();
      break;
    // References, binary data and times are written as strings too. A time is not parsed here, so
    // a malformed one passes and is compared as text.
    default:
      fits = v.is_string();
      break;
  }
  if (!fits)
    return Invalid("the value compared with " + Quote(f.path.text) + " is of another type");
  return std::nullopt;
}

// `parent` is the complex attribute whose value filter is being checked, or nullptr at the top. It
// is handed down unchanged through and, or and not.
std::optional<Error> Check(const Filter& f, const ResourceSchema& schema, const Attribute* parent) {
  switch (f.kind) {
    case Filter::Kind::kAnd:
    case Filter::Kind::kOr:
    case Filter::Kind::kNot:
      for (const Filter& c : f.children) {
        if (auto e = Check(c, schema, parent)) return e;
      }
      return std::nullopt;
    case Filter::Kind::kValuePath: {
      // The parser refuses this already, but CheckValueFilter starts with a parent and may be
      // given any filter.
      if (parent != nullptr) return Invalid("value filters do not nest");
      // Only the schema side of the Place is wanted, so an empty object will do. It is gone after
      // this statement, so p.container must not be read.
      const Place p = Locate(f.path, boost::json::object(), nullptr, schema);
      if (p.attribute == nullptr) return Invalid("unknown attribute " + Quote(f.path.text));
      if (p.sub != nullptr || p.attribute->type != Type::kComplex) {
        return Invalid("a value filter needs a complex attribute, not " + Quote(f.path.text));
      }
      return Check(f.children.front(), schema, p.attribute);
    }
    case Filter::Kind::kPresent:
    case Filter::Kind::kCompare: {
      const Place p = Locate(f.path, boost::json::object(), parent, schema);
      if (p.attribute == nullptr) return Invalid("unknown attribute " + Quote(f.path.text));
      return CheckLeaf(f, p.sub != nullptr ? *p.sub : *p.attribute);
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- SQL

std::string EscapeLike(std::string_view s) {
  // Puts a backslash before the LIKE wildcards and before the backslash itself, so that they match
  // literally: a_b becomes a\_b.
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// Appends the condition to `out` and its values to out.params, in the order of the placeholders.
// On false `out` may be half filled and has to be dropped, as ToSql does.
bool Translate(const Filter& f, const ColumnMap& columns, SqlWhere& out) {
  switch (f.kind) {
    case Filter::Kind::kAnd:
    case Filter::Kind::kOr: {
      std::string text = "(";
      for (std::size_t i = 0; i < f.children.size(); ++i) {
        if (i > 0) text += f.kind == Filter::Kind::kAnd ? " and " : " or ";
        SqlWhere part;
        // One part that cannot be translated refuses the whole: leaving it out would change which
        // rows are selected.
        if (!Translate(f.children[i], columns, part)) return false;
        text += part.where;
        out.params.insert(out.params.end(), part.params.begin(), part.params.end());
      }
      out.where += text + ")";
      return true;
    }
    case Filter::Kind::kNot: {
      SqlWhere part;
      if (!Translate(f.children.front(), columns, part)) return false;
      // A plain "not" is right only because each leaf below yields true or false and never SQL's
      // NULL.
      out.where += "not (" + part.where + ")";
      out.params.insert(out.params.end(), part.params.begin(), part.params.end());
      return true;
    }
    // One row's columns cannot tell which values belong to the same element.
    case Filter::Kind::kValuePath:
      return false;
    case Filter::Kind::kPresent:
    case Filter::Kind::kCompare:
      break;
  }
  const Column* column = columns.Find(f.path);
  if (column == nullptr) return false;
  const std::string& c = column->name;
  const bool textual = column->type == Type::kString || column->type == Type::kReference;
  if (f.kind == Filter::Kind::kPresent) {
    // An empty string counts as absent, as in Present.
    out.where += textual ? "(" + c + " is not null and " + c + " <> '')" : c + " is not null";
    return true;
  }
  const boost::json::value& v = f.value;
  std::string param;
  switch (column->type) {
    case Type::kBoolean:
      if (!v.is_bool() || (f.op != CompareOp::kEq && f.op != CompareOp::kNe)) return false;
      param = v.get_bool() ? "1" : "0";
      break;
    case Type::kInteger:
    case Type::kDecimal:
      if (!v.is_number() || IsSubstring(f.op)) return false;
      // Sent as its JSON text and bound as a parameter like every other value, so request text
      // never enters the statement itself.
      param = boost::json::serialize(v);
      break;
    case Type::kString:
    case Type::kReference:
      if (!v.is_string()) return false;
      // The column's collation may order text differently from the byte order of the folded
      // strings in CompareStrings.
      if (IsOrdering(f.op) && !column->case_exact) return false;
      param = std::string(v.get_string());
      break;
    // Times and binary data are not translated.
    default:
      return false;
  }
  // "binary" makes the database compare the bytes, so that case counts whatever the column's
  // collation.
  const std::string placeholder = column->case_exact && textual ? "binary ?" : "?";
  switch (f.op) {
    case CompareOp::kEq:
      // NULL = ? is NULL, and so is its negation, so a "not" around it would lose the rows without
      // a value. The null test turns it into false.
      out.where += "(" + c + " is not null and " + c + " = " + placeholder + ")";
      break;
    case CompareOp::kNe:
      // A row without a value is unequal to any literal, as in Evaluator::Leaf.
      out.where += "(" + c + " is null or " + c + " <> " + placeholder + ")";
      break;
    case CompareOp::kCo:
    case CompareOp::kSw:
    case CompareOp::kEw:
      // Escaped before the outer wildcards are added, or these would be escaped too. `co "50%"`
      // gives %50\%%, `sw` gives 50\%% and `ew` gives %50\%.
      param = EscapeLike(param);
      if (f.op != CompareOp::kSw) param = "%" + param;
      if (f.op != CompareOp::kEw) param += "%";
      // The four backslashes are two in the SQL text, which the database reads as one escaped
      // backslash.
      out.where += "(" + c + " is not null and " + c + " like " + placeholder + " escape '\\\\')";
      break;
    default: {
      static constexpr std::string_view kSymbols[] = {">", ">=", "<", "<="};
      // Needs kGt, kGe, kLt and kLe to be declared one after another in this order: kGe is one
      // past kGt and picks ">=".
      const auto symbol = kSymbols[static_cast<int>(f.op) - static_cast<int>(CompareOp::kGt)];
      out.where +=
          "(" + c + " is not null and " + c + " " + std::string(symbol) + " " + placeholder + ")";
    }
  }
  out.params.push_back(std::move(param));
  return true;
}

}  // namespace

// ---------------------------------------------------------------- public

ScimResult<Filter> ParseFilter(std::string_view text) {
  // Refused before parsing, so the work and the size of the tree are bounded by the length.
  if (text.size() > kMaxFilterLength) {
    return BadRequest(kInvalidFilter,
                      "filter longer than " + std::to_string(kMaxFilterLength) + " bytes");
  }
  Parser parser(text, kInvalidFilter);
  std::optional<Filter> f = parser.Or(false);
  if (f) {
    parser.SkipSpace();
    // Or stops at the first word it cannot use, so `a pr b` parses up to "pr"; the rest must be
    // refused here.
    if (!parser.AtEnd()) f = parser.Fail("unexpected text");
  }
  if (!f) return parser.Err();
  return std::move(*f);
}

// The result is in filter syntax with every and/or in parentheses, so the grouping does not rest
// on precedence: `a pr or b pr and c pr` prints as (a pr or (b pr and c pr)).
std::string ToString(const Filter& f) {
  switch (f.kind) {
    case Filter::Kind::kPresent:
      return f.path.text + " pr";
    case Filter::Kind::kCompare:
      return f.path.text + " " + std::string(Name(f.op)) + " " + boost::json::serialize(f.value);
    case Filter::Kind::kAnd:
    case Filter::Kind::kOr: {
      std::string out = "(";
      for (std::size_t i = 0; i < f.children.size(); ++i) {
        if (i > 0) out += f.kind == Filter::Kind::kAnd ? " and " : " or ";
        out += ToString(f.children[i]);
      }
      return out + ")";
    }
    case Filter::Kind::kNot: {
      const Filter& c = f.children.front();
      // An and/or child brings its own parentheses; other children need them added, since the
      // parser takes "not" as negation only before '('.
      const bool grouped = c.kind == Filter::Kind::kAnd || c.kind == Filter::Kind::kOr;
      return grouped ? "not " + ToString(c) : "not (" + ToString(c) + ")";
    }
    case Filter::Kind::kValuePath:
      return f.path.text + "[" + ToString(f.children.front()) + "]";
  }
  return "";
}

Result<void, Error> CheckFilter(const Filter& filter, const ResourceSchema& schema) {
  if (auto e = Check(filter, schema, nullptr)) return *e;
  return {};
}

// Expects a filter that CheckFilter has accepted against the same schema.
bool Matches(const Filter& filter, const boost::json::object& resource,
             const ResourceSchema& schema) {
  return Evaluator(schema).Eval(filter, resource, nullptr);
}

Result<void, Error> CheckValueFilter(const Filter& filter, const Attribute& parent) {
  // The empty schema is never consulted: with a parent, Locate looks only at the parent's
  // sub-attributes.
  if (auto e = Check(filter, ResourceSchema{}, &parent)) return *e;
  return {};
}

bool MatchesValue(const Filter& filter, const boost::json::object& value, const Attribute& parent,
                  const ResourceSchema& schema) {
  return Evaluator(schema).Eval(filter, value, &parent);
}

Result<ColumnMap> ColumnMap::Make(const ResourceSchema& schema,
                                  const std::vector<std::pair<std::string, std::string>>& columns) {
  ColumnMap map;
  // The map keeps its own copy, because the entries point at attributes inside it. The paths below
  // must be resolved against this copy and not the argument; being shared, it also stays valid for
  // copies of the map.
  map.schema_ = std::make_shared<const ResourceSchema>(schema);
  for (const auto& [path_text, column] : columns) {
    const std::optional<AttrPath> path = ParseAttrPath(path_text);
    const std::optional<Target> t = path ? map.schema_->Resolve(*path) : std::nullopt;
    const Attribute* leaf = !t ? nullptr : (t->sub != nullptr ? t->sub : t->attribute);
    // A column holds one plain value, so a multi-valued or complex attribute is refused, as is a
    // sub-attribute of a multi-valued one such as emails.value.
    if (leaf == nullptr || t->attribute->multi_valued || leaf->multi_valued ||
        leaf->type == Type::kComplex || column.empty()) {
      return Failure{"scim columns: \"" + path_text +
                     "\" is no single-valued attribute of a simple type"};
    }
    map.entries_.push_back({t->attribute, t->sub, Column{column, leaf->type, leaf->case_exact}});
  }
  return map;
}

// Compares attribute pointers rather than names, so different spellings that resolve to the same
// attribute find the same column. A map not built by Make has no schema and finds nothing.
const Column* ColumnMap::Find(const AttrPath& path) const {
  if (!schema_) return nullptr;
  const std::optional<Target> t = schema_->Resolve(path);
  if (!t || t->attribute == nullptr) return nullptr;
  for (const Entry& e : entries_) {
    if (e.attribute == t->attribute && e.sub == t->sub) return &e.column;
  }
  return nullptr;
}

// nullopt means that the filter cannot be expressed in these columns, not that it is invalid.
std::optional<SqlWhere> ToSql(const Filter& filter, const ColumnMap& columns) {
  SqlWhere out;
  if (!Translate(filter, columns, out)) return std::nullopt;
  return out;
}

// Takes attr, attr[filter] and attr[filter].sub. No space is skipped outside the brackets, so a
// leading or trailing one is an error.
ScimResult<Path> ParsePath(std::string_view text) {
  Parser parser(text, kInvalidPath);
  const std::string_view word = parser.Word();
  std::optional<AttrPath> attr = ParseAttrPath(word);
  if (!attr) {
    parser.Fail("invalid attribute path");
    return parser.Err();
  }
  Path path;
  if (parser.Next('[')) {
    // Passed as a copy, because `attr` is moved into the result at the end.
    std::optional<Filter> vp = parser.ValuePath(*attr);
    if (!vp) return parser.Err();
    path.filter = std::move(vp->children.front());
    const std::string_view rest = parser.Word();
    if (!rest.empty()) {
      // Word does not stop at '.', so `.value` arrives whole with its dot; a second dot has to be
      // refused by IsAttrName.
      if (rest.front() != '.' || !IsAttrName(rest.substr(1))) {
        parser.Fail("invalid sub-attribute after ']'");
        return parser.Err();
      }
      path.sub = std::string(rest.substr(1));
    }
  }
  if (!parser.AtEnd()) {
    parser.Fail("unexpected text");
    return parser.Err();
  }
  path.attr = std::move(*attr);
  return path;
}

}  // namespace zandrel::scim
