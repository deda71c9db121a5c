// json_value.h - a small JSON reader for the viewer's own documents: the
// regions and rules the page sends and the file each camera keeps them in.
#ifndef IRCAM_TOOLS_VIEW_JSON_VALUE_H
#define IRCAM_TOOLS_VIEW_JSON_VALUE_H

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ircam::view {

class JsonValue {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };

    // Parses text (UTF-8, RFC 8259; at most 64 levels deep). False with the
    // reason and where ("at byte 17") otherwise.
    static bool Parse(const std::string& text, JsonValue* out, std::string* error);

    Kind kind() const { return kind_; }
    bool IsNull() const { return kind_ == Kind::Null; }
    bool IsNumber() const { return kind_ == Kind::Number; }
    bool IsString() const { return kind_ == Kind::String; }
    bool IsArray() const { return kind_ == Kind::Array; }
    bool IsObject() const { return kind_ == Kind::Object; }
    bool IsBool() const { return kind_ == Kind::Bool; }
    double number() const { return number_; }
    bool boolean() const { return boolean_; }
    const std::string& string() const { return string_; }
    const std::vector<JsonValue>& array() const { return array_; }
    // A member of an object; null when absent or not an object.
    const JsonValue* Find(const std::string& name) const;

private:
    friend class JsonParser;
    Kind kind_ = Kind::Null;
    double number_ = 0.0;
    bool boolean_ = false;
    std::string string_;
    std::vector<JsonValue> array_;
    std::map<std::string, JsonValue> object_;
};

}  // namespace ircam::view

#endif  // IRCAM_TOOLS_VIEW_JSON_VALUE_H
