// Filter and PATCH path text to a Filter tree: a recursive descent over the
// grammar in filter.h, with the limits on length and depth.
#include <charconv>
#include <cmath>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/system/error_code.hpp>

#include "scim/engine/filter.h"
#include "scim/engine/filter_common.h"

namespace zandrel::scim {
namespace {

using filter_detail::kOps;
using filter_detail::Name;
using filter_detail::OpName;

// Turns filter text into a tree and a PATCH path into a Path, and writes a tree back as text. One
// Parser moves a single cursor over the text: Or calls And, And calls Unary, and Unary goes on to
// Group or Expression, so "and" binds tighter than "or". Word supplies names, keywords, operators
// and unquoted values. A step that fails records its error through Fail and returns empty; its
// callers pass the empty result up, and the entry functions then read Err.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDelimiter(char c) {
  return IsSpace(c) || c == '(' || c == ')' || c == '[' || c == ']' || c == '"';
}

// Holds views of the text and the error type, so both must outlive the parser. One object serves
// one parse: cursor, depth and first error are not reset.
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
    // May be empty without being an error, as before '(' or at the end; the caller decides. '.'
    // and ':' are no delimiters, so `name.givenName` or a URN-qualified path comes back as one
    // word.
    return text_.substr(start, pos_ - start);
  }

  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }
  // Uses >= because a backslash at the end makes Literal step one past it: for `"a\` the cursor
  // reaches 4 in a text of 3 characters.
  bool AtEnd() const { return pos_ >= text_.size(); }
  bool Next(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  std::size_t Pos() const { return pos_; }
  void Advance() { ++pos_; }

  std::nullopt_t Fail(std::string what) {
    // The first error is kept, so a later Fail on the way up cannot replace it or its offset.
    if (!error_) error_ = BadRequest(type_, what + " at offset " + std::to_string(pos_));
    return std::nullopt;
  }
  // Needs an earlier Fail, since the optional is dereferenced unchecked; an empty result from the
  // parser comes after one.
  const Error& Err() const { return *error_; }

  // "[" FILTER "]" after the path of a value path.
  std::optional<Filter> ValuePath(AttrPath path) {
    if (!path.sub.empty()) return Fail("a value filter follows an attribute, not a sub-attribute");
    if (!Enter()) return std::nullopt;
    Advance();  // '['
    // Passing true makes Expression refuse another '[' within these brackets, also inside groups
    // and "not".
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
  // Reads operands joined by `keyword` into one flat node: `a pr and b pr and c pr` gives one node
  // with three children, not nested pairs.
  template <class Operand>
  std::optional<Filter> Chain(bool inner, std::string_view keyword, Filter::Kind kind,
                              Operand operand) {
    std::optional<Filter> first = operand(inner);
    if (!first) return std::nullopt;
    Filter node;
    node.kind = kind;
    node.children.push_back(std::move(*first));
    while (true) {
      const std::size_t mark = pos_;
      SkipSpace();
      if (!EqualsFold(Word(), keyword)) {
        // The word belongs to someone else, such as an "or" seen by the "and" level, so the cursor
        // goes back to before the spaces and the caller reads it afresh.
        pos_ = mark;
        break;
      }
      std::optional<Filter> next = operand(inner);
      if (!next) return std::nullopt;
      node.children.push_back(std::move(*next));
    }
    // A lone operand is returned without a wrapper, so an and/or node built here has at least two
    // children.
    if (node.children.size() == 1) return std::move(node.children.front());
    return node;
  }

  std::optional<Filter> And(bool inner) {
    return Chain(inner, "and", Filter::Kind::kAnd, [this](bool in) { return Unary(in); });
  }

  // Counts the groups and value filters open at once, which bounds the recursion. The level is
  // given back only on success, so `(a pr) and (b pr)` never goes above 1; after a failure the
  // parse ends and the count no longer matters.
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

  std::optional<Filter> Unary(bool inner) {
    SkipSpace();
    if (Next('(')) return Group(inner);
    const std::size_t mark = pos_;
    if (EqualsFold(Word(), "not")) {
      SkipSpace();
      // Only a following '(' makes "not" the operator; `not pr` asks whether an attribute of that
      // name is present.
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
      // The '.' must touch the ']'; otherwise the value filter stands as it is.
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
    if (!IsAttrName(name)) return Fail("invalid sub-attribute after ']'");
    // The dereference relies on the IsAttrName check just above.
    std::optional<Filter> compared = Comparison(*ParseAttrPath(name));
    if (!compared) return std::nullopt;
    Filter& inner = selection.children.front();
    // An "and" takes the comparison as one more child. Anything else is wrapped first, so
    // `emails[type eq "work" or primary eq true].value pr` becomes the "or" and the presence test
    // under a new "and", and the comparison does not join just one side of the "or".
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

  // A string, true, false, null or a number; the keywords match in any case. Failures in reading a
  // complete literal put the cursor back at its start, so the reported offset points there.
  std::optional<boost::json::value> Literal() {
    const std::size_t start = pos_;
    if (Next('"')) {
      Advance();
      while (!AtEnd() && !Next('"')) {
        // Skips the character after a backslash, so that `\"` does not end the string; the JSON
        // parser then decodes the escapes.
        if (Next('\\')) Advance();
        Advance();
      }
      if (AtEnd()) return Fail("unterminated string");
      Advance();
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(text_.substr(start, pos_ - start), ec);
      if (ec || !v.is_string()) {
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
    // Only words that begin like a number reach the JSON parser, which would otherwise take `{}`
    // as a value.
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
      // The second reading counts only if it covers the whole word without a range error;
      // otherwise the library's value stays.
      if (const auto read = std::from_chars(word.data(), end, exact);
          read.ec == std::errc() && read.ptr == end) {
        v = exact;
      }
    }
    // Infinity is refused because JSON has no text for it, and ToString writes values as JSON.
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

}  // namespace

// The length is checked before any parsing. Empty text is an error too: "unexpected end at offset
// 0".
ScimResult<Filter> ParseFilter(std::string_view text) {
  if (text.size() > kMaxFilterLength) {
    return BadRequest(kInvalidFilter,
                      "filter longer than " + std::to_string(kMaxFilterLength) + " bytes");
  }
  Parser parser(text, kInvalidFilter);
  std::optional<Filter> f = parser.Or(false);
  if (f) {
    // Chain puts the cursor back before trailing spaces, so they are skipped here before the end
    // is tested.
    parser.SkipSpace();
    if (!parser.AtEnd()) f = parser.Fail("unexpected text");
  }
  if (!f) return parser.Err();
  return std::move(*f);
}

// Puts parentheses around each and/or node, so the grouping does not rest on precedence: `a pr and
// b pr or c pr` comes out as `((a pr and b pr) or c pr)`.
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
      // And/or bring their own parentheses; other operands get them here, because the parser takes
      // "not" as an operator only before '('.
      const bool grouped = c.kind == Filter::Kind::kAnd || c.kind == Filter::Kind::kOr;
      return grouped ? "not " + ToString(c) : "not (" + ToString(c) + ")";
    }
    case Filter::Kind::kValuePath:
      return f.path.text + "[" + ToString(f.children.front()) + "]";
  }
  return "";
}

// Skips no spaces outside the brackets, so a trailing space is "unexpected text". In `emails[type
// eq "work"].value` the last name goes to path.sub; in `name.givenName` it stays within the
// attribute path.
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
    // Passes a copy, since the attribute path is still needed for the result.
    std::optional<Filter> vp = parser.ValuePath(*attr);
    if (!vp) return parser.Err();
    // Only the condition inside the brackets is kept; the value-path node around it is dropped.
    path.filter = std::move(vp->children.front());
    const std::string_view rest = parser.Word();
    if (!rest.empty()) {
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
