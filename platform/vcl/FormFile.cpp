// Text form files: a writer over the property tables, and a reader in three passes (parse the
// text, create and check everything, then apply), so bad input changes as little as possible.
#include "vcl/FormFile.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <variant>
#include <vector>

#include "vcl/SysUtils.h"

namespace vcl {
namespace {

// Turns a component and the named components it owns into text and back. Writing walks the
// property tables and flattens sub-objects into dotted paths. Reading lexes the whole text, parses
// it into a tree of ObjectNode, then lets Reader create components and collect checked
// assignments; plain values are set next, component references after them, and Loaded runs last. A
// syntax error therefore appears before the root is touched. A later failure frees the components
// the read made, while values already set on existing ones stay.
constexpr int kMaxObjectDepth = 32;    // nesting of object blocks
constexpr int kMaxPropertyDepth = 16;  // Sub.Sub.Prop chains

// ---------------------------------------------------------------------------------------------
// Writing

std::string QuoteString(const std::string& s) {
  if (s.empty()) return "''";
  std::string out;
  // Control bytes stand outside the quotes, so a quoted run is closed before one and reopened
  // after it: a, line feed, b becomes 'a'#10'b'. A quote inside a run is doubled, and bytes from
  // 0x80 up are copied as they are.
  bool inQuotes = false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) {
      if (inQuotes) out += '\'';
      inQuotes = false;
      out += '#' + std::to_string(c);
    } else {
      if (!inQuotes) out += '\'';
      inQuotes = true;
      if (c == '\'') out += '\'';
      out += static_cast<char>(c);
    }
  }
  if (inQuotes) out += '\'';
  return out;
}

std::string FormatFloat(double v) {
  // Check accepts these same words for a float property, and the lexer reads -INF as one
  // identifier.
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);  // shortest text that reads back the same
  return std::string(buf, end);
}

// One instance writes one form: out_ is not cleared, so a second Write would return the text
// twice.
class Writer {
 public:
  explicit Writer(TComponent& root) : root_(root) {}

  std::string Write() {
    WriteObject(root_, 0, true);
    return out_.str();
  }

 private:
  void Line(int indent, const std::string& text) { out_ << std::string(indent, ' ') << text << '\n'; }

  // Only the root's owned components get nested blocks; what those components own in turn is not
  // written.
  void WriteObject(TComponent& c, int indent, bool isRoot) {
    // The destructor clears the flag on an exception too, so a failed write does not leave a
    // component in the writing state. The root keeps its flag while its nested blocks are written.
    struct WritingFlag {
      TComponent& c;
      explicit WritingFlag(TComponent& x) : c(x) { c.SetWriting(true); }
      ~WritingFlag() { c.SetWriting(false); }
    } writing(c);
    // A component Timer1 of class TTimer gives "object Timer1: TTimer"; without a name only the
    // class follows, and the parser tells the two forms apart by the colon.
    Line(indent, "object " + (c.Name().empty() ? std::string() : c.Name() + ": ") + c.ClassName());
    WriteProperties(c, c, "", indent + 2, 0);
    // An owned component without a name is its owner's own part, made by the owner's code (the
    // fax engine's port, say): the form does not carry it.
    if (isRoot)
      for (int i = 0; i < c.ComponentCount(); ++i)
        if (!c.Components(i)->Name().empty()) WriteObject(*c.Components(i), indent + 2, false);
    Line(indent, "end");
  }

  // Recurses into object properties with a longer prefix, so Height inside Font becomes the line
  // "Font.Height = ...". The owner stays the same component on the way down and serves the error
  // messages.
  void WriteProperties(TComponent& owner, TPersistent& object, const std::string& prefix, int indent, int depth) {
    // Ends the recursion when sub-objects lead back to one another.
    if (depth > kMaxPropertyDepth) throw EWriteError("Sub-objects of " + owner.Name() + " nest too deeply");
    for (const TPropInfo& p : object.Properties().Items()) {
      // A property whose Stored test says no gets no line, so a later read leaves it at the value
      // the component has by then.
      if (p.Stored && !p.Stored(object)) continue;
      std::string name = prefix + p.Name;
      if (p.Kind == TPropKind::Object) {
        // An object property that holds null is skipped without a line.
        if (TPersistent* sub = p.GetObject(object)) WriteProperties(owner, *sub, name + ".", indent, depth + 1);
        continue;
      }
      Line(indent, name + " = " + Value(owner, object, p, name));
    }
  }

