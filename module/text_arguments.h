// Text arguments: the conversion that every `const char*` parameter of the
// module gets. It is pybind11's own C-string conversion (a str as its UTF-8
// bytes, bytes as they are, None as a null pointer; the signature text says
// `str`) with one addition: a text holding a NUL byte is refused with
// ValueError "embedded null byte", as Python's own file functions refuse it,
// before the bound function runs. The library would otherwise see the text cut
// at the NUL ('nul.png\0.txt' saved as nul.png).
//
// This is an explicit specialisation of pybind11's caster for `char`. Every
// source of the module must see it before any code that converts a C string
// (otherwise one definition of the caster would differ between sources):
// registration.h and helpers.h include it, and every module source includes
// one of them before its own code.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <string>

namespace pybind11::detail {

template <>
class type_caster<char> {
  using StringCaster = make_caster<std::string>;
  StringCaster str_caster_;
  bool none_ = false;
  char one_char_ = 0;

 public:
  bool load(handle src, bool convert) {
    if (!src) return false;
    if (src.is_none()) {
      if (!convert) return false;  // leaves None to other overloads first, as pybind11 does
      none_ = true;
      return true;
    }
    if (!str_caster_.load(src, convert)) return false;
    const std::string& text = static_cast<std::string&>(str_caster_);
    if (std::memchr(text.data(), '\0', text.size()) != nullptr) throw value_error("embedded null byte");
    return true;
  }

  static handle cast(const char* src, return_value_policy policy, handle parent) {
    if (src == nullptr) return none().release();
    return StringCaster::cast(std::string(src), policy, parent);
  }

  static handle cast(char src, return_value_policy /*policy*/, handle /*parent*/) {
    handle s = PyUnicode_DecodeLatin1(&src, 1, nullptr);
    if (!s) throw error_already_set();
    return s;
  }

  explicit operator char*() {
    return none_ ? nullptr : const_cast<char*>(static_cast<std::string&>(str_caster_).c_str());
  }

  // A single character: one byte, or one UTF-8 character of U+0080..U+00FF.
  explicit operator char&() {
    if (none_) throw value_error("Cannot convert None to a character");
    const std::string& value = static_cast<std::string&>(str_caster_);
    if (value.empty()) throw value_error("Cannot convert empty string to a character");
    const auto v0 = static_cast<unsigned char>(value[0]);
    if (value.size() == 2 && (v0 & 0xFC) == 0xC0) {
      one_char_ = static_cast<char>(((v0 & 3) << 6) + (static_cast<unsigned char>(value[1]) & 0x3F));
      return one_char_;
    }
    const std::size_t first = (v0 & 0x80) == 0 ? 1 : (v0 & 0xE0) == 0xC0 ? 2 : (v0 & 0xF0) == 0xE0 ? 3 : 4;
    if (value.size() > 1 && value.size() == first) throw value_error("Character code point not in range(0x100)");
    if (value.size() != 1) throw value_error("Expected a character, but multi-character string found");
    one_char_ = value[0];
    return one_char_;
  }

  static constexpr auto name = const_name(PYBIND11_STRING_NAME);
  template <typename T>
  using cast_op_type = pybind11::detail::cast_op_type<T>;
};

}  // namespace pybind11::detail
