// ldap_ber.cc - a filter parser and the few BER encodings the store needs.
//
// Written here rather than taken from the client library because wldap32
// has no filter encoder for controls; both builds send the same bytes.
// Lengths are in DER's shortest form.
#include "directory/ldap/ldap_ber.h"

#include <cstdint>
#include <vector>

namespace orv::ldap_ber {

namespace {

// Filter choices (RFC 4511 4.5.1): context-specific tags, constructed but
// for present.
constexpr uint8_t kAnd = 0xA0;
constexpr uint8_t kOr = 0xA1;
constexpr uint8_t kNot = 0xA2;
constexpr uint8_t kEquality = 0xA3;
constexpr uint8_t kSubstrings = 0xA4;
constexpr uint8_t kGreaterOrEqual = 0xA5;
constexpr uint8_t kLessOrEqual = 0xA6;
// Primitive, unlike the others: its contents are the attribute's bytes, with no octet string
// around them.
constexpr uint8_t kPresent = 0x87;
constexpr uint8_t kApprox = 0xA8;
// Substring parts: initial [0], any [1], final [2], primitive.
constexpr uint8_t kInitial = 0x80;
constexpr uint8_t kAny = 0x81;
constexpr uint8_t kFinal = 0x82;
// Universal tags.
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kEnumerated = 0x0A;
constexpr uint8_t kSequence = 0x30;
// Password Modify request fields.
constexpr uint8_t kUserIdentity = 0x80;
// These two share their bytes with kInitial and kFinal. A context-specific tag has a meaning only
// within the structure that holds it.
constexpr uint8_t kNewPassword = 0x82;

// A filter nested deeper than this is refused rather than followed.
constexpr int kMaxDepth = 64;

// Builds one tag, length and contents element. Nested values are made from the inside out, since
// the length must be known before the contents are written.
std::string Tlv(uint8_t tag, const std::string &contents) {
  std::string out(1, static_cast<char>(tag));
  const size_t length = contents.size();
  // Below 128 the length is its own single byte. Longer ones put 0x80 plus the count of length
  // bytes first: 200 becomes 81 C8, and 300 becomes 82 01 2C.
  if (length < 0x80) {
    out += static_cast<char>(length);
  } else {
    std::string bytes;
    for (size_t rest = length; rest != 0; rest >>= 8) {
      // Inserting at the front puts the highest byte first, without leading zeros.
      bytes.insert(bytes.begin(), static_cast<char>(rest & 0xFF));
    }
    out += static_cast<char>(0x80 | bytes.size());
    out += bytes;
  }
  return out + contents;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A recursive descent parser that encodes while it reads: Filter handles the parentheses and the
// and, or, not forms, and hands the rest to Item. Both advance at_ and stop at the first failure.
class Parser {
 public:
  Parser(const std::string &text, std::string *why) : text_(text), why_(why) {}

  bool Whole(std::string *ber) {
    if (!Filter(0, ber)) return false;
    if (at_ != text_.size()) return Fail("text after the filter's closing parenthesis");
    return true;
  }

 private:
  // Returns false so that callers can return it directly, which keeps the first reason found.
  bool Fail(const std::string &what) {
    *why_ = "the filter " + text_ + " is malformed: " + what;
    return false;
  }

  // On entry at_ is at the opening parenthesis, and on success just past the matching closing one.
  // Nested calls rely on this to continue where the last one stopped.
  bool Filter(int depth, std::string *ber) {
    // The outermost filter has depth 0, so depth 64 is still read and 65 is refused. This bounds
    // the recursion, and with it the stack.
    if (depth > kMaxDepth) return Fail("nested too deeply");
    if (at_ >= text_.size() || text_[at_] != '(') return Fail("a filter starts with (");
    ++at_;
    if (at_ >= text_.size()) return Fail("it ends inside a filter");
    const char kind = text_[at_];
    bool made;
    if (kind == '&' || kind == '|') {
      ++at_;
      std::string list;
      // Spaces between the nested filters are not skipped: the list ends at the first byte that is
      // not an opening parenthesis.
      while (at_ < text_.size() && text_[at_] == '(') {
        std::string one;
        if (!Filter(depth + 1, &one)) return false;
        list += one;
      }
      if (list.empty()) return Fail("an & or | without filters");
      *ber = Tlv(kind == '&' ? kAnd : kOr, list);
      made = true;
    } else if (kind == '!') {
      ++at_;
      std::string one;
      if (!Filter(depth + 1, &one)) return false;
      *ber = Tlv(kNot, one);
      made = true;
    } else {
      made = Item(ber);
    }
    if (!made) return false;
    // Item stops at the closing parenthesis without taking it, so one check here serves each form.
    if (at_ >= text_.size() || text_[at_] != ')') return Fail("a filter ends with )");
    ++at_;
    return true;
  }

  // attr=value, attr~=value, attr>=value, attr<=value, attr=*, attr=a*b*c.
  bool Item(std::string *ber) {
    const size_t start = at_;
    while (at_ < text_.size() && text_[at_] != '=' && text_[at_] != '~' && text_[at_] != '>' &&
           text_[at_] != '<' && text_[at_] != ')' && text_[at_] != '(' && text_[at_] != ':') {
      ++at_;
    }
    const std::string attribute = text_.substr(start, at_ - start);
    if (attribute.empty()) return Fail("an item without an attribute");
    if (at_ >= text_.size()) return Fail("it ends inside an item");
    uint8_t tag = kEquality;
    switch (text_[at_]) {
      case ':':
        return Fail("extensible matches are not sent");
      case '~':
        tag = kApprox;
        break;
      case '>':
        tag = kGreaterOrEqual;
        break;
      case '<':
        tag = kLessOrEqual;
        break;
      case '=':
        break;
      default:
        return Fail("an item without =");
    }
    // For ~=, >= and <= at_ is still on the operator's first character; step over it so that both
    // paths meet at the equals sign.
    if (tag != kEquality) {
      ++at_;
      if (at_ >= text_.size() || text_[at_] != '=') return Fail("~, > and < go before =");
    }
    ++at_;
    // The value's parts between unescaped stars.
    std::vector<std::string> parts(1);
    while (at_ < text_.size() && text_[at_] != ')') {
      const char c = text_[at_];
      if (c == '(') return Fail("an unescaped ( in a value");
      if (c == '*') {
        parts.emplace_back();
        ++at_;
        continue;
      }
      // An escaped byte goes straight into the current part, so an escaped star never splits:
      // a*b\2ac gives the parts "a" and "b*c".
      if (c == '\\') {
        // Both digits must lie within the text before they are read.
        if (at_ + 2 >= text_.size()) return Fail("a \\ without two hex digits");
        const int high = HexDigit(text_[at_ + 1]);
        const int low = HexDigit(text_[at_ + 2]);
        if (high < 0 || low < 0) return Fail("a \\ without two hex digits");
        parts.back() += static_cast<char>(high * 16 + low);
        at_ += 3;
        continue;
      }
      parts.back() += c;
      ++at_;
    }
    const std::string type = Tlv(kOctetString, attribute);
    // No star: a plain comparison, where an empty value is allowed. (cn=ab) becomes A3 08 04 02 63
    // 6E 04 02 61 62.
    if (parts.size() == 1) {
      *ber = Tlv(tag, type + Tlv(kOctetString, parts.front()));
      return true;
    }
    if (tag != kEquality) return Fail("a * in a ~=, >= or <= value");
    // A lone star leaves two empty parts, which means presence and not a substring match.
    if (parts.size() == 2 && parts[0].empty() && parts[1].empty()) {
      *ber = Tlv(kPresent, attribute);
      return true;
    }
    std::string pieces;
    for (size_t i = 0; i < parts.size(); ++i) {
      const bool first = i == 0;
      const bool last = i + 1 == parts.size();
      // An empty first or last part means the value starts or ends with a star, so no initial or
      // final piece is sent: *b* sends only an any piece. An empty part in the middle is refused,
      // so pieces is never empty here.
      if (parts[i].empty()) {
        if (first || last) continue;
        return Fail("two stars in a row");
      }
      pieces += Tlv(first ? kInitial : (last ? kFinal : kAny), parts[i]);
    }
    *ber = Tlv(kSubstrings, type + Tlv(kSequence, pieces));
    return true;
  }

  // A reference, not a copy: the text must outlive the parser, as it does in EncodeFilter.
  const std::string &text_;
  std::string *why_;
  // Index of the next unread byte; it only moves forward.
  size_t at_ = 0;
};

}  // namespace

// On failure *ber may hold part of an encoding, so use it only when this returns true.
bool EncodeFilter(const std::string &filter, std::string *ber, std::string *why) {
  ber->clear();
  Parser parser(filter, why);
  return parser.Whole(ber);
}

std::string SyncRequestValue(int mode) {
  // The mode is written as a single byte: mode 3 gives 30 03 0A 01 03.
  return Tlv(kSequence, Tlv(kEnumerated, std::string(1, static_cast<char>(mode))));
}

std::string PasswordModifyRequest(const std::string &dn, const std::string &password) {
  // The password is in these bytes as given, so they must not end up in a failure's reason.
  return Tlv(kSequence, Tlv(kUserIdentity, dn) + Tlv(kNewPassword, password));
}

}  // namespace orv::ldap_ber