  std::string Value(TComponent& owner, TPersistent& object, const TPropInfo& p, const std::string& name) {
    // Returns the exception instead of throwing it, so each use reads as a throw and visibly ends
    // its branch.
    auto fail = [&](const std::string& why) -> EWriteError {
      return EWriteError("Cannot write " + Describe(owner) + "." + name + ": " + why);
    };
    switch (p.Kind) {
      case TPropKind::Integer:
        return std::to_string(p.GetOrd(object));
      case TPropKind::Bool:
        return p.GetOrd(object) ? "True" : "False";
      case TPropKind::Enum: {
        int64_t v = p.GetOrd(object);
        // The ordinal is an index into EnumNames: with three names 0 to 2 can be written, and 3 or
        // -1 fails instead of reading outside the vector.
        if (v < 0 || v >= static_cast<int64_t>(p.EnumNames.size())) throw fail("value " + std::to_string(v) + " has no name");
        return p.EnumNames[static_cast<size_t>(v)];
      }
      case TPropKind::Set: {
        // Bit n stands for EnumNames[n], so a mask of 5 writes elements 0 and 2. The unsigned type
        // lets bit 63 be tested like the others.
        uint64_t mask = static_cast<uint64_t>(p.GetOrd(object));
        std::string out = "[";
        for (size_t bit = 0; bit < 64; ++bit) {
          if (!(mask & (uint64_t{1} << bit))) continue;
          if (bit >= p.EnumNames.size()) throw fail("element " + std::to_string(bit) + " has no name");
          // The text already holds the opening bracket, so a size above 1 means an element came
          // before.
          if (out.size() > 1) out += ", ";
          out += p.EnumNames[bit];
        }
        return out + "]";
      }
      case TPropKind::Float:
        return FormatFloat(p.GetFloat(object));
      case TPropKind::String:
        return QuoteString(p.GetStr(object));
      case TPropKind::Component: {
        TComponent* target = p.GetComponent(object);
        if (!target) return "nil";
        // The reader looks a name up only in the root and among the components it owns, so a
        // reference to anything else could not be read back.
        if (target != &root_ && target->Owner() != &root_) throw fail("the component it names is not part of the form");
        if (target->Name().empty()) throw fail("the component it names has no name");
        return target->Name();
      }
      case TPropKind::Object:
        // WriteProperties expands this kind itself and does not pass it here.
        break;
    }
    throw fail("unknown property kind");
  }

  static std::string Describe(TComponent& c) { return c.Name().empty() ? c.ClassName() : c.Name(); }

  TComponent& root_;
  std::ostringstream out_;
};

// ---------------------------------------------------------------------------------------------
// Reading: tokens

enum class Tok { End, Ident, Integer, Float, String, Symbol };

struct Token {
  Tok kind = Tok::End;
  std::string text;   // identifier, decoded string, number text or the symbol
  int64_t integer = 0;
  double number = 0;
  int line = 1;
};

// Being noreturn, it lets functions such as Next and ParseValue end in a call to it without
// returning a value.
[[noreturn]] void Fail(int line, const std::string& message) {
  throw EReadError("Line " + std::to_string(line) + ": " + message);
}

bool IsIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
// A dot belongs to the identifier, so Font.Height arrives as one token; PlainIdent rejects it
// where a single name is required.
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '.'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

class Lexer {
 public:
  explicit Lexer(const std::string& text) : s_(text) {}

  std::vector<Token> All() {
    std::vector<Token> out;
    for (;;) {
      out.push_back(Next());
      // The list ends with exactly one End token, which Parser relies on to know where to stop.
      if (out.back().kind == Tok::End) return out;
    }
  }

