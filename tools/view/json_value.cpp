// json_value.cpp - a recursive-descent JSON reader.
#include "json_value.h"

#include <cmath>
#include <cstdlib>

namespace ircam::view {

// Reads JSON text in one forward pass and builds a JsonValue tree from it. JsonValue::Parse makes
// a parser for one text and calls Document, which has Value choose a reader by the first
// character; Array and Object call Value again for what they contain. The readers share the
// position at_, which stays within the text and only moves forward. A reader that fails returns
// false, and its callers pass that straight up, so at_ stays near the fault for the message.
class JsonParser {
public:
    explicit JsonParser(const std::string& text) : s_(text) {}

    // Value stops right after the root, so anything but whitespace left over makes the document
    // fail: "1 2" is refused at byte 2.
    bool Document(JsonValue* out, std::string* error) {
        bool ok = Value(out, 0);
        Space();
        if (ok && at_ != s_.size()) ok = Fail("text after the document");
        if (!ok) {
            *error = error_ + " at byte " + std::to_string(at_);
            return false;
        }
        return true;
    }

private:
    // Keeps only the first reason. It returns false so that a reader can fail and leave in one
    // statement.
    bool Fail(const char* why) {
        if (error_.empty()) error_ = why;
        return false;
    }
    void Space() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
    }
    // Compares only as many characters as the word has. For "nullx" it succeeds and leaves at_ on
    // the x, which the caller then refuses.
    bool Word(const char* word) {
        const std::string w(word);
        if (s_.compare(at_, w.size(), w) != 0) return Fail("not a JSON value");
        at_ += w.size();
        return true;
    }
    // Expects v to be freshly constructed, since the readers add to it rather than clear it.
    bool Value(JsonValue* v, int depth) {
        // Bounds the recursion, and with it the stack that hostile or broken input can use. The
        // root has depth 0, so a value at depth 64 still passes and one at 65 fails.
        if (depth > 64) return Fail("nested deeper than 64");
        Space();
        if (at_ >= s_.size()) return Fail("the document ends early");
        const char c = s_[at_];
        if (c == '{') return Object(v, depth);
        if (c == '[') return Array(v, depth);
        if (c == '"') {
            v->kind_ = JsonValue::Kind::String;
            return String(&v->string_);
        }
        if (c == 't' || c == 'f') {
            v->kind_ = JsonValue::Kind::Bool;
            v->boolean_ = c == 't';
            return Word(c == 't' ? "true" : "false");
        }
        // Sets no kind, because a new JsonValue is already Null.
        if (c == 'n') return Word("null");
        return Number(v);
    }
    // Checks the grammar by hand before converting, since strtod alone would also take forms JSON
    // forbids, such as "+1", "0x10" or "inf".
    bool Number(JsonValue* v) {
        const size_t start = at_;
        if (at_ < s_.size() && s_[at_] == '-') ++at_;
        auto digits = [&] {
            const size_t from = at_;
            while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
            return at_ > from;
        };
        const size_t first = at_;
        if (!digits()) return Fail("not a JSON value");
        // first lies after the sign, so "-01" is refused like "01", while "0" and "0.5" pass.
        if (s_[first] == '0' && at_ - first > 1) return Fail("a number with a leading zero");
        if (at_ < s_.size() && s_[at_] == '.') {
            ++at_;
            if (!digits()) return Fail("a number without digits after its point");
        }
        if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
            ++at_;
            if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
            if (!digits()) return Fail("a number without digits in its exponent");
        }
        v->kind_ = JsonValue::Kind::Number;
        v->number_ = std::strtod(s_.substr(start, at_ - start).c_str(), nullptr);
        // strtod gives infinity on overflow, so "1e999" ends here.
        if (!std::isfinite(v->number_)) return Fail("a number beyond the range of a double");
        return true;
    }
    // Appends the code point in one to four bytes, six bits in each continuation byte: 0x20AC
    // becomes E2 82 AC.
    static void Utf8(unsigned code, std::string* out) {
        if (code < 0x80) {
            *out += static_cast<char>(code);
        } else if (code < 0x800) {
            *out += static_cast<char>(0xC0 | (code >> 6));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            *out += static_cast<char>(0xE0 | (code >> 12));
            *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            *out += static_cast<char>(0xF0 | (code >> 18));
            *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    bool Hex4(unsigned* code) {
        if (at_ + 4 > s_.size()) return Fail("a \\u escape cut short");
        *code = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = s_[at_++];
            *code <<= 4;
            if (h >= '0' && h <= '9') *code |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f') *code |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') *code |= static_cast<unsigned>(h - 'A' + 10);
            else return Fail("a \\u escape with a character that is not hexadecimal");
        }
        return true;
    }
    // Appends to out, which callers pass empty; at_ must be on the opening quote.
    bool String(std::string* out) {
        ++at_;  // the opening quote
        for (;;) {
            if (at_ >= s_.size()) return Fail("a string without its closing quote");
            // Unsigned, so that bytes of 0x80 and above don't turn negative where char is signed
            // and fail the control character test below.
            const unsigned char c = static_cast<unsigned char>(s_[at_++]);
            if (c == '"') return true;
            if (c < 0x20) return Fail("a control character in a string");
            if (c != '\\') {
                *out += static_cast<char>(c);
                continue;
            }
            if (at_ >= s_.size()) return Fail("a string without its closing quote");
            const char e = s_[at_++];
            switch (e) {
                case '"': *out += '"'; break;
                case '\\': *out += '\\'; break;
                case '/': *out += '/'; break;
                case 'b': *out += '\b'; break;
                case 'f': *out += '\f'; break;
                case 'n': *out += '\n'; break;
                case 'r': *out += '\r'; break;
                case 't': *out += '\t'; break;
                case 'u': {
                    unsigned code = 0;
                    if (!Hex4(&code)) return false;
                    // Code points above 0xFFFF come as a high and a low surrogate in two escapes,
                    // which must follow each other directly.
                    if (code >= 0xD800 && code < 0xDC00) {
                        unsigned low = 0;
                        if (s_.compare(at_, 2, "\\u") != 0) return Fail("a lone surrogate in a \\u escape");
                        at_ += 2;
                        if (!Hex4(&low)) return false;
                        if (low < 0xDC00 || low > 0xDFFF) return Fail("a lone surrogate in a \\u escape");
                        // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200
                        // = 0x1F600.
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    } else if (code >= 0xDC00 && code < 0xE000) {
                        return Fail("a lone surrogate in a \\u escape");
                    }
                    Utf8(code, out);
                    break;
                }
                default: return Fail("an unknown escape in a string");
            }
        }
    }
    bool Array(JsonValue* v, int depth) {
        v->kind_ = JsonValue::Kind::Array;
        ++at_;
        Space();
        if (at_ < s_.size() && s_[at_] == ']') {
            ++at_;
            return true;
        }
        for (;;) {
            // The element is built in place. The pointer to it stays good during the call, as
            // deeper levels grow only their own arrays.
            v->array_.emplace_back();
            if (!Value(&v->array_.back(), depth + 1)) return false;
            Space();
            if (at_ < s_.size() && s_[at_] == ',') {
                ++at_;
                // Another value must follow, so "[1,]" fails in Value at the bracket.
                continue;
            }
            if (at_ < s_.size() && s_[at_] == ']') {
                ++at_;
                return true;
            }
            return Fail("an array without , or ]");
        }
    }
    bool Object(JsonValue* v, int depth) {
        v->kind_ = JsonValue::Kind::Object;
        ++at_;
        Space();
        if (at_ < s_.size() && s_[at_] == '}') {
            ++at_;
            return true;
        }
        for (;;) {
            Space();
            if (at_ >= s_.size() || s_[at_] != '"') return Fail("an object member without a quoted name");
            std::string name;
            if (!String(&name)) return false;
            Space();
            if (at_ >= s_.size() || s_[at_] != ':') return Fail("an object member without :");
            ++at_;
            JsonValue member;
            if (!Value(&member, depth + 1)) return false;
            // A repeated name replaces the earlier value: {"a":1,"a":2} keeps 2.
            v->object_[name] = std::move(member);
            Space();
            if (at_ < s_.size() && s_[at_] == ',') {
                ++at_;
                continue;
            }
            if (at_ < s_.size() && s_[at_] == '}') {
                ++at_;
                return true;
            }
            return Fail("an object without , or }");
        }
    }

    // A reference, not a copy: the text must outlive the parser.
    const std::string& s_;
    size_t at_ = 0;
    std::string error_;
};

// Builds into a local value, so out is left unchanged on failure; error is written only then.
bool JsonValue::Parse(const std::string& text, JsonValue* out, std::string* error) {
    JsonValue v;
    JsonParser parser(text);
    if (!parser.Document(&v, error)) return false;
    *out = std::move(v);
    return true;
}

// The pointer refers into this object's own map and is good only while that member exists.
const JsonValue* JsonValue::Find(const std::string& name) const {
    if (kind_ != Kind::Object) return nullptr;
    const auto it = object_.find(name);
    return it == object_.end() ? nullptr : &it->second;
}

}  // namespace ircam::view