 private:
  Token Next() {
    SkipSpace();
    Token t;
    t.line = line_;
    if (pos_ >= s_.size()) return t;
    char c = s_[pos_];
    // A minus directly before a letter starts an identifier, which makes -INF one token. Places
    // that need a plain name reject the leading minus themselves.
    if (IsIdentStart(c) || (c == '-' && pos_ + 1 < s_.size() && IsIdentStart(s_[pos_ + 1]))) {
      size_t start = pos_++;
      while (pos_ < s_.size() && IsIdentChar(s_[pos_])) ++pos_;
      t.kind = Tok::Ident;
      t.text = s_.substr(start, pos_ - start);
      return t;
    }
    // A sign belongs to the number only when a digit or $ follows it; any other plus becomes the
    // symbol that joins strings.
    if (IsDigit(c) || c == '$' || ((c == '-' || c == '+') && pos_ + 1 < s_.size() && (IsDigit(s_[pos_ + 1]) || s_[pos_ + 1] == '$')))
      return Number(t);
    if (c == '\'' || c == '#') return String(t);
    // Some of these have no use in the grammar, but as tokens they let the parser say what it
    // expected in their place.
    static const std::string symbols = "=:[],+(){}<>";
    if (symbols.find(c) != std::string::npos) {
      ++pos_;
      t.kind = Tok::Symbol;
      t.text = std::string(1, c);
      return t;
    }
    // A control byte is shown by its number, since printing it raw would garble the message.
    Fail(line_, std::string("Unexpected character ") + (static_cast<unsigned char>(c) < 0x20 ? "#" + std::to_string(static_cast<unsigned char>(c)) : "'" + std::string(1, c) + "'"));
  }

  void SkipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      // Only the line feed counts, so a CR LF pair advances the line number by one.
      if (c == '\n') {
        ++line_;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++pos_;
    }
  }

  Token Number(Token& t) {
    size_t start = pos_;
    bool negative = false;
    if (s_[pos_] == '-' || s_[pos_] == '+') negative = s_[pos_++] == '-';
    if (pos_ < s_.size() && s_[pos_] == '$') {
      size_t digits = ++pos_;
      while (pos_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(s_.data() + digits, s_.data() + pos_, v, 16);
      // Fails on a $ without digits and on values wider than 64 bits. $FFFFFFFFFFFFFFFF still fits
      // and becomes -1.
      if (digits == pos_ || ec != std::errc() || p != s_.data() + pos_) Fail(t.line, "Invalid number " + s_.substr(start, pos_ - start));
      t.kind = Tok::Integer;
      // Hex digits are the 64-bit pattern; a sign negates it modulo 2^64 (-$8000000000000000 is
      // the smallest value, not an overflow).
      t.integer = static_cast<int64_t>(negative ? uint64_t{0} - v : v);
      t.text = s_.substr(start, pos_ - start);
      return t;
    }
    while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    bool isFloat = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      isFloat = true;
      ++pos_;
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      isFloat = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '-' || s_[pos_] == '+')) ++pos_;
      while (pos_ < s_.size() && IsDigit(s_[pos_])) ++pos_;
    }
    t.text = s_.substr(start, pos_ - start);
    // Without this, 12abc would split into a number and an identifier and fail later with a less
    // clear message.
    if (pos_ < s_.size() && IsIdentStart(s_[pos_])) Fail(t.line, "Invalid number " + t.text + s_[pos_]);
    // from_chars understands a leading minus but not a plus, so the plus is stepped over.
    const char* first = s_.data() + start + (s_[start] == '+' ? 1 : 0);
    const char* last = s_.data() + pos_;
    if (isFloat) {
      auto [p, ec] = std::from_chars(first, last, t.number);
      // An exponent without digits is caught by the second test: for 1e the conversion stops
      // before the e, and p differs from last.
      if (ec != std::errc() || p != last) Fail(t.line, "Invalid number " + t.text);
      t.kind = Tok::Float;
    } else {
      auto [p, ec] = std::from_chars(first, last, t.integer);
      // A decimal integer outside the int64_t range is an error; it is not turned into a float.
      if (ec != std::errc() || p != last) Fail(t.line, "Invalid number " + t.text);
      t.kind = Tok::Integer;
      // The value is kept as a double too, so that a float property can be given as 3.
      t.number = static_cast<double>(t.integer);
    }
    return t;
  }

  // 'quoted' parts with '' for a quote, and #nn control bytes, side by side.
  Token String(Token& t) {
    t.kind = Tok::String;
    // Parts join only when they touch: 'a'#10'b' is one token of three bytes, while a space
    // between parts ends the token.
    while (pos_ < s_.size() && (s_[pos_] == '\'' || s_[pos_] == '#')) {
      if (s_[pos_] == '#') {
        ++pos_;
        int base = 10;
        if (pos_ < s_.size() && s_[pos_] == '$') base = 16, ++pos_;
        size_t digits = pos_;
        while (pos_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[pos_])) && (base == 16 || IsDigit(s_[pos_]))) ++pos_;
        unsigned v = 0;
        auto [p, ec] = std::from_chars(s_.data() + digits, s_.data() + pos_, v, base);
        // A code stands for one byte, so #255 is the largest and #256 fails, as does a # with no
        // digits after it.
        if (digits == pos_ || ec != std::errc() || v > 255) Fail(line_, "Invalid character code in string");
        t.text += static_cast<char>(v);
        continue;
      }
      ++pos_;  // opening quote
      for (;;) {
        // A quoted part has to close on its own line; longer text is split into several strings
        // with +, which ParseValue joins.
        if (pos_ >= s_.size() || s_[pos_] == '\n' || s_[pos_] == '\r') Fail(line_, "Unterminated string");
        char c = s_[pos_++];
        if (c == '\'') {
          // The opening quote is already consumed here, so '' ends at once as an empty string,
          // while '''' finds a doubled quote and yields a single one.
          if (pos_ < s_.size() && s_[pos_] == '\'') {
            t.text += '\'';
            ++pos_;
            continue;
          }
          break;
        }
        t.text += c;
      }
    }
    return t;
  }

  // Refers to the caller's string, which must outlive the lexer; the tokens hold copies and do not
  // depend on it.
  const std::string& s_;
  size_t pos_ = 0;
  int line_ = 1;
};

// ---------------------------------------------------------------------------------------------
// Reading: the parsed form

struct Value {
  enum class Kind { Integer, Float, String, Ident, Set } kind = Kind::Integer;
  int64_t integer = 0;
  double number = 0;
  std::string text;               // string or identifier
  std::vector<std::string> items; // set elements
};

struct PropLine {
  // The dotted path as written; Check splits it and looks the parts up.
  std::string path;
  Value value;
  int line;
};

struct ObjectNode {
  // Empty when the block gives only a class. For a nested block, Reader then makes a new component
  // instead of looking for an existing one.
  std::string name;
  std::string className;
  int line = 0;
  std::vector<PropLine> props;
  std::vector<std::unique_ptr<ObjectNode>> children;
};

// A recursive-descent parser that decides by looking one token ahead. It knows nothing of classes
// or properties, so names and value types are left to Reader.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  std::unique_ptr<ObjectNode> Form() {
    if (Peek().kind == Tok::End) Fail(Peek().line, "The form file is empty");
    auto root = Object(0);
    // A file holds a single root block, so a second one after its end is an error.
    if (Peek().kind != Tok::End) Fail(Peek().line, "Text after the end of the form: " + Peek().text);
    return root;
  }

 private:
  const Token& Peek() const { return t_[i_]; }
  const Token& Take() {
    const Token& t = t_[i_];
    // End is not consumed, so repeated calls at the end keep returning it and i_ stays inside the
    // vector.
    if (t.kind != Tok::End) ++i_;
    return t;
  }
  bool IsKeyword(const Token& t, const char* word) const { return t.kind == Tok::Ident && SameText(t.text, word); }
  bool IsSymbol(const Token& t, char c) const { return t.kind == Tok::Symbol && t.text[0] == c; }
  static std::string Show(const Token& t) {
    switch (t.kind) {
      case Tok::End:
        return "end of file";
      case Tok::String:
        return "a string";
      default:
        return "'" + t.text + "'";
    }
  }
  void Expect(char c) {
    const Token& t = Take();
    if (!IsSymbol(t, c)) Fail(t.line, std::string("'") + c + "' expected but " + Show(t) + " found");
  }
  std::string PlainIdent(const char* what) {
    const Token& t = Take();
    if (t.kind != Tok::Ident || t.text.find('.') != std::string::npos || t.text[0] == '-')
      Fail(t.line, std::string(what) + " expected but " + Show(t) + " found");
    return t.text;
  }

  std::unique_ptr<ObjectNode> Object(int depth) {
    // Bounds the recursion so that deeply nested text cannot exhaust the stack. The root has depth
    // 0 and depth 32 still passes, which allows 33 levels.
    if (depth > kMaxObjectDepth) Fail(Peek().line, "Objects nest too deeply");
    const Token& head = Take();
    if (!IsKeyword(head, "object") && !IsKeyword(head, "inherited"))
      Fail(head.line, "'object' expected but " + Show(head) + " found");
    auto node = std::make_unique<ObjectNode>();
    node->line = head.line;
    // Only the next token tells whether this is the component's name or its class: a colon makes
    // it the name.
    std::string first = PlainIdent("Class name");
    if (IsSymbol(Peek(), ':')) {
      Take();
      node->name = first;
      node->className = PlainIdent("Class name");
    } else {
      node->className = first;
    }
    for (;;) {
      const Token& t = Peek();
      // The block keywords are tested before property names, so a property called end or object
      // could not be given in a form.
      if (IsKeyword(t, "end")) {
        Take();
        return node;
      }
      // Blocks and properties may be mixed in the text but go into separate lists, so Reader
      // collects a node's own properties before its children.
      if (IsKeyword(t, "object") || IsKeyword(t, "inherited")) {
        node->children.push_back(Object(depth + 1));
        continue;
      }
      if (t.kind != Tok::Ident || t.text[0] == '-') Fail(t.line, "Property name expected but " + Show(t) + " found");
      PropLine p;
      p.line = t.line;
      p.path = Take().text;
      // Keeps empty parts out of SplitPath: Font..Height and Font. both stop here.
      if (p.path.front() == '.' || p.path.back() == '.' || p.path.find("..") != std::string::npos)
        Fail(p.line, "Invalid property name " + p.path);
      Expect('=');
      p.value = ParseValue();
      node->props.push_back(std::move(p));
    }
  }

  Value ParseValue() {
    const Token& t = Take();
    Value v;
    switch (t.kind) {
      case Tok::Integer:
        v.kind = Value::Kind::Integer;
        v.integer = t.integer;
        v.number = t.number;
        return v;
      case Tok::Float:
        v.kind = Value::Kind::Float;
        v.number = t.number;
        return v;
      case Tok::String:
        v.kind = Value::Kind::String;
        v.text = t.text;
        while (IsSymbol(Peek(), '+')) {  // a long string continued on the next line
          Take();
          const Token& more = Take();
          if (more.kind != Tok::String) Fail(more.line, "String expected after '+' but " + Show(more) + " found");
          v.text += more.text;
        }
        return v;
      case Tok::Ident:
        // A keyword here means the value was left out, so it is reported as missing instead of
        // being taken as an identifier.
        if (IsKeyword(t, "end") || IsKeyword(t, "object") || IsKeyword(t, "inherited")) break;
        v.kind = Value::Kind::Ident;
        v.text = t.text;
        return v;
      case Tok::Symbol:
        if (t.text[0] == '[') {
          v.kind = Value::Kind::Set;
          if (IsSymbol(Peek(), ']')) {
            Take();
            return v;
          }
          // After a comma another element must follow, so a trailing comma, as in [a,], fails in
          // PlainIdent.
          for (;;) {
            v.items.push_back(PlainIdent("Set element"));
            const Token& sep = Take();
            if (IsSymbol(sep, ']')) return v;
            if (!IsSymbol(sep, ',')) Fail(sep.line, "',' or ']' expected but " + Show(sep) + " found");
          }
        }
        Fail(t.line, "Unsupported property value " + Show(t));
      case Tok::End:
        break;
    }
    Fail(t.line, "Property value expected but " + Show(t) + " found");
  }

  std::vector<Token> t_;
  size_t i_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Reading: applying the form to components

std::vector<std::string> SplitPath(const std::string& path) {
  // Font.Height gives two parts and a path without dots gives one; the result is never empty, so
  // Check always reaches a last property.
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    parts.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// A property value checked against its property, ready to set.
struct Assignment {
  TComponent* component;
  // The object holding the last property of the path: the component itself or a sub-object. Check
  // finds it before any setter runs, so a setter must not replace a sub-object that other lines of
  // the form address.
  TPersistent* target;
  const TPropInfo* prop;
  std::string where;  // Name.Path, for messages
  int line;
  // Holds integers, booleans as 0 or 1, enum indexes and set masks.
  int64_t ord = 0;
  double number = 0;
  std::string text;  // string value, or the name of a referenced component
};

// Serves a single Read, since the names, assignments and references it gathers are not cleared
// afterwards.
class Reader {
 public:
  explicit Reader(TComponent& root) : root_(root) {}

  void Read(const ObjectNode& form) {
    // Stands before the try block because nothing has been changed yet that Undo would have to
    // handle.
    if (!root_.ClassNameIs(form.className))
      Fail(form.line, "The form is of class " + form.className + ", not " + root_.ClassName());
    try {
      // The root gets its new name first, because Resolve compares references with the current
      // name.
      if (!form.name.empty() && form.name != root_.Name()) SetNameChecked(root_, form.name, form.line);
      Mark(root_);
      // Every block is created and every value checked before the first setter runs, so a wrong
      // type or range on the last line still stops the read before any property is set.
      Collect(form, root_);
      for (const auto& child : form.children) Children(*child, 0);
      for (auto& a : assignments_) Apply(a);
      // Every reference is found before any is set, so a bad one leaves no link behind.
      std::vector<TComponent*> targets;
      for (auto& f : fixups_) targets.push_back(Resolve(f));
      for (size_t i = 0; i < fixups_.size(); ++i) {
        const Assignment& f = fixups_[i];
        Guarded(f, [&] { f.prop->SetComponent(*f.target, targets[i]); });
      }
    } catch (...) {
      Undo();
      throw;
    }
    // All components leave the reading state before the first Loaded call, so none of them sees a
    // neighbour still being read.
    for (TComponent* c : loading_) c->SetReading(false);
    std::vector<TComponent*> loaded = loading_;
    loading_.clear();
    // Runs outside the try block: an exception from Loaded does not undo the read. The loading
    // flag of a component falls only after its own Loaded.
    for (TComponent* c : loaded) {
      c->Loaded();
      c->SetLoading(false);
    }
  }

 private:
  void Mark(TComponent& c) {
    c.SetLoading(true);
    c.SetReading(true);
    loading_.push_back(&c);
  }

  static void SetNameChecked(TComponent& c, const std::string& name, int line) {
    // Adds the line number to a name the component refuses.
    try {
      c.SetName(name);
    } catch (const Exception& e) {
      Fail(line, e.what());
    }
  }

  // Every object block, at whatever depth, is a component owned by the root.
  void Children(const ObjectNode& node, int depth) {
    TComponent* c = nullptr;
    if (!node.name.empty()) {
      // Without this check a second block of the same name would find the component of the first
      // one and set its properties again.
      for (const auto& n : namesRead_)
        if (SameText(n, node.name)) Fail(node.line, "Duplicate component name " + node.name);
      namesRead_.push_back(node.name);
      // A component the root already has under this name is reused, so pointers to it stay valid;
      // its class must match.
      c = root_.FindComponent(node.name);
      if (c && !c->ClassNameIs(node.className))
        Fail(node.line, "Component " + node.name + " is of class " + c->ClassName() + ", not " + node.className);
    }
    if (!c) {
      TComponentFactory factory = FindClassFactory(node.className);
      if (!factory) Fail(node.line, "Class " + node.className + " not found");
      try {
        c = factory(&root_);
      } catch (const Exception& e) {
        Fail(node.line, "Cannot create " + node.className + ": " + e.what());
      }
      if (!c) Fail(node.line, "Cannot create " + node.className);
      // Recorded before it is inserted, named or filled, so that Undo frees it if one of those
      // steps throws.
      created_.push_back(c);
      // Covers a factory that does not attach the component to the owner it was given.
      if (c->Owner() != &root_) root_.InsertComponent(c);
      if (!node.name.empty()) SetNameChecked(*c, node.name, node.line);
    }
    Mark(*c);
    Collect(node, *c);
    for (const auto& child : node.children) Children(*child, depth + 1);
  }

  void Collect(const ObjectNode& node, TComponent& c) {
    for (const PropLine& line : node.props) assignments_.push_back(Check(c, line));
  }

  // Finds the property a path names and converts the value to it; nothing is set yet.
  Assignment Check(TComponent& c, const PropLine& line) {
    std::string owner = c.Name().empty() ? c.ClassName() : c.Name();
    std::string where = owner + "." + line.path;
    auto fail = [&](const std::string& why) { Fail(line.line, "Error reading " + where + ": " + why); };
    std::vector<std::string> parts = SplitPath(line.path);
    if (parts.size() > static_cast<size_t>(kMaxPropertyDepth)) fail("Property path too long");
    // Walks the path from the component down: for Font.Height, Font must be an object property
    // whose object becomes the target, and Height is then looked up in it.
    TPersistent* target = &c;
    const TPropInfo* prop = nullptr;
    for (size_t i = 0; i < parts.size(); ++i) {
      prop = target->Properties().Find(parts[i]);
      if (!prop) fail("Property " + parts[i] + " does not exist");
      if (i + 1 == parts.size()) break;
      if (prop->Kind != TPropKind::Object) fail("Property " + parts[i] + " has no sub-properties");
      target = prop->GetObject(*target);
      if (!target) fail("Property " + parts[i] + " holds no object");
    }
    Assignment a{&c, target, prop, where, line.line, 0, 0, {}};
    const Value& v = line.value;
    auto bad = [&]() { fail("Invalid property value"); };
    auto ordInRange = [&](int64_t x) {
      // The same limits apply to an integer, an enum index and a whole set mask.
      if (x < prop->MinOrd || x > prop->MaxOrd) fail("Value " + std::to_string(x) + " out of range");
      a.ord = x;
    };
    switch (prop->Kind) {
      case TPropKind::Integer:
        // A float is not rounded for an integer property: 3.0 is refused where 3 is accepted.
        if (v.kind != Value::Kind::Integer) bad();
        ordInRange(v.integer);
        break;
      case TPropKind::Bool:
        if (v.kind != Value::Kind::Ident) bad();
        if (SameText(v.text, "True"))
          a.ord = 1;
        else if (SameText(v.text, "False"))
          a.ord = 0;
        else
          bad();
        break;
      case TPropKind::Enum: {
        if (v.kind != Value::Kind::Ident) bad();
        int64_t index = IndexOf(prop->EnumNames, v.text);
        if (index < 0) fail("Invalid property value " + v.text);
        ordInRange(index);
        break;
      }
      case TPropKind::Set: {
        if (v.kind != Value::Kind::Set) bad();
        uint64_t mask = 0;
        for (const auto& item : v.items) {
          int64_t index = IndexOf(prop->EnumNames, item);
          // Shifting a 64-bit value by 64 or more is undefined, so only the first 64 names can be
          // set elements.
          if (index < 0 || index >= 64) fail("Invalid set element " + item);
          // Elements 0 and 2 give 1 | 4 = 5, and naming an element twice changes nothing.
          mask |= uint64_t{1} << index;
        }
        ordInRange(static_cast<int64_t>(mask));
        break;
      }
      case TPropKind::Float:
        if (v.kind == Value::Kind::Integer || v.kind == Value::Kind::Float) {
          a.number = v.number;
        } else if (v.kind == Value::Kind::Ident && SameText(v.text, "INF")) {
          a.number = std::numeric_limits<double>::infinity();
        } else if (v.kind == Value::Kind::Ident && SameText(v.text, "-INF")) {
          a.number = -std::numeric_limits<double>::infinity();
        } else if (v.kind == Value::Kind::Ident && SameText(v.text, "NAN")) {
          a.number = std::numeric_limits<double>::quiet_NaN();
        } else {
          bad();
        }
        break;
      case TPropKind::String:
        if (v.kind != Value::Kind::String) bad();
        a.text = v.text;
        break;
      case TPropKind::Component:
        // The word nil passes as an ordinary identifier here; Resolve gives it its meaning.
        if (v.kind != Value::Kind::Ident || v.text.find('.') != std::string::npos || v.text[0] == '-') bad();
        a.text = v.text;
        break;
      case TPropKind::Object:
        fail("Property " + parts.back() + " holds an object; set its properties one by one");
    }
    return a;
  }

  static int64_t IndexOf(const std::vector<std::string>& names, const std::string& name) {
    for (size_t i = 0; i < names.size(); ++i)
      if (SameText(names[i], name)) return static_cast<int64_t>(i);
    return -1;
  }

  // Runs a setter; what it raises becomes a read error with the line.
  template <class F>
  void Guarded(const Assignment& a, F&& set) {
    try {
      set();
    } catch (const EReadError&) {
      // Passed on as it is, so a message built by Fail does not get a second line prefix.
      throw;
    } catch (const std::exception& e) {
      Fail(a.line, "Error reading " + a.where + ": " + e.what());
    }
  }

  // The values are converted and checked by now, so what can still fail is the setter itself.
  void Apply(Assignment& a) {
    TPersistent& o = *a.target;
    const TPropInfo& p = *a.prop;
    switch (p.Kind) {
      case TPropKind::Integer:
      case TPropKind::Bool:
      case TPropKind::Enum:
      case TPropKind::Set:
        Guarded(a, [&] { p.SetOrd(o, a.ord); });
        break;
      case TPropKind::Float:
        Guarded(a, [&] { p.SetFloat(o, a.number); });
        break;
      case TPropKind::String:
        Guarded(a, [&] { p.SetStr(o, a.text); });
        break;
      case TPropKind::Component:
        fixups_.push_back(a);  // once every component of the form exists
        break;
      case TPropKind::Object:
        // Check refuses this kind, so no such assignment gets here.
        break;
    }
  }

  TComponent* Resolve(const Assignment& a) {
    TComponent* target = nullptr;
    // For nil the target stays null, and setting it clears the link.
    if (!SameText(a.text, "nil")) {
      if (SameText(a.text, root_.Name()))
        target = &root_;
      else
        target = root_.FindComponent(a.text);
      if (!target) Fail(a.line, "Error reading " + a.where + ": Component " + a.text + " not found");
      // A property without an Accepts test takes a component of any class.
      if (a.prop->Accepts && !a.prop->Accepts(target))
        Fail(a.line, "Error reading " + a.where + ": " + a.text + " is a " + target->ClassName() + ", which this property cannot hold");
    }
    return target;
  }

  // After a failure: the components this read made go again; the others leave the loading state.
  void Undo() {
    // Frees the newest first. Each one leaves loading_ before it is freed, or the loop below would
    // use a dangling pointer.
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
      std::erase(loading_, *it);
      Free(*it);
    }
    created_.clear();
    // Only components that existed before the read are left here, so they stay alive and just lose
    // their flags.
    for (TComponent* c : loading_) {
      c->SetReading(false);
      c->SetLoading(false);
    }
    loading_.clear();
  }

  TComponent& root_;
  std::vector<TComponent*> created_;
  std::vector<TComponent*> loading_;  // root first, then in file order
  std::vector<std::string> namesRead_;
  std::vector<Assignment> assignments_;
  std::vector<Assignment> fixups_;
};

}  // namespace

std::string WriteComponentToText(TComponent& root) { return Writer(root).Write(); }

void ReadComponentFromText(const std::string& text, TComponent& root) {
  // The text is parsed to its end before a Reader exists, so a syntax error leaves the root
  // unchanged.
  auto form = Parser(Lexer(text).All()).Form();
  Reader(root).Read(*form);
}

void SaveComponentToFile(const std::string& fileName, TComponent& root) {
  // The text is complete before the file is opened and truncated, so a property that cannot be
  // written leaves an existing file intact.
  std::string text = WriteComponentToText(root);
  std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
  if (!out) throw EFCreateError("Cannot create file \"" + fileName + "\"");
  out << text;
  // Buffered output may fail only when it is flushed, so the flush has to come before the state is
  // tested.
  out.flush();
  if (!out) throw EWriteError("Cannot write file \"" + fileName + "\"");
}

void LoadComponentFromFile(const std::string& fileName, TComponent& root) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) throw EFOpenError("Cannot open file \"" + fileName + "\"");
  std::ostringstream text;
  // Inserting an empty file sets the fail state of the string stream, but its text is still an
  // empty string, which the parser reports as an empty form.
  text << in.rdbuf();
  ReadComponentFromText(text.str(), root);
}

}  // namespace vcl
